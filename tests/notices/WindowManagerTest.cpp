#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QWindow>

#include "KXNoticeKit/KXNotice.h"
#include "KXNoticeKit/KXNoticePanel.h"
#include "support/Openbox.h"
#include "support/Spin.h"

// Shows a card over a focused window under a real window manager on the virtual display and
// checks that the focus stays where it was.
TEST(NoticeWindowManager, ACardNeverTakesTheFocus) {
  if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "no DISPLAY: run under scripts/with-desktop";
  if (!Openbox::installed()) GTEST_SKIP() << "openbox is not installed (scripts/setup installs it)";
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
  ASSERT_TRUE(spinUntil([&] { return panel->isVisible() && panel->windowHandle() && panel->windowHandle()->isExposed(); }));
  spinUntil([] { return false; }, 800);  // give the manager time to act on the new window
  EXPECT_EQ(QGuiApplication::focusWindow(), focused);
  EXPECT_TRUE(typing.isActiveWindow());
  EXPECT_TRUE(typing.hasFocus());
  EXPECT_FALSE(panel->isActiveWindow());

  KXNotice::dismiss();
}

int main(int argc, char** argv) {
  // This suite needs the real X server; the other suites run offscreen.
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
