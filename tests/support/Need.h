#pragma once
#include <QtGlobal>
#include <string>

// Stops a case that lacks a part it needs: `why` names the part and where it comes from, empty
// when nothing is missing. Outside the test scripts the case is skipped and says why; under
// scripts/with-desktop, which provides every part, a missing one is a failure, since a skip
// there would test nothing.
#define NEED(why)                                                               \
  do {                                                                          \
    const std::string needWhy_ = (why);                                         \
    if (!needWhy_.empty()) {                                                    \
      if (qEnvironmentVariableIsSet("TIDEWICK_IN_DESKTOP")) FAIL() << needWhy_; \
      GTEST_SKIP() << "SKIPPED LOUDLY: " << needWhy_;                           \
    }                                                                           \
  } while (0)
