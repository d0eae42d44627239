#pragma once
#include <QString>
#include <memory>

#include "platform/Defaults.h"

// The test-profile switch: fixed at first use from TIDEWICK_PROFILE_DIR (an empty value is
// none). Under a profile the model's store is the suite VOVUD_CAPTURE_DEFAULTS_SUITE names
// when it can be opened, else the profile's own suite.
namespace Profile {
// Empty when no profile is active.
QString dir();
bool active();
// "com.quorvane.tidewick.profile." + the first 8 bytes of SHA-256(dir) in hex.
QString ownSuite();
QString suiteFor(const QString& dir);
platform::Defaults& defaults();
// The own suite of the profile in `dir`, opened from outside it: how a program that prepares a
// profile (a stand-in, a test) writes the settings Tidewick will find there.
std::unique_ptr<platform::Defaults> storeOf(const QString& dir);
// The store the presence layer and the updater use: VOVUD_CAPTURE_DEFAULTS_SUITE when it is
// set and can be opened, with or without a profile; else the standard store.
platform::Defaults& captureSuiteOrStandard();
}  // namespace Profile
