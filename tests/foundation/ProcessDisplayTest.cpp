#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

#include "Processes.h"
#include "RunningCopy.h"

using namespace running;

// The launches that meet the display: they show windows and, unguarded, could take the focus, so
// they run alone on it (the suite is serial); the rest of the process tests run offscreen.
namespace {
const QString kDecoyLine = "focus guard decoy: activate was NOT intercepted";
const QString kGrabTail =
    ". A build selftest must never take the focus of whoever is at the computer (SelftestFocusGuard).";
}  // namespace

TEST(Process, FocusGuardDecoyAndSelfTest) {
  struct Case {
    QStringList args;
    bool flag;
    bool headless;
    int code;
    QString errLine;  // an exact line of stderr, when given
    QString outLast;  // the last line of stdout, when given
  };
  const std::vector<Case> cases = {
      {{"--selftest-focus-guard-decoy"}, false, true, 1, kDecoyLine, {}},
      {{"--selftest-focus-guard-decoy"}, false, false, 1, kDecoyLine, {}},
      {{"--selftest-focus-guard-decoy"},
       true,
       false,
       97,
       "FOCUS GRAB: --selftest-focus-guard-decoy called App.activate(ignoringOtherApps:)" + kGrabTail,
       {}},
      {{"--force-fail", "--selftest-focus-guard-decoy"},
       true,
       true,
       97,
       "FOCUS GRAB: --force-fail --selftest-focus-guard-decoy called App.activate(ignoringOtherApps:)" + kGrabTail,
       {}},
      // Arguments Qt takes for itself still belong to the run the guard names.
      {{"--selftest-focus-guard-decoy", "--reverse"},
       true,
       true,
       97,
       "FOCUS GRAB: --selftest-focus-guard-decoy --reverse called App.activate(ignoringOtherApps:)" + kGrabTail,
       {}},
      {{"--selftest-focus-guard"}, true, false, 0, {}, "focus guard: a selftest that takes focus fails the build"},
      {{"--selftest-focus-guard"}, false, false, 1, {}, "focus guard: BROKEN"},
  };
  for (const Case& c : cases) {
    AppWorld w;
    if (c.headless) w.headless();
    else w.ownPlatform();
    if (c.flag) w.env.insert("KX_SELFTEST_FOCUS_GUARD", "1");
    const Finished f = runApp(c.args, w.env);
    const std::string label =
        c.args.join(' ').toStdString() + (c.flag ? " armed" : "") + (c.headless ? " headless" : "");
    ASSERT_TRUE(f.normal) << label;
    EXPECT_EQ(f.code, c.code) << label << "\n" << f.err.toStdString();
    if (!c.errLine.isEmpty()) {
      EXPECT_TRUE(f.errLines().contains(c.errLine)) << label << "\n" << f.err.toStdString();
    }
    if (c.code == 1 && !c.errLine.isEmpty()) {
      EXPECT_FALSE(f.err.contains("FOCUS GRAB")) << label;
    }
    if (!c.outLast.isEmpty()) {
      ASSERT_FALSE(f.outLines().isEmpty()) << label;
      EXPECT_EQ(f.outLines().last(), c.outLast) << label;
      EXPECT_EQ(f.outLines().size(), 12) << label << "\n" << f.out.toStdString();
    }
  }
}

