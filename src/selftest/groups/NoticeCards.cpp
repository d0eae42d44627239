#include "selftest/Groups.h"

namespace selftest {
// Not built yet: this group makes no checks.
Rows groupNoticeCards() { return {}; }
}  // namespace selftest
