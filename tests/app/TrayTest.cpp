#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSystemTrayIcon>

#include "core/API.h"
#include "app/AppDelegate.h"
#include "app/AppLaunch.h"
#include "model/ModelHarness.h"
#include "panel/PanelView.h"
#include "panel/PanelWindow.h"
#include "system/TouchDensity.h"
#include "ui/Controls.h"
#include "system/AppPresence.h"
#include "ui/MainView.h"

namespace {
const bool kProfile = (ModelHarness::useThrowawayProfile(), true);
}  // namespace

TEST(Tray, IconFollowsTheNewsAndItsClickTogglesThePanel) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "the tray needs a display";
  QProcess watcher;
  watcher.start(qEnvironmentVariable("TIDEWICK_TRAYWATCHER"), {});
  ASSERT_TRUE(watcher.waitForStarted());
  ASSERT_TRUE(spinUntil([&] { return watcher.canReadLine(); }));
  ASSERT_EQ(watcher.readLine().trimmed(), "watcher ready");

  ModelHarness h;
  {
    // A launch at login that nobody comes to: the tray is the presence, no window until asked for.
    PersonGate::setLaunchMarkForTesting(PersonGate::Mark::login);
    AppDelegate delegate;
    delegate.didFinishLaunching();
    AppModel& model = AppModel::shared();
    QSystemTrayIcon* tray = AppLaunch::tray();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(AppLaunch::trayShown());
    spinUntil([] { return false; }, PersonGate::kWaitMs + 200);  // the wait for activation ends
    EXPECT_EQ(delegate.window(), nullptr);
    ASSERT_TRUE(spinUntil([&] { return watcher.canReadLine(); })) << "the icon never registered";
    EXPECT_TRUE(watcher.readLine().startsWith("item "));

    EXPECT_EQ(tray->toolTip(), "Tidewick");
    EXPECT_FALSE(tray->icon().isNull());
    // The tray menu: the pages and Settings…, Refresh, the updater's items, the feedback entry
    // and Quit, in that order.
    ASSERT_NE(tray->contextMenu(), nullptr);
    QStringList items;
    for (QAction* a : tray->contextMenu()->actions()) items << (a->isSeparator() ? QString("-") : a->text());
    EXPECT_EQ(items, (QStringList{"Today", "Packages", "Alerts", "Settings…", "-", "Refresh", "Check for Updates…",
                                  "Software Update", "-", "Send Feedback…", "-", "Quit Tidewick"}))
        << items.join(" | ").toStdString();
    model.setUnseenCount(4);
    EXPECT_EQ(tray->toolTip(), "Tidewick: something new");
    model.setUnseenCount(0);
    EXPECT_EQ(tray->toolTip(), "Tidewick");

    // A left click opens the panel, settled to the input that opened it; no window yet.
    PanelToggle* panel = AppLaunch::panel();
    ASSERT_NE(panel, nullptr);
    TouchDensity::shared().setFinger(true);  // the last input was a mouse: settling ends finger mode
    emit tray->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(spinUntil([&] { return panel->shown(); }));
    EXPECT_FALSE(TouchDensity::shared().finger());
    EXPECT_TRUE(panel->window()->property(PanelWindow::kMarker).toBool());
    EXPECT_EQ(delegate.window(), nullptr);
    // Other activations leave it alone; the next click closes it.
    emit tray->activated(QSystemTrayIcon::Context);
    EXPECT_TRUE(panel->shown());
    emit tray->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(spinUntil([&] { return !panel->shown(); }));
    EXPECT_EQ(delegate.window(), nullptr);

    // After the guard, a fresh panel; its Open verb closes it and shows the window at Today.
    spinUntil([] { return false; }, PanelToggle::kReopenGuardMs + 50);
    emit tray->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(spinUntil([&] { return panel->shown(); }));
    auto* open = panel->window()->findChild<QuietButton*>("open");
    ASSERT_NE(open, nullptr);
    open->click();
    ASSERT_TRUE(spinUntil([&] { return !panel->shown(); }));
    ASSERT_NE(delegate.window(), nullptr);
    EXPECT_TRUE(delegate.window()->isVisible());
    EXPECT_EQ(delegate.window()->view()->section(), TidewickSection::today);

    // Closing follows the choice: into the tray, or minimised into the taskbar with no tray icon.
    MainWindow* window = delegate.window();
    AppPresence& presence = AppPresence::shared();
    presence.set(PresenceChoice::dockOnly);
    EXPECT_FALSE(AppLaunch::trayShown());
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    presence.set(PresenceChoice::menuBar);
    EXPECT_TRUE(AppLaunch::trayShown());
    delegate.showWindow(TidewickSection::today);
    EXPECT_FALSE(window->isMinimized());
    window->close();
    EXPECT_FALSE(window->isVisible());
    PersonGate::setLaunchMarkForTesting(PersonGate::Mark::none);
    ModelHarness::settle(model);
    for (auto* nam : model.api().findChildren<QNetworkAccessManager*>()) nam->clearConnectionCache();
  }
  watcher.terminate();
  watcher.waitForFinished();
}
