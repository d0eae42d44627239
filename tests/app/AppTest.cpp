#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QImage>

#include "core/API.h"
#include "core/AppDelegate.h"
#include "core/AppLaunch.h"
#include "core/ModelServices.h"
#include "model/ModelHarness.h"
#include "selftest/Shots.h"
#include "ui/MainView.h"

namespace {
// The live model reads the profile once: it must point at the harness's stand-in by then.
const bool kProfile = (ModelHarness::useThrowawayProfile(), true);

uint waitForNote(FakeNotifyServer& server, qsizetype count) {
  if (!spinUntil([&] { return server.notes.size() >= count; }, 5000)) return 0;
  return server.notes.back().id;
}
}  // namespace

TEST(AppDelegate, NotificationClicksOpenTheWindowAtTheirSection) {
  ModelHarness h;
  QList<QUrl> opened;
  ModelServices::setPageOpener([&](const QUrl& u) {
    opened << u;
    return true;
  });
  {
    AppDelegate delegate;
    delegate.didFinishLaunching();
    AppModel& model = AppModel::shared();

    // No tray on this bus: the window is the presence and shows at Today.
    MainWindow* window = delegate.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Tidewick");
    EXPECT_EQ(window->size(), QSize(1000, 660));
    EXPECT_EQ(window->minimumSize(), QSize(820, 520));
    EXPECT_EQ(window->view()->section(), TidewickSection::today);

    // A notification without an alert opens the same window at Alerts, and the request is taken.
    window->close();
    platform::Notifications::shared().add({"summary", "3 more alerts fired", "", "", {}});
    h.server.invokeAction(waitForNote(h.server, 1));
    ASSERT_TRUE(spinUntil([&] { return window->view()->section() == TidewickSection::alerts; }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(delegate.window(), window);
    EXPECT_FALSE(model.requestedSection().has_value());

    // One naming an alert opens its page on the web and leaves the window where it was.
    delegate.showWindow(TidewickSection::packages);
    EXPECT_EQ(window->view()->section(), TidewickSection::packages);
    platform::Notifications::shared().add({"alert-a7", "Price dropped", "", "", {{"alert_id", "a7"}}});
    h.server.invokeAction(waitForNote(h.server, 2));
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened[0].toString(), APIClient::webOrigin().toString() + "/app/#/alert/a7");
    EXPECT_EQ(window->view()->section(), TidewickSection::packages);

    EXPECT_TRUE(ModelHarness::settle(model)) << model.busy();
    // The live model outlives the stand-in: its idle connection would hold the stand-in's stop.
    for (auto* nam : model.api().findChildren<QNetworkAccessManager*>()) nam->clearConnectionCache();
  }
  ModelServices::setPageOpener({});
}

TEST(AppDelegate, TrayToolTipFollowsTheNews) {
  ModelHarness h;
  AppModel* live = h.makeModel();  // signed out: no review yet
  AppModel demo(true);              // the demo review has packages today and late
  QObject context;
  QStringList tips;
  AppLaunch::bindGlyph(*live, &context, [&](bool news) { tips << AppLaunch::toolTip(news); });
  EXPECT_EQ(tips.last(), "Tidewick");
  live->setUnseenCount(2);
  EXPECT_EQ(tips.last(), "Tidewick: something new");
  live->setUnseenCount(0);
  EXPECT_EQ(tips.last(), "Tidewick");

  demo.setUnseenCount(0);
  EXPECT_TRUE(AppLaunch::hasNews(demo));
}

TEST(Shots, DistinctColorsSampleEveryOtherPixel) {
  auto stripes = [](int colors, int width) {
    QImage img(width, 2, QImage::Format_RGB32);
    for (int x = 0; x < width; ++x) img.setPixel(x, 0, qRgb(0, (x / 2 % colors) >> 8, (x / 2 % colors) & 0xff));
    for (int x = 0; x < width; ++x) img.setPixel(x, 1, qRgb(255, 0, 0));  // odd rows are never read
    return img;
  };
  QImage flat(64, 64, QImage::Format_ARGB32);
  flat.fill(QColor(20, 30, 40));
  EXPECT_EQ(Shots::distinctColors(QImage()), 0);
  EXPECT_EQ(Shots::distinctColors(flat), 1);
  EXPECT_EQ(Shots::distinctColors(stripes(39, 78)), 39);
  EXPECT_EQ(Shots::distinctColors(stripes(40, 80)), 40);
  EXPECT_EQ(Shots::distinctColors(stripes(9000, 18000)), 5001);
}
