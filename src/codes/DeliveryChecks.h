#pragma once
#include "selftest/Row.h"

namespace codes {
// The delivery matcher and package sources on fixed texts and lists.
selftest::Rows deliveryChecks();
// The Messages reader's date conversion and message-body recovery.
selftest::Rows messagesReaderChecks();
// The extractor on fixed texts, the rule that a code text is never a delivery, and code ids.
selftest::Rows codesFromTextsChecks();
}  // namespace codes
