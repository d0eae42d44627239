#pragma once
#include <QString>
#include <limits>

// Text measures in user-perceived characters (grapheme clusters), not bytes or UTF-16 units.
namespace KXNoticeText {
qsizetype characters(const QString& s);
// The first n characters, never splitting a cluster; when maxUnits is given, the result also
// stays within that many UTF-16 units (a cluster that would cross it is left out with the rest).
QString prefix(const QString& s, qsizetype n, qsizetype maxUnits = std::numeric_limits<qsizetype>::max());
}  // namespace KXNoticeText