// A "--shot" with no folder after it, or a bare "--", still ends in a copy the user can reach:
// a person's launch shows its window, and its tray icon when there is a tray.
TEST(Process, ADoubleDashLaunchWithoutATestModeStaysReachable) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP()
        << "the windows are looked for on an X display, and this run has none (scripts/with-desktop gives one)";
  struct Case {
    QStringList args;
    bool tray;
  };
  for (const Case& c : std::vector<Case>{{{"--"}, false}, {{"--shot"}, false}, {{"--shot"}, true}}) {
    const std::string label = c.args.join(' ').toStdString() + (c.tray ? " with a tray" : " without a tray");
    QProcess watcher;
    if (c.tray) {
      watcher.start(qEnvironmentVariable("TIDEWICK_TRAYWATCHER"), {});
      ASSERT_TRUE(watcher.waitForStarted(kPatienceMs));
      ASSERT_TRUE(watcher.waitForReadyRead(120000));
      ASSERT_EQ(watcher.readLine().trimmed(), "watcher ready");
    }
    AppWorld w;
    w.offline();
    w.ownPlatform();
    w.env.insert("TIDEWICK_LOG_STDERR", "1");
    QProcess first;
    startApp(first, c.args, w.env);
    ASSERT_TRUE(first.waitForStarted(kPatienceMs));
    ASSERT_TRUE(waitForListener(w)) << label;
    if (c.tray) {
      EXPECT_TRUE(watcher.waitForReadyRead(120000) && watcher.readLine().startsWith("item "))
          << label << ": no tray icon";
    }
    EXPECT_TRUE(waitForWindow(first.processId())) << label << ": no window\n"
                                                  << first.readAllStandardError().toStdString();
    stop(first);
    if (c.tray) stop(watcher);
  }
}

// Armed on the display, neither the whole self-test nor the shots take the focus.
TEST(Process, ArmedSelfTestAndShotsOnTheDisplayTakeNoFocus) {
  for (const bool shots : {false, true}) {
    AppWorld guarded;
    guarded.ownPlatform();
    guarded.env.insert("KX_SELFTEST_FOCUS_GUARD", "1");
    const QStringList args = shots ? QStringList{"--shot", guarded.root.path() + "/shots"} : QStringList{"--selftest"};
    const Finished armed = runApp(args, guarded.env);
    EXPECT_EQ(armed.code, 0) << args.join(' ').toStdString() << "\n"
                             << armed.out.toStdString() << armed.err.toStdString();
  }
}

// A launch loads what it uses: neither the updater's archive library (opened by the first unpack)
// nor an image format plugin (the menu bar's overflow arrow is read when first drawn), and the
// pool threads its first paints started end once the painting is over, well before the 30 s
// Qt keeps an idle pool thread by default.
TEST(Process, ALaunchMapsOnlyWhatItUsesAndLetsItsPoolThreadsGo) {
  AppWorld w;
  w.offline();
  w.ownPlatform();
  w.env.insert("TIDEWICK_LOG_STDERR", "1");
  QProcess app;
  startApp(app, {}, w.env);
  ASSERT_TRUE(app.waitForStarted(kPatienceMs));
  QString seen;
  // Logged after the main menu bar is built.
  ASSERT_TRUE(waitForErr(app, seen, "launched ")) << seen.toStdString();
  const QString proc = QStringLiteral("/proc/%1/").arg(app.processId());
  auto pooled = [&proc] {
    int n = 0;
    for (const QString& tid : QDir(proc + "task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile comm(proc + "task/" + tid + "/comm");
      if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "Thread (pooled)") ++n;
    }
    return n;
  };
  // The window's first paints fill through the pool; give them the time a loaded machine needs.
  QElapsedTimer painting;
  painting.start();
  while (pooled() == 0 && painting.elapsed() < 10000) QThread::msleep(20);
  QFile maps(proc + "maps");
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  const QByteArray mapped = maps.readAll();
  EXPECT_FALSE(mapped.contains("libarchive")) << "a launch mapped libarchive";
  EXPECT_FALSE(mapped.contains("/imageformats/")) << "a launch loaded an image format plugin";
  // Bounded below Qt's default expiry, which this checks the launch does not keep.
  QElapsedTimer idle;
  idle.start();
  while (pooled() > 0 && idle.elapsed() < 20000) QThread::msleep(50);
  EXPECT_EQ(pooled(), 0) << "pool threads still waiting " << idle.elapsed() << " ms after the launch";
  stop(app);
}
