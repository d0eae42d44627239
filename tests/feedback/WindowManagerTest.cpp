#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>

#include "feedback/FeedbackBanner.h"
#include "feedback/FeedbackClock.h"
#include "feedback/FeedbackScreenshotWatcher.h"
#include "foundation/RunningCopy.h"
#include "platform/FrontApp.h"
#include "platform/Screens.h"
#include "support/Openbox.h"
#include "support/Spin.h"

// Under a real window manager on the virtual display.
class FeedbackWindowManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QGuiApplication::platformName() != "xcb" || !Openbox::installed()) return;
    wm = new Openbox;
    if (!wm->start()) std::fprintf(stderr, "no window manager claimed the display\n");
  }
  static void TearDownTestSuite() {
    delete wm;
    wm = nullptr;
  }
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "no display: run under scripts/with-desktop";
    if (!Openbox::installed()) GTEST_SKIP() << "openbox is not installed (scripts/setup installs it)";
  }
  static Openbox* wm;
};
Openbox* FeedbackWindowManager::wm = nullptr;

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
  ASSERT_TRUE(spinUntil([&] { return window.isActiveWindow() && typing->hasFocus(); }))
      << "the ordinary window never got the focus: it is on " << running::focusHolder().toStdString();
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

// Without a compositing manager the clear parts of a window are drawn black: the banner's
// window is shaped to its capsule, so around the capsule the window beneath shows through.
TEST_F(FeedbackWindowManager, WithoutACompositorOnlyTheCapsuleIsDrawn) {
  ASSERT_FALSE(platform::Screens::compositing()) << "a compositing manager runs on the virtual display";
  const QColor ground(250, 200, 40);
  class Ground : public QWidget {
   public:
    QColor colour;
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour); }
  } window;
  window.colour = ground;
  window.setWindowTitle("under the banner");
  window.setGeometry(200, 200, 600, 400);
  window.show();
  window.activateWindow();
  window.raise();
  auto close = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 &&
           std::abs(a.blue() - b.blue()) <= 12;
  };
  auto screen = [] { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); };
  // The window is on the display once its colour is there, away from where the banner goes.
  ASSERT_TRUE(spinUntil(
      [&] {
        QThread::msleep(50);
        window.update();  // a paint before the manager framed the window may have been lost
        return close(screen().pixelColor(window.mapToGlobal(QPoint(300, 300))), ground);
      },
      kPatienceMs));

  FeedbackBannerPanel* panel = &FeedbackBannerPanel::shared();
  panel->present();
  ASSERT_TRUE(spinUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }));
  ASSERT_EQ(panel->anchor(), &window);
  // The capsule slides in: its place is where it comes to rest.
  ASSERT_TRUE(spinUntil([&] { return panel->view()->pos() == QPoint(34, 12); }));
  const QRect capsule = panel->view()->geometry().translated(panel->geometry().topLeft());
  // Points of the panel's window outside the capsule, and one inside it by its rounded end.
  // (The panel's top edge lies over the window's title bar: the capsule starts 6 below it.)
  const QList<QPoint> around = {
      QPoint(panel->geometry().left() + 3, capsule.center().y()), panel->geometry().bottomRight() - QPoint(3, 3),
      QPoint(capsule.left() + 2, capsule.top() + 2), QPoint(panel->geometry().center().x(), capsule.bottom() + 6)};
  const QPoint inside(capsule.left() + 6, capsule.center().y());
  QImage shot;
  // The server has the pixels once both windows have painted: look until the capsule is there.
  spinUntil(
      [&] {
        QThread::msleep(50);
        panel->view()->update();
        shot = screen();
        return close(shot.pixelColor(inside), QColor::fromRgbF(0.1f, 0.11f, 0.145f));
      },
      kPatienceMs);
  EXPECT_TRUE(close(shot.pixelColor(inside), QColor::fromRgbF(0.1f, 0.11f, 0.145f)))
      << "the capsule is not drawn: " << shot.pixelColor(inside).name().toStdString();
  for (const QPoint& p : around)
    EXPECT_TRUE(close(shot.pixelColor(p), ground))
        << "at " << p.x() << "," << p.y() << " the banner's window draws " << shot.pixelColor(p).name().toStdString();
  panel->dismissPanel();
}

TEST_F(FeedbackWindowManager, AnOwnerGivingUpTheFrontIsNoticed) {
  platform::FrontApp& front = platform::FrontApp::shared();
  ASSERT_TRUE(front.available());
  QWidget window;
  window.setWindowTitle("host");
  window.resize(400, 300);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(spinUntil([&] { return front.frontPid() == qint64(getpid()); }))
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
  ASSERT_TRUE(other.waitForStarted(kPatienceMs));
  ASSERT_TRUE(spinUntil([&] { return resigned > 0; })) << "no resignation seen";
  EXPECT_FALSE(watcher.activeNow());
  // Just resigned: a capture now still counts (a region being picked).
  EXPECT_TRUE(watcher.capturedWhileActive());
  // The manager may clear the active window before it gives it to the new one: the owner
  // resigns on either.
  EXPECT_TRUE(spinUntil([&] { return front.frontPid() == other.processId(); }))
      << "the other window never came to the front";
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
