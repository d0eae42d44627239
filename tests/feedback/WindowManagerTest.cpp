#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <unistd.h>
#include <xcb/xcb.h>

#include "feedback/FeedbackBanner.h"
#include "feedback/FeedbackClock.h"
#include "feedback/FeedbackScreenshotWatcher.h"
#include "platform/FrontApp.h"
#include "support/Spin.h"

namespace {
// The window a manager names on the root as its own, when that window exists and says the same:
// a manager has taken the display.
bool managed() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool found = false;
  if (!xcb_connection_has_error(c)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* name = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(strlen(name)), name), nullptr);
    auto named = [&](xcb_window_t w) -> std::optional<xcb_window_t> {
      xcb_get_property_reply_t* p = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
      std::optional<xcb_window_t> out;
      if (p && xcb_get_property_value_length(p) == 4) out = *static_cast<xcb_window_t*>(xcb_get_property_value(p));
      free(p);
      return out;
    };
    if (atom && atom->atom != XCB_ATOM_NONE) {
      const auto check = named(root);
      found = check && named(*check) == check;
    }
    free(atom);
  }
  xcb_disconnect(c);
  return found;
}

// Whether the manager has taken the window into a frame of its own.
bool framed(QWidget& window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool out = false;
  if (!xcb_connection_has_error(c)) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, xcb_window_t(window.winId())), nullptr);
    out = tree && tree->parent != tree->root;
    free(tree);
  }
  xcb_disconnect(c);
  return out;
}

// Until `done` holds, asks the manager again every half second to activate the window: a request
// that came while the manager was still starting up is never acted on.
bool activate(QWidget& window, const std::function<bool()>& done) {
  QElapsedTimer asked;
  asked.start();
  return spinUntil([&] {
    if (done()) return true;
    if (asked.elapsed() > 500) {
      window.activateWindow();
      window.raise();
      asked.restart();
    }
    return false;
  });
}
}  // namespace

// Under a real window manager on the virtual display.
class FeedbackWindowManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QGuiApplication::platformName() != "xcb") return;
    const QString openbox = QStandardPaths::findExecutable("openbox");
    if (openbox.isEmpty()) return;
    // Never --replace: on a display that already has a manager, that one is tested instead.
    if (managed()) {
      std::fprintf(stderr, "another window manager runs here: that one is tested\n");
      return;
    }
    wm = new QProcess;
    wm->start(openbox, {"--sm-disable"});
    wm->waitForStarted(120000);
    // The tests begin once it has taken the display, however long that takes here.
    QElapsedTimer t;
    t.start();
    while (!managed() && wm->state() == QProcess::Running && t.elapsed() < 120000) wm->waitForFinished(50);
    if (wm->state() != QProcess::Running) {
      std::fprintf(stderr, "openbox left: another window manager runs here\n");
      return;
    }
    // It names itself before it handles windows: a window it frames shows it has started.
    QWidget probe;
    probe.resize(100, 100);
    probe.show();
    spinUntil([&] { return framed(probe); });
  }
  static void TearDownTestSuite() {
    if (!wm) return;
    wm->terminate();
    wm->waitForFinished(120000);
    delete wm;
    wm = nullptr;
  }
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "no display: run under scripts/with-desktop";
    if (QStandardPaths::findExecutable("openbox").isEmpty()) GTEST_SKIP() << "openbox is not installed (scripts/setup installs it)";
  }
  static QProcess* wm;
};
QProcess* FeedbackWindowManager::wm = nullptr;

TEST_F(FeedbackWindowManager, TheBannerLeavesTheFocusWhereItWas) {
  QWidget window;
  window.setWindowTitle("typing here");
  window.resize(600, 400);
  auto* box = new QVBoxLayout(&window);
  auto* typing = new QLineEdit(&window);
  box->addWidget(typing);
  window.show();
  window.activateWindow();
  window.raise();
  typing->setFocus();
  ASSERT_TRUE(activate(window, [&] { return window.isActiveWindow() && typing->hasFocus(); }))
      << "the ordinary window never got the focus";
  QWindow* focused = QGuiApplication::focusWindow();

  // The panel alone, without the offer's snapshot: a JPEG encoder loaded at run time trips
  // LeakSanitizer's reading of thread-local storage at exit (GCC 12 with glibc 2.36).
  FeedbackBannerPanel* panel = &FeedbackBannerPanel::shared();
  panel->present();
  ASSERT_TRUE(spinUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }));
  spinUntil([] { return false; }, 800);  // the manager acts on the new window
  EXPECT_EQ(panel->anchor(), &window);
  EXPECT_EQ(QGuiApplication::focusWindow(), focused);
  EXPECT_TRUE(window.isActiveWindow());
  EXPECT_TRUE(typing->hasFocus());
  EXPECT_FALSE(panel->isActiveWindow());
  // Sits over the window's content, below its top edge.
  EXPECT_GE(panel->geometry().top() + 12, window.mapToGlobal(QPoint(0, 0)).y());

  panel->dismissPanel();
  EXPECT_FALSE(panel->isVisible());
  EXPECT_TRUE(typing->hasFocus());
}

TEST_F(FeedbackWindowManager, AnOwnerGivingUpTheFrontIsNoticed) {
  platform::FrontApp& front = platform::FrontApp::shared();
  ASSERT_TRUE(front.available());
  QWidget window;
  window.setWindowTitle("host");
  window.resize(400, 300);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(activate(window, [&] { return front.frontPid() == qint64(getpid()); }))
      << "the manager never named us as the active window's owner";

  FeedbackScreenshotWatcher watcher;
  watcher.ownerPID = getpid();
  int resigned = 0;
  watcher.onOwnerResigned = [&] { ++resigned; };
  watcher.start();
  EXPECT_TRUE(watcher.activeNow());
  EXPECT_TRUE(watcher.capturedWhileActive());

  QProcess other;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  other.setProcessEnvironment(env);
  other.start(qEnvironmentVariable("TIDEWICK_FEEDBACK_HELPER"), {"window"});
  ASSERT_TRUE(other.waitForStarted());
  ASSERT_TRUE(spinUntil([&] { return resigned > 0; })) << "no resignation seen";
  EXPECT_EQ(front.frontPid(), other.processId());
  EXPECT_FALSE(watcher.activeNow());
  // Just resigned: a capture now still counts (a region being picked).
  EXPECT_TRUE(watcher.capturedWhileActive());
  other.kill();
  other.waitForFinished();
}

int main(int argc, char** argv) {
  // This suite needs the real X server.
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb");
  QTemporaryDir profile;
  setenv("TIDEWICK_PROFILE_DIR", qPrintable(profile.path()), 1);
  qputenv("XDG_PICTURES_DIR", qPrintable(profile.path() + "/Pictures"));
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
