#pragma once
#include "platform/CheckRow.h"

namespace codes {
// The extractor on fixed texts, the rule that a code text is never a delivery, and code ids.
selftest::Rows codesFromTextsChecks();
}  // namespace codes
