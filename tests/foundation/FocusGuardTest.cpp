#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QWindow>

#include "platform/App.h"
#include "selftest/SelftestFocusGuard.h"
#include "support/Spin.h"

namespace G = SelftestFocusGuard;

namespace {
// Records trips in place of ending the process, and always leaves the guard disarmed.
struct Recorder {
  QStringList trips;
  G::TripHandler saved = G::onTrip();
  Recorder() {
    G::setOnTrip([this](const QString& t) { trips << t; });
  }
  ~Recorder() {
    G::disarm();
    G::setOnTrip(saved);
  }
};
}  // namespace

TEST(FocusGuard, ArmingTwiceKeepsOneSetOfObservers) {
  Recorder r;
  G::arm("--selftest --force-fail");
  G::arm("--selftest --force-fail");
  ASSERT_TRUE(r.trips.isEmpty()) << r.trips.join('\n').toStdString();
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  ASSERT_EQ(r.trips.size(), 1);
  EXPECT_TRUE(r.trips[0].startsWith("--selftest --force-fail made ")) << r.trips[0].toStdString();
  G::disarm();
  EXPECT_FALSE(G::intercepting());
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(r.trips.size(), 1);
}

// A window that really takes the focus through the window system trips the armed guard, and
// arming in an application that is already active trips at once.
TEST(FocusGuard, ARealFocusChangeTrips) {
  Recorder r;
  ASSERT_FALSE(platform::App::shared().isActive()) << "the suite must start without the focus";
  G::arm("--shot out");
  QWindow window;
  window.setGeometry(0, 0, 40, 40);
  window.show();
  window.requestActivate();
  const bool tripped = spinUntil([&] { return !r.trips.isEmpty(); }, 3000);
  if (!tripped && QGuiApplication::platformName() == "xcb")
    GTEST_SKIP() << "this display gives no focus without a window manager";
  ASSERT_TRUE(tripped);
  EXPECT_TRUE(r.trips[0].startsWith("--shot out made ")) << r.trips[0].toStdString();
  spinUntil([] { return platform::App::shared().isActive(); });
  ASSERT_TRUE(platform::App::shared().isActive());
  r.trips.clear();
  G::arm("--selftest");
  EXPECT_EQ(r.trips, QStringList{"--selftest was already the active app when the guard armed"});
  window.hide();
}

// Every activation path is caught and named, and a process without a name is "an app".
TEST(FocusGuard, InterceptedActivationsAreNamed) {
  Recorder r;
  G::arm("--selftest");
  r.trips.clear();  // an earlier test may have left the application active
  auto& app = platform::App::shared();
  app.activate(true);
  app.activate(false);
  app.activateRunning(QCoreApplication::applicationPid());
  app.activateRunning(std::numeric_limits<qint32>::max());
  const QString me = G::product();
  EXPECT_EQ(r.trips, (QStringList{"--selftest called App.activate(ignoringOtherApps:)", "--selftest called App.activate()",
                                  "--selftest asked " + me + " to activate", "--selftest asked an app to activate"}));
}
