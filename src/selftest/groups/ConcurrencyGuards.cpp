#include "core/LoginItemPush.h"
#include "selftest/Groups.h"

namespace selftest {
// The open-at-login push, decided over a table of cases; the continuation guard and the
// e-mail watcher's races join this group with their subsystems.
Rows groupConcurrencyGuards() { return {LoginItemPush::check()}; }
}  // namespace selftest
