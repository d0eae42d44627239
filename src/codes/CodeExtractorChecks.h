#pragma once
#include "selftest/Row.h"

namespace codes {
// The extractor on fixed texts, the rule that a code text is never a delivery, and code ids.
selftest::Rows codesFromTextsChecks();
}  // namespace codes
