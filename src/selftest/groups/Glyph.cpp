/*
 * Turns the glyph test's list of failures into one row, which passes when the list is empty.
 */
#include "selftest/Groups.h"
#include "ui/checks/GlyphChecks.h"

namespace selftest {
Rows groupGlyph() {
  const QStringList failures = StatusGlyph::selftest();
  return {{failures.isEmpty(), QStringLiteral("menu-bar glyph: both states draw and differ ") + failures.join("; ")}};
}
}  // namespace selftest
