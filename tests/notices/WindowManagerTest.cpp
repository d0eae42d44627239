#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QWindow>
#include <algorithm>

#include "KXNoticeKit/KXNotice.h"
#include "KXNoticeKit/KXNoticePanel.h"
#include "KXNoticeKit/KXNoticePlacement.h"
#include "platform/ScopedOverride.h"
#include "platform/Screens.h"
#include "support/Need.h"
#include "support/Openbox.h"
#include "support/Spin.h"
#include "support/XRequests.h"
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
      // The manager may still be catching up with the hiding, and rewrite the states once more
      // after this one: what counts is where they settle.
      QString state;
      EXPECT_TRUE(spinUntil([&] {
        state = netWmState(w);
        return state.contains("_NET_WM_STATE_ABOVE") && state.contains("_NET_WM_STATE_SKIP_TASKBAR") &&
               state.contains("_NET_WM_STATE_SKIP_PAGER");
      })) << "the window's states settled without the skip states: "
          << state.toStdString();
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

namespace {
// A dock along the top of the display that keeps a band of its own there, as a desktop's panel
// does: a client of its own on the display.
class TopPanel {
 public:
  explicit TopPanel(int band) {
    c_ = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, screen->root, 0, 0, screen->width_in_pixels, band, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const xcb_atom_t dock = xrequests::atom(c_, "_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w_, xrequests::atom(c_, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                        &dock);
    const uint32_t strut[12] = {0, 0, uint32_t(band), 0, 0, 0, 0, 0, 0, uint32_t(screen->width_in_pixels - 1), 0, 0};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w_, xrequests::atom(c_, "_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL,
                        32, 12, strut);
    xcb_map_window(c_, w_);
    xcb_flush(c_);
  }
  ~TopPanel() { xcb_disconnect(c_); }
  xcb_window_t window() const { return w_; }

 private:
  xcb_connection_t* c_;
  xcb_window_t w_;
};
}  // namespace

// Where a card goes and where a dragged one settles is worked out without asking the X server
// again what the panels keep for themselves: their bands are read once after the manager's
// clients or work area change, not for every screen at every card and every drag. Only the
// pointer, which decides the screen, is asked each time.
TEST(NoticeWindowManager, PlacingACardReadsThePanelsBandsOnlyAfterTheyChange) {
  NEED(qEnvironmentVariableIsEmpty("DISPLAY") ? "no display. Run under scripts/with-desktop." : "");
  Openbox wm;
  ASSERT_TRUE(wm.start()) << "no window manager claimed the display";
  // Placed where the kit puts a card by default, and no drag remembered for the next suite.
  platform::ScopedOverride<std::optional<QString>> noPlacement(KXNotice::placementKey(), std::nullopt);
  const QSizeF card(344, 86);
  const int pointer = xRequestsDuring([] { QCursor::pos(); });
  auto place = [&] { KXNotice::origin(card); };
  // Managed by a window manager, every window that comes or goes changes its client list.
  auto managed = [](WId w) {
    const std::vector<xcb_window_t> all = xManagedWindows();
    return std::find(all.begin(), all.end(), xcb_window_t(w)) != all.end();
  };
  ASSERT_TRUE(xEventsCaughtUp());
  place();
  EXPECT_EQ(xRequestsDuring(place), pointer);

  const QRectF before = platform::Screens::main()->visibleFrame;
  {
    TopPanel panel(40);
    ASSERT_TRUE(spinUntil([&] { return managed(panel.window()); }));
    ASSERT_TRUE(xEventsCaughtUp());
    const int firstLook = xRequestsDuring(place);
    EXPECT_GT(firstLook, pointer) << "the panel's coming was not heard of";
    EXPECT_EQ(xRequestsDuring(place), pointer);
    // In the layout's frame y grows upwards: the visible frame's top edge is its far one.
    const QRectF visible = platform::Screens::main()->visibleFrame;
    EXPECT_EQ(visible.height(), before.height() - 40);
    EXPECT_LE(KXNotice::origin(card).y() + card.height(), visible.y() + visible.height())
        << "the card is under the panel";

    KXNoticeContent c("Build finished", "All 120 checks passed.");
    c.sticky = true;
    KXNotice::show(c);
    KXNoticePanel* shown = KXNotice::panel();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(spinUntil([&] { return shown->isVisible() && managed(shown->winId()); }));
    // A drop settles it at the nearest spot; a second look there moves nothing and asks nothing.
    const QRectF spot = KXNoticePlacement::settle(shown->frame(), visible).frame;
    KXNotice::settle(shown);
    ASSERT_TRUE(spinUntil([&] { return shown->frame() == spot; }));
    ASSERT_TRUE(xEventsCaughtUp());
    KXNotice::settle(shown);
    EXPECT_EQ(xRequestsDuring([&] { KXNotice::settle(shown); }), 0);
    EXPECT_EQ(xRequestsDuring(place), pointer);
    KXNotice::dismiss();
    // Gone before its manager and its panel go, as a person would leave the desktop.
    ASSERT_TRUE(spinUntil([&] { return !shown->isVisible(); }));
  }
  EXPECT_TRUE(spinUntil([&] { return platform::Screens::main()->visibleFrame == before; }))
      << "the band outlived its panel";
}

int main(int argc, char** argv) {
  // This suite needs the real X server; the other suites run offscreen.
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
