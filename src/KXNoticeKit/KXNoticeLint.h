#pragma once
#include <QStringList>

#include "KXNoticeKit/KXNoticeContent.h"

// The kit's house style for the words on a card: one sentence per broken rule, empty when the
// notice passes. It judges; it never stops a notice from being shown.
namespace KXNoticeLint {
const QStringList& ukSpellings();
QStringList violations(const KXNoticeContent& c);
}  // namespace KXNoticeLint
