#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QWindow>

#include "KXNoticeKit/KXNotice.h"
#include "KXNoticeKit/KXNoticePanel.h"
#include "platform/Screens.h"
#include "support/Need.h"
#include "support/Openbox.h"
#include "support/Spin.h"
#include "updater/KXUpdateToast.h"

// Shows a card over a focused window under a real window manager on the virtual display and
// checks that the focus stays where it was.
TEST(NoticeWindowManager, ACardNeverTakesTheFocus) {
  NEED(qEnvironmentVariableIsEmpty("DISPLAY") ? "no display. Run under scripts/with-desktop." : "");
  NEED(Openbox::installed() ? "" : "openbox is not installed (scripts/setup installs it)");
  Openbox wm;
  ASSERT_TRUE(wm.start()) << "no window manager claimed the display";

  QLineEdit typing;
  typing.setWindowTitle("typing here");
  typing.resize(400, 60);
  typing.show();
  typing.activateWindow();
  typing.raise();
  ASSERT_TRUE(spinUntil([&] { return typing.isActiveWindow() && typing.hasFocus(); }))
      << "the ordinary window never got the focus";
  QWindow* focused = QGuiApplication::focusWindow();

  KXNoticeContent c("Build finished", "All 120 checks passed.");
  c.sticky = true;
  KXNotice::show(c);
  KXNoticePanel* panel = KXNotice::panel();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(
      spinUntil([&] { return panel->isVisible() && panel->windowHandle() && panel->windowHandle()->isExposed(); }));
  spinUntil([] { return false; }, 800);  // give the manager time to act on the new window
  EXPECT_EQ(QGuiApplication::focusWindow(), focused);
  EXPECT_TRUE(typing.isActiveWindow());
  EXPECT_TRUE(typing.hasFocus());
  EXPECT_FALSE(panel->isActiveWindow());

  KXNotice::dismiss();
}

// The window manager's record of a window's states, as taskbars and pagers read it.
QString netWmState(QWidget* w) {
  QProcess p;
  p.start("xprop", {"-id", QString::number(w->winId()), "_NET_WM_STATE"});
  p.waitForFinished(kPatienceMs);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// A notice card and the update toast float over everything without a task button of their
// own: xfce4-panel's and LXQt's task lists and the pagers list every window without the skip
// states, the utility and notification windows among them. Shown twice: the window manager
// drops the states of a window that was hidden, and the second showing comes before it has
// caught up with the hiding, as the next card of a queue does on a busy machine.
TEST(NoticeWindowManager, CardsAndToastsStayOffTaskbarsAndPagers) {
  NEED(qEnvironmentVariableIsEmpty("DISPLAY") ? "no display. Run under scripts/with-desktop." : "");
  Openbox wm;
  ASSERT_TRUE(wm.start()) << "no window manager claimed the display";
  struct Floating {
    const char* name;
    std::function<QWidget*()> show;
    std::function<void()> hide;
  };
  const Floating floating[] = {
      {"notice card",
       [] {
         KXNoticeContent c("Build finished", "All 120 checks passed.");
         c.sticky = true;
         KXNotice::show(c);
         return static_cast<QWidget*>(KXNotice::panel());
       },
       [] { KXNotice::dismiss(); }},
      {"update toast",
       [] {
         KXUpdateToastPanel::show("Tidewick", "2.4.0", std::nullopt);
         spinUntil([] { return KXUpdateToastPanel::panel() != nullptr; });
         return KXUpdateToastPanel::panel();
       },
       [] { KXUpdateToastPanel::dismiss(); }},
  };
  for (const Floating& f : floating) {
    for (int showing : {1, 2}) {
      SCOPED_TRACE(std::string(f.name) + ", showing " + std::to_string(showing));
      QWidget* w = f.show();
      ASSERT_TRUE(w);
      if (showing == 2) wm.resume();
      ASSERT_TRUE(spinUntil([&] { return netWmState(w).contains("_NET_WM_STATE_ABOVE"); }))
          << "the manager never took the window in: " << netWmState(w).toStdString();
      const QString state = netWmState(w);
      EXPECT_TRUE(state.contains("_NET_WM_STATE_SKIP_TASKBAR")) << state.toStdString();
      EXPECT_TRUE(state.contains("_NET_WM_STATE_SKIP_PAGER")) << state.toStdString();
      QPointer<QWidget> gone(w);
      if (showing == 1) wm.pause();
      f.hide();
      ASSERT_TRUE(spinUntil([&] { return !gone || !gone->isVisible(); }));
    }
  }
}

// Without a compositing manager (openbox alone) the clear corners of a card would be drawn
// black: the card is cut to its rounded shape, and what lies beneath shows there.
TEST(NoticeWindowManager, WithoutACompositorACardsCornersShowWhatIsBeneath) {
  NEED(qEnvironmentVariableIsEmpty("DISPLAY") ? "no display. Run under scripts/with-desktop." : "");
  Openbox wm;
  ASSERT_TRUE(wm.start()) << "no window manager claimed the display";
  ASSERT_FALSE(platform::Screens::compositing()) << "a compositing manager runs on the test display";
  QScreen* screen = QGuiApplication::primaryScreen();
  // A white ground under the whole screen, a pixel short of it: openbox raises an undecorated
  // window the size of the screen above everything as a full-screen one.
  QWidget ground(nullptr, Qt::FramelessWindowHint);
  QPalette white;
  white.setColor(QPalette::Window, Qt::white);
  ground.setPalette(white);
  ground.setAutoFillBackground(true);
  ground.setGeometry(screen->geometry().adjusted(0, 0, -1, 0));
  ground.show();
  ASSERT_TRUE(spinUntil([&] { return ground.windowHandle() && ground.windowHandle()->isExposed(); }));

  KXNoticeContent c("Build finished", "All 120 checks passed.");
  c.sticky = true;
  KXNotice::show(c);
  KXNoticePanel* panel = KXNotice::panel();
  ASSERT_TRUE(panel);
  const qreal dpr = screen->devicePixelRatio();
  QImage shot;
  // Drawn once the middle of the card is no longer the white ground.
  ASSERT_TRUE(spinUntil([&] {
    const QRect g = panel->geometry();
    shot = screen->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
    return !shot.isNull() && shot.pixel(shot.width() / 2, shot.height() / 2) != qRgb(255, 255, 255);
  })) << "the card never showed";
  const int w = shot.width() - 1, h = shot.height() - 1;
  for (const QPoint corner : {QPoint(0, 0), QPoint(w, 0), QPoint(0, h), QPoint(w, h)})
    EXPECT_EQ(QColor(shot.pixel(corner)).name().toStdString(), "#ffffff")
        << "corner at " << corner.x() / dpr << "," << corner.y() / dpr;
  KXNotice::dismiss();
}

int main(int argc, char** argv) {
  // This suite needs the real X server; the other suites run offscreen.
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
