#include "selftest/Groups.h"
#include "ui/Theme.h"

namespace selftest {
Rows groupPalette() { return Ink::contrastGate(); }
}  // namespace selftest
