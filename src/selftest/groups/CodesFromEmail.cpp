/*
 * Returns the mail checks' rows on codes from e-mail unchanged.
 */
#include "mail/checks/MailChecks.h"
#include "selftest/Groups.h"

namespace selftest {
Rows groupCodesFromEmail() { return MailChecks::codesFromEmail(); }
}  // namespace selftest
