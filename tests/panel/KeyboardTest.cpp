#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>

#include "ViewKit.h"
#include "core/AppModel.h"
#include "model/ModelHarness.h"
#include "panel/PanelView.h"
#include "panel/PanelViews.h"
#include "panel/PanelWindow.h"
#include "support/FocusLog.h"
#include "support/KeyWalk.h"
#include "system/AppPresence.h"
#include "system/KXWindowCommands.h"
#include "ui/AlertsView.h"
#include "ui/MainView.h"
#include "ui/PackagesView.h"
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
  }
  void TearDown() override {
    view.reset();
    // A panel left open would outlive the model it shows and answer the next test's signals.
    delete panel.data();
    settle();
    if (m) ModelHarness::settle(*m);
    h.reset();
  }
  MainView* openWindow(TidewickSection s) {
    view = std::make_unique<MainView>(*m, s, &PanelViews::pages());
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
    // The Show in picker is met on its chosen choice, as a group of radio buttons is.
    const QString showIn = PresenceChoices::title(AppPresence::shared().choice());
    for (const QString& want : {sw, showIn, QString("Open at login")})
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
  auto log = std::make_unique<FocusLog>();
  press(Qt::Key_Return);
  ASSERT_TRUE(panel->view()->composing());
  ASSERT_TRUE(panel->view()->field());
  EXPECT_EQ(QApplication::focusWidget(), panel->view()->field()) << "the composer opens with the cursor in its field";
  // A reader hears a focus only on what is showing: the field is on show as it takes it.
  EXPECT_FALSE(log->moves.empty());
  for (const FocusLog::Move& f : log->moves)
    EXPECT_TRUE(f.showing) << "\"" << f.name.toStdString() << "\" took the focus unseen";
  log.reset();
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

// Each key that opens, closes or rebuilds the panel's composer moves the focus once, straight to
// where it goes, while that is on show: a control removed first would hand the focus on down the
// panel, and a reader would hear that stop and drop the focus that follows it.
TEST_F(Keyboard, TheComposersKeysMoveTheFocusOnceStraightToWhereItGoes) {
  ASSERT_TRUE(h->signIn(*m));
  panel = new PanelWindow(
      *m, [](TidewickSection) {}, std::nullopt, PanelWindow::Kind::popup);
  ASSERT_TRUE(keywalk::activate(panel));
  settle();
  auto isField = [this](QWidget* w) { return w && w == panel->view()->field(); };
  auto named = [](const char* object) { return [object](QWidget* w) { return w && w->objectName() == object; }; };
  struct Step {
    const char* what;
    std::function<void()> before;  // where the focus is as the key goes
    Qt::Key key;
    std::function<bool(QWidget*)> lands;
    QString heard;  // the one control a reader hears take the focus
  };
  auto focusOn = [this](const char* object) {
    return [this, object] {
      QWidget* w = child(panel->view(), object);
      ASSERT_TRUE(w) << object;
      w->setFocus(Qt::TabFocusReason);
      settle();
    };
  };
  const std::vector<Step> steps{
      {"New alert opens the composer", [this] { ASSERT_TRUE(tabTo(panel, "New alert")); }, Qt::Key_Return, isField,
       "New alert"},
      {"Cancel closes it", focusOn("cancel"), Qt::Key_Space, named("newAlert"), "New alert"},
      {"opened again", focusOn("newAlert"), Qt::Key_Space, isField, "New alert"},
      {"a creation the service refuses keeps it open",
       [this, focusOn] {
         h->service.script("POST", "/api/v1/parse", reply(400, R"({"error":"Say what to watch."})", 0, 1));
         QTest::keyClicks(panel->view()->field(), "Tell me when the Leica Q3 is back");
         focusOn("create")();
       },
       Qt::Key_Space, named("create"), "Create"},
      {"a creation taken closes it", [this] { panel->view()->field()->setFocus(Qt::TabFocusReason); }, Qt::Key_Return,
       named("newAlert"), "New alert"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_NO_FATAL_FAILURE(step.before());
    settle();
    auto log = std::make_unique<FocusLog>();
    press(step.key);
    ASSERT_TRUE(ModelHarness::settle(*m));
    settle();
    QWidget* now = QApplication::focusWidget();
    EXPECT_TRUE(step.lands(now)) << "the focus went to \"" << keywalk::nameOf(now).toStdString() << "\" ("
                                 << (now ? now->objectName().toStdString() : "nothing") << ")";
    QStringList moves;
    for (const FocusLog::Move& f : log->moves) moves << f.name + (f.showing ? "" : " (not showing)");
    EXPECT_EQ(moves.join(" > ").toStdString(), step.heard.toStdString()) << "the focus went so";
  }
}

QJsonArray listOf(const char* kind, const QStringList& ids) {
  QJsonArray out;
  for (const QString& id : ids) {
    QJsonObject o{{"id", id}, {"title", QString(kind) + " " + id}, {"status", "active"}};
    if (QString(kind) == "Package") o["status"] = "in_transit";
    out.append(o);
  }
  return out;
}

std::string listBody(const char* key, const QJsonArray& list) {
  return QJsonDocument(QJsonObject{{key, list}}).toJson(QJsonDocument::Compact).toStdString();
}

// After an action that takes its item out of a list, or puts another in its place, the keyboard
// is on the row now in that place (or on the list itself when it is empty), never on another
// item's control of the same name. (That each result is heard, the desktop suite checks over the
// accessibility bus.)
TEST_F(Keyboard, AnActionThatRemovesOrReplacesItsItemLeavesTheFocusInItsPlace) {
  ASSERT_TRUE(h->signIn(*m));
  h->service.script("GET", "/api/v1/auth/methods", reply(200, R"({"quorvane":false})"));
  struct Case {
    const char* what;
    TidewickSection section;
    QStringList before, after;  // the list's ids before and after the action
    QString chosen;             // the package chosen first (the detail shows it); empty: none
    QString control;            // what has the focus as the key is pressed
    QString subject;            // whose control it is (an alert's pill); empty: any
    std::string request;        // the action's request, answered 200
    std::function<bool(QWidget*)> lands;
    QString landsOn;  // for the message
  };
  auto packageRow = [](const QString& id) {
    return [id](QWidget* w) {
      auto* r = qobject_cast<PackageListRow*>(w);
      return r && r->package().id == id;
    };
  };
  auto inAlertRow = [](const QString& id) {
    return [id](QWidget* w) {
      for (QWidget* p = w; p; p = p->parentWidget())
        if (p->objectName() == id) return true;
      return false;
    };
  };
  auto named = [](const QStringList& names) {
    return [names](QWidget* w) { return names.contains(keywalk::nameOf(w)); };
  };
  const std::vector<Case> cases{
      {"Mark received in the detail",
       TidewickSection::packages,
       {"a", "b", "c"},
       {"b", "c"},
       "",
       "Mark received: Package a",
       "",
       "/api/v1/packages/a",
       packageRow("b"),
       "the row of b"},
      {"Archive of the chosen package",
       TidewickSection::packages,
       {"a", "b", "c"},
       {"a", "c"},
       "b",
       "Archive: Package b",
       "",
       "/api/v1/packages/b",
       packageRow("c"),
       "the row of c"},
      {"Mark received of the last package",
       TidewickSection::packages,
       {"a"},
       {},
       "",
       "Mark received: Package a",
       "",
       "/api/v1/packages/a",
       [](QWidget* w) { return w && w->objectName() == "emptyList"; },
       "the empty list"},
      {"Pause under the Active filter",
       TidewickSection::alerts,
       {"x", "y"},
       {"y"},
       "",
       "Pause",
       "Alert x",
       "/api/v1/alerts/x/pause",
       inAlertRow("y"),
       "a control of y's row"},
      {"Sign out",
       TidewickSection::settings,
       {},
       {},
       "",
       "Sign out",
       "",
       "",
       named({"Sign in with your browser", "Continue with Quorvane"}),
       "the sign-in view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool packages = c.section == TidewickSection::packages;
    const char* key = packages ? "packages" : "alerts";
    const std::string path = packages ? "/api/v1/packages" : "/api/v1/alerts";
    if (c.section == TidewickSection::alerts) m->setAlertFilter("active");
    if (c.section != TidewickSection::settings) {
      h->service.script("GET", path, reply(200, listBody(key, listOf(packages ? "Package" : "Alert", c.before))));
      QCoro::waitFor(packages ? m->refreshPackages() : m->refreshAlerts());
    }
    openWindow(c.section);
    ASSERT_TRUE(ModelHarness::settle(*m));
    settle();
    if (!c.chosen.isEmpty()) {
      auto* page = qobject_cast<PackagesView*>(view->pageView());
      ASSERT_TRUE(page);
      for (PackageListRow* r : page->rows())
        if (r->package().id == c.chosen) r->click();
      settle();
    }
    if (c.subject.isEmpty()) {
      ASSERT_TRUE(tabTo(view.get(), c.control)) << c.control.toStdString();
    } else {
      Pill* pill = nullptr;
      for (Pill* p : view->findChildren<Pill*>())
        if (p->title() == c.control && p->subject() == c.subject) pill = p;
      ASSERT_TRUE(pill);
      pill->setFocus(Qt::TabFocusReason);
      settle();
    }
    if (c.section != TidewickSection::settings) {
      h->service.script("GET", path, reply(200, listBody(key, listOf(packages ? "Package" : "Alert", c.after))));
      h->service.script(packages ? "PATCH" : "POST", c.request, reply(200, "{}"));
    }
    press(Qt::Key_Return);
    ASSERT_TRUE(ModelHarness::settle(*m));
    settle();
    QWidget* now = QApplication::focusWidget();
    EXPECT_TRUE(c.lands(now)) << "the focus went to \"" << keywalk::nameOf(now).toStdString() << "\", not "
                              << c.landsOn.toStdString();
    view.reset();
    settle();
  }
}

// A reader announces the package rows as radio buttons, so its user presses the arrows: each
// chooses the next package (the detail follows), round from the last to the first, and takes the
// focus straight there, into view, heard once and heard chosen.
TEST_F(Keyboard, ArrowsOnAPackageRowChooseTheNextAsInAGroupOfRadioButtons) {
  ASSERT_TRUE(h->signIn(*m));
  QStringList ids;
  for (char c = 'a'; c <= 'p'; ++c) ids << QString(QChar(c));  // more than the list shows at once
  h->service.script("GET", "/api/v1/packages", reply(200, listBody("packages", listOf("Package", ids))));
  QCoro::waitFor(m->refreshPackages());
  openWindow(TidewickSection::packages);
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  auto* page = qobject_cast<PackagesView*>(view->pageView());
  ASSERT_TRUE(page);
  struct Case {
    const char* what;
    QString from;
    Qt::Key key;
    QString to;
  };
  const std::vector<Case> cases{
      {"Down", "a", Qt::Key_Down, "b"},
      {"Right", "b", Qt::Key_Right, "c"},
      {"Up", "c", Qt::Key_Up, "b"},
      {"Left", "b", Qt::Key_Left, "a"},
      {"Up from the first", "a", Qt::Key_Up, "p"},
      {"Down from the last", "p", Qt::Key_Down, "a"},
  };
  auto rowOf = [page](const QString& id) -> PackageListRow* {
    for (PackageListRow* r : page->rows())
      if (r->package().id == id) return r;
    return nullptr;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackageListRow* from = rowOf(c.from);
    ASSERT_TRUE(from);
    from->setFocus(Qt::TabFocusReason);
    settle();
    auto log = std::make_unique<FocusLog>();
    press(c.key);
    auto* now = qobject_cast<PackageListRow*>(QApplication::focusWidget());
    ASSERT_TRUE(now) << "the focus went to \"" << keywalk::nameOf(QApplication::focusWidget()).toStdString() << "\"";
    EXPECT_EQ(now->package().id.toStdString(), c.to.toStdString());
    EXPECT_EQ(page->selected().value_or("").toStdString(), c.to.toStdString());
    ASSERT_TRUE(page->shownPackage());
    EXPECT_EQ(page->shownPackage()->id.toStdString(), c.to.toStdString()) << "the detail stayed";
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(now);
    EXPECT_TRUE(i && i->state().checked) << "not heard as the chosen one";
    EXPECT_FALSE(now->visibleRegion().isEmpty()) << "the row that has the focus is out of view";
    QStringList moves;
    for (const FocusLog::Move& f : log->moves) moves << f.name + (f.showing ? "" : " (not showing)");
    EXPECT_EQ(moves.join(" > ").toStdString(), keywalk::nameOf(now).toStdString()) << "the focus went so";
  }
}

// A sign-in with a code puts the focus on the code the person compares in the browser, read with
// what to do; and a page opened by key while the focus is in the sidebar takes the focus to its
// row.
TEST_F(Keyboard, TheCodeToCompareTakesTheFocusAndTheSidebarFollowsAPageOpenedByKey) {
  h->service.script("GET", "/api/v1/auth/methods", reply(200, R"({"quorvane":false})"));
  openWindow(TidewickSection::today);
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  {
    SCOPED_TRACE("a sign-in code");
    ASSERT_TRUE(tabTo(view.get(), "Sign in with your browser"));
    press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return m->signIn().kind == AppModel::SignIn::Kind::waiting; }));
    settle();
    QWidget* now = QApplication::focusWidget();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->objectName(), "userCode") << "the focus is on \"" << keywalk::nameOf(now).toStdString() << "\"";
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(now);
    // Whether or not a browser took the page here, the reader hears what to compare.
    EXPECT_TRUE(i && i->text(QAccessible::Description).contains("check that it shows this code", Qt::CaseInsensitive));
    m->cancelSignIn();
    settle();
  }
  {
    SCOPED_TRACE("Ctrl+2 from the sidebar");
    ASSERT_TRUE(h->signIn(*m));
    settle();
    ASSERT_TRUE(tabTo(view.get(), "Today"));
    m->setRequestedSection(TidewickSection::packages);
    settle();
    EXPECT_EQ(keywalk::nameOf(QApplication::focusWidget()), "Packages") << "the focus stayed on the row left";
  }
}

}  // namespace
