#include <gtest/gtest.h>

#include <QLineEdit>

#include "ViewKit.h"
#include "core/AppModel.h"
#include "model/ModelHarness.h"
#include "panel/PanelView.h"
#include "panel/PanelViews.h"
#include "panel/PanelWindow.h"
#include "support/KeyWalk.h"
#include "system/KXWindowCommands.h"
#include "ui/MainView.h"
#include "ui/Switch.h"

// Every page and the panel with the keyboard alone: Tab reaches each control, which is named,
// shows that it has the focus and acts on Space or Return.
namespace {

using keywalk::names;
using keywalk::press;
using keywalk::tabTo;
using keywalk::walk;

class Keyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<ModelHarness>();
    m = h->makeModel();
    PanelViews::install();
  }
  void TearDown() override {
    view.reset();
    panel.clear();
    settle();
    if (m) ModelHarness::settle(*m);
    h.reset();
  }
  MainView* openWindow(TidewickSection s) {
    view = std::make_unique<MainView>(*m, s);
    view->resize(1000, 660);
    EXPECT_TRUE(keywalk::activate(view.get()));
    settle();
    return view.get();
  }
  // Walks to the sidebar row and presses it: the page it names is on show.
  void goTo(TidewickSection s) {
    const QString title = SidebarRow::title(s);
    ASSERT_TRUE(tabTo(view.get(), title)) << title.toStdString();
    press();
    EXPECT_EQ(view->section(), s);
  }

  std::unique_ptr<ModelHarness> h;
  AppModel* m = nullptr;
  std::unique_ptr<MainView> view;
  QPointer<PanelWindow> panel;
};

TEST_F(Keyboard, SignedOutTheKeyboardReachesEveryControlAndSignsInWithAToken) {
  h->service.script("GET", "/api/v1/auth/methods", reply(200, R"({"quorvane":false})"));
  openWindow(TidewickSection::today);
  ASSERT_EQ(view->page(), MainView::Page::signIn);
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  const auto stops = walk(view.get());
  const QStringList seen = names(stops);
  for (const char* want : {"Today", "Packages", "Alerts", "Settings", "Paste a token instead"})
    EXPECT_TRUE(seen.contains(want)) << want << " in " << seen.join(" | ").toStdString();

  ASSERT_TRUE(tabTo(view.get(), "Paste a token instead"));
  press(Qt::Key_Return);
  ASSERT_TRUE(tabTo(view.get(), "Token")) << "the token field is reached by Tab once shown";
  QTest::keyClicks(QApplication::focusWidget(), QString::fromStdString(h->service.token()));
  press(Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return m->signedIn(); })) << "signed in from the keyboard";
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  EXPECT_EQ(view->page(), MainView::Page::today);
}

TEST_F(Keyboard, SignedInEachPageIsWalkedAndItsControlsActFromTheKeyboard) {
  ASSERT_TRUE(h->signIn(*m));
  openWindow(TidewickSection::today);
  {
    SCOPED_TRACE("Today");
    const QStringList seen = names(walk(view.get()));
    EXPECT_TRUE(seen.contains("Refresh")) << seen.join(" | ").toStdString();
  }
  {
    SCOPED_TRACE("Packages");
    goTo(TidewickSection::packages);
    const QStringList seen = names(walk(view.get()));
    for (const char* want : {"Tracking number or email", "Add", "On the way", "Delivered", "All"})
      EXPECT_TRUE(seen.contains(want)) << want << " in " << seen.join(" | ").toStdString();
    // A chip chosen by Space.
    ASSERT_TRUE(tabTo(view.get(), "All"));
    press();
    EXPECT_EQ(m->packageFilter(), "all");
  }
  {
    SCOPED_TRACE("Alerts");
    goTo(TidewickSection::alerts);
    const QStringList seen = names(walk(view.get()));
    for (const char* want : {"New alert", "Create", "Active and paused", "Archived"})
      EXPECT_TRUE(seen.contains(want)) << want << " in " << seen.join(" | ").toStdString();
  }
  {
    SCOPED_TRACE("Settings");
    goTo(TidewickSection::settings);
    const QStringList seen = names(walk(view.get()));
    const QString sw = "An alert finds what you asked for: email";
    for (const QString& want : {sw, QString("Show in"), QString("Open at login")})
      EXPECT_TRUE(seen.contains(want)) << want.toStdString() << " in " << seen.join(" | ").toStdString();
    // A setting changed by Space: the switch flips and the model follows.
    ASSERT_TRUE(tabTo(view.get(), sw));
    auto* s = qobject_cast<Switch*>(QApplication::focusWidget());
    ASSERT_TRUE(s);
    const bool before = s->isOn();
    press();
    EXPECT_EQ(s->isOn(), !before);
    EXPECT_EQ(m->notify().value("alert_fired").value("email"), !before);
    ASSERT_TRUE(ModelHarness::settle(*m));
  }
  {
    SCOPED_TRACE("back to Today by Shift+Tab");
    QWidget* w = nullptr;
    for (int n = 0; n < 200 && keywalk::nameOf(w = QApplication::focusWidget()) != "Today"; ++n)
      keywalk::tab(view.get(), true);
    ASSERT_EQ(keywalk::nameOf(w), "Today");
    press(Qt::Key_Return);
    EXPECT_EQ(view->section(), TidewickSection::today);
  }
}

TEST_F(Keyboard, ThePanelTakesTheFocusAndCreatesAnAlertFromTheKeyboard) {
  ASSERT_TRUE(h->signIn(*m));
  QStringList opened;
  panel = new PanelWindow(
      *m, [&](TidewickSection s) { opened << TidewickSections::rawValue(s); }, std::nullopt, PanelWindow::Kind::popup);
  EXPECT_NE(panel->windowType(), Qt::Popup) << "a popup is out of the assistive tree";
  EXPECT_TRUE(panel->property(KXWindowCommands::kPopoverProperty).toBool()) << "Ctrl+W hides it as a popover";
  ASSERT_TRUE(keywalk::activate(panel));
  settle();
  QWidget* focus = QApplication::focusWidget();
  ASSERT_TRUE(focus && panel->isAncestorOf(focus)) << "the focus lands inside the panel when it opens";

  const QStringList seen = names(walk(panel));
  for (const char* want : {"New alert", "Open", "Refresh", "Quit", "Settings"})
    EXPECT_TRUE(seen.contains(want)) << want << " in " << seen.join(" | ").toStdString();

  ASSERT_TRUE(tabTo(panel, "New alert"));
  press(Qt::Key_Return);
  ASSERT_TRUE(panel->view()->composing());
  ASSERT_TRUE(panel->view()->field());
  EXPECT_EQ(QApplication::focusWidget(), panel->view()->field()) << "the composer opens with the cursor in its field";
  h->service.clearRequests();
  QTest::keyClicks(panel->view()->field(), "Tell me when the Leica Q3 is back");
  press(Qt::Key_Return);
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  EXPECT_EQ(h->service.count("POST", "/api/v1/parse"), 1) << "the alert was sent";
  EXPECT_FALSE(panel->view()->composing());

  // Escape closes the panel.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : panel.data(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(panel) << "closed and gone";
}

}  // namespace
