#include "core/Startup.h"

#include "platform/Bundle.h"

namespace Startup {

namespace {
// The one test flag a launch can carry: read only beside "--selftest", it is no option of a
// launch's own, and a launch that has it stays a launch. Every other test flag picks its mode
// before a launch reads its options, and "--shot" is passed over with its folder.
const char* const kForceFail = "--force-fail";
// The toolkit's own options, which it also takes with two hyphens (and "=value").
const char* const kToolkitOptions[] = {"platform",
                                       "platformpluginpath",
                                       "platformtheme",
                                       "plugin",
                                       "qwindowgeometry",
                                       "qwindowicon",
                                       "qwindowtitle",
                                       "reverse",
                                       "session",
                                       "style",
                                       "stylesheet",
                                       "widgetcount",
                                       "qmljsdebugger",
                                       "nograb",
                                       "dograb",
                                       "display",
                                       "geometry",
                                       "title",
                                       "name",
                                       "visual",
                                       "ncols",
                                       "cmap",
                                       "sync",
                                       "testability"};

bool knownOption(const QString& arg) {
  if (arg == u"--" || arg == QLatin1String(kForceFail)) return true;
  const QString name = arg.mid(2).section(u'=', 0, 0);
  for (const char* o : kToolkitOptions)
    if (name == QLatin1String(o)) return true;
  return false;
}

// A launch reads its options in order: --help (or -h) or --version answers, the first option
// nobody knows is an error. The folder after "--shot" is a value, not an option.
void readLaunchOptions(const QStringList& args, Decision& d) {
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    if (arg == u"--shot") {
      ++i;
      continue;
    }
    // "-h" is the one short option, as most programs take it for their help.
    if (arg == u"--help" || arg == u"-h") {
      d.mode = Mode::Help;
      return;
    }
    if (!arg.startsWith(QStringLiteral("--"))) continue;
    if (arg == u"--version") {
      d.mode = Mode::Version;
      return;
    }
    if (!knownOption(arg)) {
      d.mode = Mode::UnknownOption;
      d.unknownOption = arg;
      return;
    }
  }
}
}  // namespace

QString usage() {
  return QStringLiteral(
      "Usage: tidewick [OPTION]... [tidewick://ADDRESS]\n"
      "Keeps a Tidewick account in view from the desktop's tray.\n"
      "\n"
      "Started while Tidewick runs, it brings the running copy's window forward, or hands it the\n"
      "tidewick:// address (a browser sign-in's answer), and exits.\n"
      "\n"
      "  -h, --help              print this help and exit\n"
      "  --version               print the version and exit\n"
      "  -FeedbackQAOffer        offer the feedback banner two seconds after start\n"
      "  -FeedbackQAMute         never offer the feedback banner\n"
      "\n"
      "Checks of a build (each runs without the user's data and exits):\n"
      "  --selftest [--force-fail]   run the self-test\n"
      "  --shot FOLDER               render every screen into FOLDER\n"
      "\n"
      "Tidewick logs to the system log; with TIDEWICK_LOG_STDERR=1 it prints the log here too.\n");
}

QString unknownOptionText(const QString& option) {
  return QStringLiteral("tidewick: unrecognized option '%1'\nTry 'tidewick --help' for more information.\n")
      .arg(option);
}

Decision decide(const QStringList& args) {
  Decision d;
  // The login-gate test must see the default activation policy, so it wins before the "--" rule.
  if (args.contains(QStringLiteral("--selftest-login-gate"))) {
    d.mode = Mode::LoginGateSelftest;
    return d;
  }
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i].startsWith(QStringLiteral("--"))) {
      d.prohibited = true;
      break;
    }
  }
  if (args.contains(QStringLiteral("--selftest-profile"))) {
    d.mode = Mode::ProfileChild;
  } else if (args.contains(QStringLiteral("--selftest-focus-guard"))) {
    d.mode = Mode::FocusGuardSelftest;
  } else if (args.contains(QStringLiteral("--selftest-focus-guard-decoy"))) {
    d.mode = Mode::FocusGuardDecoy;
  } else if (args.contains(QStringLiteral("--selftest"))) {
    d.mode = Mode::SelfTest;
    d.forceFail = args.contains(QStringLiteral("--force-fail"));
  } else {
    const qsizetype shot = args.indexOf(QStringLiteral("--shot"));
    if (shot >= 0 && shot + 1 < args.size()) {
      d.mode = Mode::Shot;
      d.shotDir = args[shot + 1];
    }
  }
  if (d.mode == Mode::Launch) readLaunchOptions(args, d);
  return d;
}

bool wantsOffscreen(Mode m, const QString& qpaPlatform, const QString& display, const QString& waylandDisplay) {
  if (!isTestMode(m) || !qpaPlatform.isEmpty()) return false;
  return display.isEmpty() && waylandDisplay.isEmpty();
}

QString appIdentifier() {
  const QString id = platform::Bundle::infoString(QStringLiteral("CFBundleIdentifier")).value_or(QString()).trimmed();
  return id.isEmpty() ? QString::fromLatin1(kAppIdentifier) : id;
}

}  // namespace Startup
