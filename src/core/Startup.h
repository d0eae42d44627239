#pragma once
#include <QString>
#include <QStringList>

// What a launch is, decided from the command line alone so that the platform plugin can be
// chosen before the application object exists.
namespace Startup {

inline constexpr const char* kAppIdentifier = "com.quorvane.tidewick";

enum class Mode {
  LoginGateSelftest,   // "--selftest-login-gate"
  ProfileChild,        // "--selftest-profile"
  FocusGuardSelftest,  // "--selftest-focus-guard"
  FocusGuardDecoy,     // "--selftest-focus-guard-decoy"
  SelfTest,            // "--selftest" (with "--force-fail")
  Shot,                // "--shot" <dir>
  Help,                // "--help" or "-h": the usage, then exit
  Version,             // "--version": the version, then exit
  UnknownOption,       // a launch given an option it does not know: an error naming it
  Launch,              // a normal launch
};

struct Decision {
  Mode mode = Mode::Launch;
  // Whether the activation policy becomes prohibited before the mode runs.
  bool prohibited = false;
  bool forceFail = false;
  QString shotDir;
  QString unknownOption;
};

// The bundle's CFBundleIdentifier, or kAppIdentifier outside a bundle or when it names none:
// copies of one bundle share one single-instance lock.
QString appIdentifier();

// args[0] is the program path and is never tested. Flags match whole arguments exactly.
Decision decide(const QStringList& args);

// True for every mode that runs and ends without the event loop.
inline bool isTestMode(Mode m) { return m != Mode::Launch; }

// What --help prints.
QString usage();
// The lines an unknown option gets on standard error.
QString unknownOptionText(const QString& option);

// Test modes render offscreen when no display server is reachable from the environment.
bool wantsOffscreen(Mode m, const QString& qpaPlatform, const QString& display, const QString& waylandDisplay);

}  // namespace Startup
