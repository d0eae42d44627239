#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <unistd.h>

#include "feedback/FeedbackBanner.h"
#include "feedback/FeedbackClock.h"
#include "feedback/FeedbackScreenshotWatcher.h"
#include "platform/FrontApp.h"
#include "support/Spin.h"

// Under a real window manager on the virtual display.
class FeedbackWindowManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QGuiApplication::platformName() != "xcb") return;
    const QString openbox = QStandardPaths::findExecutable("openbox");
    if (openbox.isEmpty()) return;
    wm = new QProcess;
    // Never --replace: on a display that already has a manager, that one is tested instead.
    wm->start(openbox, {"--sm-disable"});
    wm->waitForStarted(5000);
    QThread::msleep(500);
    if (wm->state() != QProcess::Running) std::fprintf(stderr, "openbox left: another window manager runs here\n");
  }
  static void TearDownTestSuite() {
    if (!wm) return;
    wm->terminate();
    wm->waitForFinished(3000);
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
  ASSERT_TRUE(spinUntil([&] { return window.isActiveWindow() && typing->hasFocus(); }, 5000))
      << "the ordinary window never got the focus";
  QWindow* focused = QGuiApplication::focusWindow();

  // The panel alone, without the offer's snapshot: a JPEG encoder loaded at run time trips
  // LeakSanitizer's reading of thread-local storage at exit (GCC 12 with glibc 2.36).
  FeedbackBannerPanel* panel = &FeedbackBannerPanel::shared();
  panel->present();
  ASSERT_TRUE(spinUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }, 5000));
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
  ASSERT_TRUE(spinUntil([&] { return front.frontPid() == qint64(getpid()); }, 5000))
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
  ASSERT_TRUE(spinUntil([&] { return resigned > 0; }, 8000)) << "no resignation seen";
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
