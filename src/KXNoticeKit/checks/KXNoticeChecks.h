#pragma once
#include <QStringList>
#include <vector>

#include "KXNoticeKit/KXNotice.h"

// The kit's own checks, run in process on the main thread without showing anything. Each
// returns one failure sentence per rule that does not hold: an empty list means the kit passes.
namespace KXNotice {
// An application's samples and decoy through the lint and its rules, then the kit's machinery,
// the focus checks and the placement and drag checks. Puts the current card and the queue back.
QStringList selftestFailures(const std::vector<Sample>& samples, const KXNoticeContent& decoy,
                             const std::vector<Rule>& rules);
QStringList focusFailures();
QStringList placementFailures();
QStringList dragFailures();
}  // namespace KXNotice
