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
#include "ui/MainView.h"

namespace {
const bool kProfile = (ModelHarness::useThrowawayProfile(), true);
}  // namespace

TEST(Tray, IconFollowsTheNewsAndItsClickOpensTheWindow) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "the tray needs a display";
  QProcess watcher;
  watcher.start(qEnvironmentVariable("TIDEWICK_TRAYWATCHER"), {});
  ASSERT_TRUE(watcher.waitForStarted());
  ASSERT_TRUE(spinUntil([&] { return watcher.canReadLine(); }, 5000));
  ASSERT_EQ(watcher.readLine().trimmed(), "watcher ready");

  ModelHarness h;
  {
    AppDelegate delegate;
    delegate.didFinishLaunching();
    AppModel& model = AppModel::shared();
    QSystemTrayIcon* tray = AppLaunch::tray();
    ASSERT_NE(tray, nullptr);
    // The tray is the presence: no window until asked for.
    EXPECT_EQ(delegate.window(), nullptr);
    ASSERT_TRUE(spinUntil([&] { return watcher.canReadLine(); }, 5000)) << "the icon never registered";
    EXPECT_TRUE(watcher.readLine().startsWith("item "));

    EXPECT_EQ(tray->toolTip(), "Tidewick");
    EXPECT_FALSE(tray->icon().isNull());
    // The tray menu carries the application menu's feedback entry, above the Quit section.
    ASSERT_NE(tray->contextMenu(), nullptr);
    QStringList items;
    for (QAction* a : tray->contextMenu()->actions()) items << (a->isSeparator() ? QString("-") : a->text());
    const qsizetype entry = items.indexOf("Send Feedback…");
    ASSERT_GE(entry, 1) << items.join(" | ").toStdString();
    EXPECT_EQ(items[entry - 1], "-");
    EXPECT_EQ(items.mid(entry + 1), (QStringList{"-", "Quit Tidewick"}));
    model.setUnseenCount(4);
    EXPECT_EQ(tray->toolTip(), "Tidewick: something new");
    model.setUnseenCount(0);
    EXPECT_EQ(tray->toolTip(), "Tidewick");

    // A left click stands in for the panel: the window at Today.
    emit tray->activated(QSystemTrayIcon::Trigger);
    ASSERT_NE(delegate.window(), nullptr);
    EXPECT_TRUE(delegate.window()->isVisible());
    EXPECT_EQ(delegate.window()->view()->section(), TidewickSection::today);
    ModelHarness::settle(model);
    for (auto* nam : model.api().findChildren<QNetworkAccessManager*>()) nam->clearConnectionCache();
  }
  watcher.terminate();
  watcher.waitForFinished();
}
