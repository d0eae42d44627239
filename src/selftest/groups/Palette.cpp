/*
 * Returns the rows of the ink contrast gate unchanged.
 */
#include "selftest/Groups.h"
#include "ui/checks/PaletteChecks.h"

namespace selftest {
Rows groupPalette() { return Ink::contrastGate(); }
}  // namespace selftest
