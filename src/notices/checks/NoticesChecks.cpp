/*
 * Folds the kit's focus and card failures into one row, then appends the palette's hue-gap rows.
 */
#include "notices/checks/NoticesChecks.h"

#include "KXNoticeKit/checks/KXNoticeChecks.h"
#include "notices/Notices.h"
#include "ui/Theme.h"
#include "ui/checks/PaletteChecks.h"

namespace Notices {

selftest::Rows selfTestRows() {
  const auto samples = cases();
  QStringList failures = KXNotice::focusFailures();
  failures << KXNotice::selftestFailures(samples, decoy(), rules());
  selftest::Rows rows;
  // Passes only when both lists came back empty; otherwise the failures follow the count,
  // separated by semicolons.
  rows.push_back(
      {failures.isEmpty(),
       QStringLiteral("notice cards: %1 cards pass the shared gate ").arg(samples.size()) + failures.join("; ")});
  for (const auto& r : Ink::hueGapGate()) rows.push_back(r);
  return rows;
}

}  // namespace Notices
