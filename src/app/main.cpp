#include <unistd.h>
#include <QApplication>
#include <QGuiApplication>
#include <QStringList>
#include <QThreadPool>
#include <cstdio>
#include <cstdlib>

#include "app/AppDelegate.h"
#include "app/AppUpdates.h"
#include "core/Format.h"
#include "core/Startup.h"
#include "platform/App.h"
#include "platform/Log.h"
#include "platform/OutsideText.h"
#include "platform/SingleInstance.h"
#include "selftest/ProfileProbe.h"
#include "selftest/SelfTest.h"
#include "selftest/SelftestFocusGuard.h"
#include "selftest/Shots.h"
#include "system/LoginItemGate.h"
#include "system/StallWatch.h"
#include "ui/AppIcon.h"
#include "ui/AppStyle.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateDialogs.h"

using platform::App;

namespace {
constexpr char kNeedsSession[] = "Tidewick needs a graphical session";
QtMessageHandler gToolkitHandler = nullptr;

// While the application object is made, the toolkit's fatal message for a display it cannot open
// ("Reinstalling the application may fix this problem") becomes what the user can do about it.
void displayGuard(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (gToolkitHandler) gToolkitHandler(type, context, message);
    else std::fprintf(stderr, "%s\n", qPrintable(message));
    return;
  }
  const QByteArray where = qgetenv("WAYLAND_DISPLAY").isEmpty() ? "DISPLAY=" + qgetenv("DISPLAY")
                                                                : "WAYLAND_DISPLAY=" + qgetenv("WAYLAND_DISPLAY");
  std::fprintf(stderr, "%s: the display could not be opened (%s). Start Tidewick from your desktop session.\n",
               kNeedsSession, where.constData());
  std::fflush(stderr);
  std::_Exit(1);
}

// The running copy as a launch may name it: by pid only when that pid is a copy of this program
// here, so a person is never told to end some other process.
QString copyNamed(const platform::SingleInstance::Holder& h) {
  if (h.tidewick) return QStringLiteral("the running copy (pid %1)").arg(h.pid);
  if (h.elsewhere) return QStringLiteral("the running copy on %1").arg(platform::outsideText(h.host));
  return QStringLiteral("the running copy");
}

QString silentHolder(const platform::SingleInstance::Holder& h) {
  if (h.tidewick)
    return QStringLiteral(
               "Tidewick is running as pid %1 but does not answer. Wait for it, or end it (kill %1) and start Tidewick "
               "again.")
        .arg(h.pid);
  if (h.elsewhere)
    return QStringLiteral(
               "Tidewick is already running for this profile on %1 (pid %2) but does not answer. Wait for it, or "
               "quit it there and start Tidewick again.")
        .arg(platform::outsideText(h.host))
        .arg(h.pid);
  if (!h.held) return QStringLiteral("Tidewick is running but does not answer. Wait for it, and start Tidewick again.");
  return QStringLiteral(
             "Tidewick: its lock %1 is held by a process that does not answer, and that this launch cannot name as a "
             "copy of Tidewick. `lslocks` shows which process holds it: end that one and start Tidewick again.")
      .arg(platform::outsideText(h.lockPath));
}

// Whether a sentence on stderr reaches the person: not from the menu or at login, where no
// terminal shows it. Offscreen, nobody could read or close a window either.
bool windowNeeded() {
  return !::isatty(STDERR_FILENO) && QGuiApplication::platformName() != QLatin1String("offscreen");
}

// Shows `title` and `why` in a window and waits until it is closed.
void showUntilClosed(QApplication& app, const QString& title, const QString& why) {
  QApplication::setQuitOnLastWindowClosed(true);
  KXUpdate::presentAlert(title, why);
  app.exec();
}

// A start Tidewick must refuse: said on the terminal and in the system log, and in a window when
// no terminal is there to show it (a start from the menu or at login).
int refuseToStart(QApplication& app, const QString& why) {
  const QString sentence = QStringLiteral("Tidewick cannot start: %1").arg(why);
  std::fprintf(stderr, "%s\n", qPrintable(sentence));
  platform::Log::error("life", sentence);
  if (windowNeeded()) showUntilClosed(app, QStringLiteral("Tidewick cannot start"), why);
  return 1;
}

