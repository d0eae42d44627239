/*
 * Returns the rows of the messages reader checks, adding none.
 */
#include "codes/checks/MessagesChecks.h"
#include "selftest/Groups.h"

namespace selftest {
Rows groupMessagesReader() { return codes::messagesReaderChecks(); }
}  // namespace selftest
