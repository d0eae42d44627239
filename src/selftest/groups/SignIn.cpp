/*
 * Returns the rows of the sign-in checks, adding none itself.
 */
#include "core/checks/ServiceChecks.h"
#include "selftest/Groups.h"

namespace selftest {
Rows groupSignIn() { return ServiceChecks::signIn(); }
}  // namespace selftest
