#include "selftest/Groups.h"

namespace selftest {
// Not built yet: this group makes no checks.
Rows groupProfile() { return {}; }
}  // namespace selftest
