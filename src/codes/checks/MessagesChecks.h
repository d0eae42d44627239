#pragma once
#include "platform/CheckRow.h"

namespace codes {
// The Messages reader's date conversion and message-body recovery.
selftest::Rows messagesReaderChecks();
}  // namespace codes