// What became of a launch the running copy did not take: said where a refused start is said,
// so a launch from the menu that waited for an answer does not end without a word.
int launchFailed(QApplication& app, const QString& sentence) {
  std::fprintf(stderr, "%s\n", qPrintable(sentence));
  // Under its own title the window's sentence needs no "Tidewick:" before it.
  QString shown = sentence;
  if (shown.startsWith(QLatin1String("Tidewick: "))) shown.remove(0, 10);
  if (windowNeeded()) showUntilClosed(app, QStringLiteral("Tidewick did not open"), shown);
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  // Before anything that could fail: a build on trial that did not stay up gives way here.
  KXUpdate::recoverAtLaunch(argv);
  AppUpdates::takeLaunchMarks();
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  // The test modes are known before the application object exists, so a headless run can
  // still render offscreen.
  const Startup::Decision decision = Startup::decide(args);
  using Startup::Mode;
  // Answered before anything else: no display, copy or log line is needed for these.
  switch (decision.mode) {
    case Mode::Help: std::fputs(qPrintable(Startup::usage()), stdout); return 0;
    case Mode::Version:
      std::printf("Tidewick %s (%s)\n", qPrintable(AppInfo::version()), qPrintable(AppInfo::build()));
      return 0;
    case Mode::UnknownOption:
      std::fputs(qPrintable(Startup::unknownOptionText(decision.unknownOption)), stderr);
      return 2;
    default: break;
  }
  const QString qpa = qEnvironmentVariable("QT_QPA_PLATFORM");
  const QString display = qEnvironmentVariable("DISPLAY");
  const QString wayland = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (Startup::wantsOffscreen(decision.mode, qpa, display, wayland)) qputenv("QT_QPA_PLATFORM", "offscreen");
  else if (!Startup::isTestMode(decision.mode) && qpa.isEmpty() && display.isEmpty() && wayland.isEmpty()) {
    std::fprintf(
        stderr,
        "%s: no display is set (DISPLAY and WAYLAND_DISPLAY are empty). Start Tidewick from your desktop session.\n",
        kNeedsSession);
    return 1;
  }

  gToolkitHandler = qInstallMessageHandler(displayGuard);
  QApplication app(argc, argv);
  qInstallMessageHandler(gToolkitHandler);
  AppStyle::install();
  QApplication::setApplicationName(QStringLiteral("Tidewick"));
  QApplication::setApplicationDisplayName(QStringLiteral("Tidewick"));
  QApplication::setDesktopFileName(QString::fromLatin1(Startup::kAppIdentifier));
  QApplication::setWindowIcon(AppIcon::icon());
  // The shared pool serves bursts: the raster engine's parallel fills while a window paints, and
  // the reads of the Messages database. Qt keeps an idle pool thread for 30 s, so a launch left up
  // to one thread per core waiting for nothing; a second still reuses them within a burst.
  QThreadPool::globalInstance()->setExpiryTimeout(1000);

  if (decision.mode == Mode::LoginGateSelftest) return LoginItemGate::selftestCLI(args);
  if (decision.prohibited) App::shared().setPolicy(App::Policy::Prohibited);
  if (decision.mode == Mode::ProfileChild) return Profile::selftestChild();
  if (decision.mode == Mode::FocusGuardSelftest) return SelftestFocusGuard::selftest();
  // The process's own arguments, not Qt's list: Qt takes its options ("--reverse", "--style")
  // out of argv, and the guard's detail must name the run as it was started.
  SelftestFocusGuard::armIfRequested(args);
  if (decision.mode == Mode::FocusGuardDecoy) {
    App::shared().activate(true);
    std::fputs("focus guard decoy: activate was NOT intercepted\n", stderr);
    return 1;
  }
  if (decision.mode == Mode::SelfTest) {
    App::shared().setPolicy(App::Policy::Prohibited);
    return SelfTest::run(decision.forceFail);
  }
  if (decision.mode == Mode::Shot) {
    App::shared().setPolicy(App::Policy::Prohibited);
    return Shots::run(decision.shotDir);
  }

  // A launch is always reachable: a stray "--" argument (or a "--shot" with no folder) quiets
  // only the test modes above, and must not leave a copy without tray or window that holds the
  // single-copy lock. Presence sets its own policy later in the launch.
  if (decision.prohibited) App::shared().setPolicy(App::Policy::Regular);

  // One copy per user: a later launch hands its arguments (a tidewick:// callback, a reopen) to
  // the running copy and leaves before any window, tray icon or log line exists. It runs itself
  // only once it holds the lock, that is once the copy that held it is gone: a copy that is
  // stopped or hung is named and waited for, never joined by a second one.
  platform::SingleInstance instance(Startup::appIdentifier());
  switch (instance.claim()) {
    case platform::SingleInstance::Role::Secondary: {
      if (const QString unfit = platform::SingleInstance::unfit(args); !unfit.isEmpty())
        return launchFailed(app, QStringLiteral("Tidewick: %1").arg(unfit));
      using Holder = platform::SingleInstance::Holder;
      const auto stillWaiting = [](const Holder& h) {
        std::fprintf(stderr, "Tidewick: waiting for %s to answer.\n", qPrintable(copyNamed(h)));
      };
      using Kind = platform::SingleInstance::Answer::Kind;
      const auto answer = instance.forward(args, platform::SingleInstance::patience(), stillWaiting);
      const Holder& h = answer.holder;
      switch (answer.kind) {
        case Kind::Taken: return 0;
        case Kind::Refused:
          if (answer.reason.isEmpty())
            return launchFailed(app, QStringLiteral("Tidewick: %1 did not take this launch.").arg(copyNamed(h)));
          return launchFailed(app, QStringLiteral("Tidewick: %1 refused this launch: %2.")
                                       .arg(copyNamed(h), platform::outsideText(answer.reason)));
        case Kind::Silent: return launchFailed(app, silentHolder(h));
        case Kind::Elsewhere:
          return launchFailed(app, QStringLiteral("Tidewick is already running for this profile on %1 (pid %2), which "
                                                  "this launch cannot reach. Quit it there and start Tidewick again.")
                                       .arg(platform::outsideText(h.host))
                                       .arg(h.pid));
        case Kind::Failed:
          return launchFailed(app, QStringLiteral("Tidewick: the single-copy socket could not be made; not starting."));
        case Kind::Freed: break;  // the running copy ended meanwhile: this one is the copy now
      }
      break;
    }
    case platform::SingleInstance::Role::Failed:
      // Whether another copy runs is unknown, and its folder is not to be trusted with a
      // callback: starting anyway would add a copy per launch that no callback ever reaches.
      return refuseToStart(app, instance.failure());
    case platform::SingleInstance::Role::Primary: break;
  }

  AppDelegate delegate;
  QObject::connect(&instance, &platform::SingleInstance::received, &delegate, &AppDelegate::open);
  delegate.willFinishLaunching();
  delegate.didFinishLaunching();
  app.exec();
  // However the loop ended (Quit, a termination signal): no thread of the watch may outlive main,
  // whose return destroys the statics a sample in progress still reads.
  StallWatch::shared().finish();
  return 0;
}
