#pragma once
#include "selftest/Row.h"

// Checks of the code path shared by the self-test and the test suites.
namespace codes::checks {
// The ten-minute store: kept once, five-minute replay, expiry, no re-offer after use.
selftest::Rows codeStore();
}  // namespace codes::checks
