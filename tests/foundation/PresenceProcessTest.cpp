#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <optional>

#include "Processes.h"
#include "RunningCopy.h"
#include "support/Openbox.h"

using namespace running;

// The built application on the virtual display, as a person meets it: which window and tray
// icon a launch shows, what closing the window does for each presence choice, a second launch,
// and the keys typed at the window.
namespace {

// The fake tray host: prints one line per icon registered with it.
class TrayHost {
 public:
  bool start() {
    p_.start(qEnvironmentVariable("TIDEWICK_TRAYWATCHER"), {});
    return p_.waitForStarted() && p_.waitForReadyRead(120000) && p_.readLine().trimmed() == "watcher ready";
  }
  bool iconWithin(int ms) {
    if (!p_.canReadLine() && !p_.waitForReadyRead(ms)) return false;
    return p_.readLine().startsWith("item ");
  }
  ~TrayHost() { stop(p_); }

 private:
  QProcess p_;
};

// A throwaway world on the display, its model offline, its log on stderr.
AppWorld onDisplay() {
  AppWorld w;
  w.offline();
  w.ownPlatform();
  w.env.insert("TIDEWICK_LOG_STDERR", "1");
  return w;
}

void chooseTaskbarOnly(const AppWorld& w) {
  QFile f(w.profile() + "/Preferences/com.quorvane.tidewick.json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"appPresence": {"integer": "1"}, "appPresenceDockDefault20261018": {"bool": true}})");
}

// Waits for the main window to show and gives its X id.
QString shownMainWindow(QProcess& app) {
  QString id;
  waitFor([&] { return !(id = mainWindowOf(app.processId())).isEmpty() && viewable(id); });
  return viewable(id) ? id : QString();
}

// Ctrl+Q at the window ends the process as a quit does.
void quitsOnCtrlQ(QProcess& app, const QString& id, const std::string& label) {
  ASSERT_TRUE(typeKeysAt(id, "ctrl+q")) << label << ": the window never had the focus: " << focusHolder().toStdString();
  const Finished f = finish(app);
  EXPECT_TRUE(f.normal) << label;
  EXPECT_EQ(f.code, 0) << label;
  EXPECT_TRUE(f.errLines().contains("[life] quitting")) << label << "\n" << f.err.toStdString();
}

bool hasXdotool() { return !QStandardPaths::findExecutable("xdotool").isEmpty(); }
constexpr const char* kNoXdotool = "xdotool is missing: scripts/setup installs it";

TEST(RunningCopy, WithATrayClosingHidesTheWindowAndASecondLaunchBringsItBack) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP()
        << "the windows are looked for on an X display, and this run has none (scripts/with-desktop gives one)";
  ASSERT_TRUE(hasXdotool()) << kNoXdotool;
  TrayHost tray;
  ASSERT_TRUE(tray.start());
  AppWorld w = onDisplay();
  QProcess app;
  startApp(app, {}, w.env);
  ASSERT_TRUE(app.waitForStarted(kPatienceMs));
  EXPECT_TRUE(tray.iconWithin(kPatienceMs)) << "no tray icon";
  // A person's launch opens the window beside the icon.
  const QString id = shownMainWindow(app);
  ASSERT_FALSE(id.isEmpty()) << app.readAllStandardError().toStdString();

  ASSERT_TRUE(typeKeysAt(id, "ctrl+w")) << "the window never had the focus: " << focusHolder().toStdString();
  EXPECT_TRUE(waitFor([&] { return !viewable(id); })) << "Ctrl+W left the window open";
  EXPECT_EQ(app.state(), QProcess::Running) << "closing the window with a tray must not quit";

  const Finished again = runApp({}, w.env);
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(waitFor([&] { return viewable(id); })) << "the second launch did not bring the window back";
  quitsOnCtrlQ(app, id, "with a tray");
}

TEST(RunningCopy, TaskbarOnlyShowsNoTrayIconAndMinimisesTheWindowOnClose) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP()
        << "the windows are looked for on an X display, and this run has none (scripts/with-desktop gives one)";
  ASSERT_TRUE(hasXdotool()) << kNoXdotool;
  Openbox wm;
  ASSERT_TRUE(wm.start()) << "no window manager claimed the display";
  TrayHost tray;
  ASSERT_TRUE(tray.start());
  AppWorld w = onDisplay();
  chooseTaskbarOnly(w);
  QProcess app;
  startApp(app, {}, w.env);
  ASSERT_TRUE(app.waitForStarted(kPatienceMs));
  const QString id = shownMainWindow(app);
  ASSERT_FALSE(id.isEmpty()) << app.readAllStandardError().toStdString();
  EXPECT_FALSE(tray.iconWithin(2000)) << "taskbar only registered a tray icon";

  // Closed, the window stays in the taskbar, minimised; a second launch restores it.
  ASSERT_TRUE(typeKeysAt(id, "ctrl+w")) << "the window never had the focus: " << focusHolder().toStdString();
  EXPECT_TRUE(waitFor([&] { return wmState(id) == "Iconic"; })) << wmState(id).toStdString();
  EXPECT_EQ(app.state(), QProcess::Running);
  EXPECT_EQ(runApp({}, w.env).code, 0);
  EXPECT_TRUE(waitFor([&] { return wmState(id) == "Normal" && viewable(id); })) << wmState(id).toStdString();
  // A quit closes the window that closing alone only minimises.
  quitsOnCtrlQ(app, id, "taskbar only");
}

TEST(RunningCopy, ALoginLaunchShowsNoWindowBesideATrayIconAndAMinimisedOneWithout) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP()
        << "the windows are looked for on an X display, and this run has none (scripts/with-desktop gives one)";
  Openbox wm;
  ASSERT_TRUE(wm.start()) << "no window manager claimed the display";
  for (bool withTray : {true, false}) {
    const std::string label = withTray ? "with a tray" : "without a tray";
    std::optional<TrayHost> tray;
    if (withTray) {
      ASSERT_TRUE(tray.emplace().start());
    }
    AppWorld w = onDisplay();
    w.env.insert("TIDEWICK_LOGIN_LAUNCH", "1");
    QProcess app;
    startApp(app, {}, w.env);
    ASSERT_TRUE(app.waitForStarted(kPatienceMs));
    ASSERT_TRUE(waitForListener(w)) << label;
    if (withTray) {
      EXPECT_TRUE(tray->iconWithin(kPatienceMs)) << label;
      // Nobody came to the login launch: past the wait for activation, still no window.
      QThread::msleep(2500);
      EXPECT_TRUE(mainWindowOf(app.processId()).isEmpty() || !viewable(mainWindowOf(app.processId()))) << label;
    } else {
      // No copy runs unseen: the window waits in the taskbar.
      QString id;
      EXPECT_TRUE(waitFor([&] { return !(id = mainWindowOf(app.processId())).isEmpty() && wmState(id) == "Iconic"; }))
          << label << ": " << wmState(id).toStdString();
    }
    stop(app);
  }
}

}  // namespace
