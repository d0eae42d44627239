#pragma once
#include "platform/CheckRow.h"

// Checks of the code path shared by the self-test and the test suites.
namespace codes::checks {
// The ten-minute store: kept once, five-minute replay, expiry, no re-offer after use.
selftest::Rows codeStore();
// The line of an e-mail code carries "source"; a text code's line has six members.
selftest::Rows socketLine();
// Made-up peers: Ostrel started normally passes, each injection or debugging route is refused.
selftest::Rows peerHardening();
// An argument record parses into arguments and environment.
selftest::Rows procArgsLayout();
// This process's own arguments read back through the system and hold `expectedArgument`.
selftest::Rows ownArguments(const QString& expectedArgument);
}  // namespace codes::checks
