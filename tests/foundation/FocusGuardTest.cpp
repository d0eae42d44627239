#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QWindow>

#include "platform/App.h"
#include "selftest/SelftestFocusGuard.h"
#include "support/Spin.h"

#include <sys/wait.h>

namespace G = SelftestFocusGuard;

namespace {
constexpr int kSkipped = 77;

// Once any window has taken the focus the application stays active for the rest of the process
// (the offscreen platform never gives it back), so a test that needs an inactive application runs
// its body in a fresh copy of this program. The body's own failures are printed by the copy;
// setting `skip` skips.
void inFreshProcess(const std::function<void(bool& skip)>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int code = -1;
  EXPECT_EXIT(
      {
        bool skip = false;
        body(skip);
        std::fflush(stdout);
        std::_Exit(skip ? kSkipped : ::testing::Test::HasFailure() ? 1 : 0);
      },
      [&code](int status) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      "");
  if (code == kSkipped) GTEST_SKIP() << "this display gives no focus without a window manager";
  EXPECT_EQ(code, 0) << "the fresh copy's failures are printed above";
}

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
  inFreshProcess([](bool&) {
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
  });
}

// A window that really takes the focus through the window system trips the armed guard, and
// arming in an application that is already active trips at once.
TEST(FocusGuard, ARealFocusChangeTrips) {
  inFreshProcess([](bool& skip) {
    Recorder r;
    ASSERT_FALSE(platform::App::shared().isActive()) << "the suite must start without the focus";
    G::arm("--shot out");
    QWindow window;
    window.setGeometry(0, 0, 40, 40);
    window.show();
    window.requestActivate();
    // Bounded below the usual patience: a display without a window manager may never give the focus.
    const bool tripped = spinUntil([&] { return !r.trips.isEmpty(); }, 30000);
    if (!tripped && QGuiApplication::platformName() == "xcb") {
      skip = true;
      return;
    }
    ASSERT_TRUE(tripped);
    EXPECT_TRUE(r.trips[0].startsWith("--shot out made ")) << r.trips[0].toStdString();
    spinUntil([] { return platform::App::shared().isActive(); });
    ASSERT_TRUE(platform::App::shared().isActive());
    r.trips.clear();
    G::arm("--selftest");
    EXPECT_EQ(r.trips, QStringList{"--selftest was already the active app when the guard armed"});
    window.hide();
  });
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
  EXPECT_EQ(r.trips,
            (QStringList{"--selftest called App.activate(ignoringOtherApps:)", "--selftest called App.activate()",
                         "--selftest asked " + me + " to activate", "--selftest asked an app to activate"}));
}
