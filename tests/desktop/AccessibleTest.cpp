/*
 * Asks Qt's accessibility interfaces, within the test process, what a screen reader would be told
 * about the widgets, and presses them through those same interfaces. A snapshot of role, name,
 * description, toggle state and offered press is taken first; then the press is made and the event
 * loop is run, because the click arrives only after the call returns. The large table builds one
 * control per case over a shared demo model and lets each case say how its click is recognised.
 * The other tests cover a row without an action, a control deleted by its own click, and the
 * notice card's cross.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <memory>

#include "KXNoticeKit/KXNoticeCard.h"
#include "core/AppModel.h"
#include "platform/ScopedOverride.h"
#include "system/TouchDensity.h"
#include "ui/AlertsView.h"
#include "ui/Fonts.h"
#include "ui/Links.h"
#include "ui/MainView.h"
#include "ui/PackagesView.h"
#include "ui/TodayView.h"

namespace {

// What a screen reader is told about one element.
struct Seen {
  QAccessible::Role role = QAccessible::NoRole;
  QString name, detail;
  // Unset means the control cannot be toggled at all, which is not the same as false: a plain
  // button expects nullopt, an unchosen chip false.
  std::optional<bool> toggled;
  bool pressable = false;
};

// A null interface gives the default values, so a missing element shows up as failed comparisons
// in the caller rather than a crash.
Seen seen(QAccessibleInterface* i) {
  Seen s;
  if (!i) return s;
  s.role = i->role();
  s.name = i->text(QAccessible::Name);
  s.detail = i->text(QAccessible::Description);
  if (i->state().checkable) {
    s.toggled = bool(i->state().checked);
    EXPECT_EQ(i->state().checked, i->state().selected) << "a toggled control reports both";
  }
  if (auto* a = i->actionInterface())
    s.pressable = a->actionNames().contains(QAccessibleActionInterface::pressAction());
  return s;
}
// Qt keeps and owns the interface it returns; callers must not delete it.
Seen seen(QWidget* w) { return seen(QAccessible::queryAccessibleInterface(w)); }

// Presses as a screen reader does, then lets the click arrive.
void press(QAccessibleInterface* i) {
  // An ASSERT here leaves only this helper, so the caller goes on to its own checks after a failed
  // press.
  ASSERT_NE(i, nullptr);
  ASSERT_NE(i->actionInterface(), nullptr);
  i->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // Several passes, because handling the posted click can post further events.
  for (int n = 0; n < 3; ++n) QApplication::processEvents();
}

template <typename T>
T* named(QWidget* root, const QString& objectName) {
  // Searches all descendants and gives null when none of type T has the name.
  return root->findChild<T*>(objectName);
}

// One control inside the view that owns it, and how to tell that its click happened.
struct Built {
  // Keeps the whole view alive for the length of the case; the control is often just a child of
  // it.
  std::shared_ptr<QWidget> root;
  // Turns null if the control is deleted, so the table can test it before use.
  QPointer<QWidget> control;
  std::function<bool()> clicked;
  // What the control reports once pressed (toggled controls); unset when it stays the same.
  std::function<std::optional<bool>()> toggledAfter;
  // The expected name when it comes from data the view chose.
  QString name = {};
};

// Collects the addresses that would have been opened. The hook captures `this`, so the object must
// stay where it was built, and `urls` comes first so that it outlives the override that appends to
// it.
struct OpenedLinks {
  QList<QUrl> urls;
  platform::ScopedOverride<std::function<void(const QUrl&)>> opener{Links::openerHook(),
                                                                    [this](const QUrl& u) { urls << u; }};
};

TEST(Accessible, EachPaintedControlIsANamedButtonThatPresses) {
  AppModel model(true);  // demo data, never the network
  ASSERT_FALSE(model.alerts().isEmpty());
  ASSERT_FALSE(model.events().isEmpty());
  OpenedLinks links;
  // An active alert without an error: its label is the name and the type.
  Alert firstAlert;
  for (const Alert& a : model.alerts())
    if (a.status == "active" && !a.lastError) {
      firstAlert = a;
      break;
    }
  // An empty id means that the loop above found no alert that fits.
  ASSERT_FALSE(firstAlert.id.isEmpty());

  struct Case {
    const char* what;
    // Run only when the case's turn comes, since the cases share the model and the links and put
    // them into their own starting state here.
    std::function<Built()> make;
    QAccessible::Role role;
    QString name;
    std::optional<bool> toggled;
    // Compared as a prefix, and not at all when empty.
    QString detail = {};
  };
  const std::vector<Case> cases = {
      {"unfilled pill",
       [] {
         // Shared, because both the pill's action and the check use the counter after this lambda
         // has returned.
         auto hits = std::make_shared<int>(0);
         auto pill = std::make_shared<Pill>("Refresh", false, [hits] { ++*hits; });
         return Built{pill, pill.get(), [hits] { return *hits == 1; }, {}};
       },
       QAccessible::Button, "Refresh", std::nullopt},
      {"filled pill renamed while busy",
       [] {
         auto hits = std::make_shared<int>(0);
         auto pill = std::make_shared<Pill>("Create", true, [hits] { ++*hits; });
         // The expected name is the new title, so the element must report the present text and not
         // the one it was built with.
         pill->setTitle("Creating");
         return Built{pill, pill.get(), [hits] { return *hits == 1; }, {}};
       },
       QAccessible::Button, "Creating", std::nullopt},
      {"chip not chosen",
       [] {
         // The bar reads and writes its choice through the two callbacks. Starting at "live"
         // leaves the second chip unchosen, and pressing it must store "paused".
         auto value = std::make_shared<QString>("live");
         auto bar = std::make_shared<ChipBar>(
             ChipBar::Options{{"live", "Active and paused"}, {"paused", "Paused"}}, [value] { return *value; },
             [value](const QString& v) { *value = v; });
         Chip* chip = bar->chips()[1];
         return Built{bar, chip, [value] { return *value == "paused"; }, [chip] { return chip->selected(); }};
       },
       QAccessible::RadioButton, "Paused", false},
      {"chip chosen",
       [] {
         auto value = std::make_shared<QString>("live");
         auto bar = std::make_shared<ChipBar>(
             ChipBar::Options{{"live", "Active and paused"}, {"paused", "Paused"}}, [value] { return *value; },
             [value](const QString& v) { *value = v; });
         // Pressing the chip that is already chosen must leave the value as it was.
         return Built{bar, bar->chips()[0], [value] { return *value == "live"; }, {}};
       },
       QAccessible::RadioButton, "Active and paused", true},
      {"hover row with an action, named by its texts",
       [] {
         auto hits = std::make_shared<int>(0);
         auto row = std::make_shared<HoverRow>([hits] { ++*hits; }, Qt::AlignVCenter,
                                               new Text("Kettle", Fonts::row(), Color::aText),
                                               new Text("2 days", Fonts::meta(), Color::aMeta));
         return Built{row, row.get(), [hits] { return *hits == 1; }, {}};
       },
       QAccessible::Button, "Kettle, 2 days", std::nullopt},
      {"sidebar row, not on show",
       [&model] {
         // Opens on Today so that the Packages row starts unchosen and the press has a section to
         // change.
         auto view = std::make_shared<MainView>(model, TidewickSection::today);
         MainView* v = view.get();
         SidebarRow* row = v->sidebar()->row(TidewickSection::packages);
         return Built{view, row, [v] { return v->section() == TidewickSection::packages; },
                      [row] { return row->selected(); }};
       },
       QAccessible::RadioButton, "Packages", false},
      {"sidebar row on show, with its badge",
       [&model] {
         // Becomes the "4 new" expected as the row's description.
         model.setUnseenCount(4);
         auto view = std::make_shared<MainView>(model, TidewickSection::alerts);
         MainView* v = view.get();
         return Built{view,
                      v->sidebar()->row(TidewickSection::alerts),
                      [v] { return v->section() == TidewickSection::alerts; },
                      {}};
       },
       QAccessible::RadioButton, "Alerts", true, "4 new"},
      {"All alerts",
       [&model] {
         // Cleared first, so that a request for Alerts can only have come from the press.
         model.setRequestedSection(std::nullopt);
         auto view = std::make_shared<TodayView>(model);
         return Built{view,
                      named<QuietButton>(view.get(), "allAlerts"),
                      [&model] { return model.requestedSection() == TidewickSection::alerts; },
                      {}};
       },
       QAccessible::Button, "All alerts", std::nullopt},
      {"alert name button",
       [&model, &links, firstAlert] {
         // The list is shared by the table, and the check below wants exactly one address.
         links.urls.clear();
         auto view = std::make_shared<AlertsView>(model, TouchDensity::shared());
         // Two lookups: first the row, whose object name is the alert's id, then the "open" button
         // inside that row.
         return Built{view,
                      named<QuietButton>(named<QWidget>(view.get(), firstAlert.id), "open"),
                      [&links, firstAlert] {
                        return links.urls.size() == 1 && links.urls[0].toString().endsWith("/alert/" + firstAlert.id);
                      },
                      {}};
       },
       QAccessible::Button, firstAlert.title + ", " + firstAlert.typeName(), std::nullopt,
       // Then the facts, whose times move with the clock.
       "Open this alert on " + model.host() + ". Latest " + firstAlert.reading() + ". Last check "},
      {"an alert row's pill, named for its alert",
       [&model, firstAlert] {
         auto view = std::make_shared<AlertsView>(model, TouchDensity::shared());
         Pill* check = view->rowPills(firstAlert.id).value(0);
         auto hits = std::make_shared<int>(0);
         // The pill already has its own action, so the press is counted by listening to its signal
         // as well. If the row had no pill the pointer is null, and the loop's assertion on the
         // control reports it.
         if (check) QObject::connect(check, &QuietButton::clicked, [hits] { ++*hits; });
         return Built{view, check, [hits] { return *hits == 1; }, {}};
       },
       QAccessible::Button, "Check now: " + firstAlert.title, std::nullopt},
      {"package in the list",
       [&model] {
         auto view = std::make_shared<PackagesView>(model);
         PackagesView* v = view.get();
         EXPECT_GE(v->rows().size(), 2u);
         // The second row, because the first one already reads as selected while no package is
         // chosen.
         PackageListRow* row = v->rows().at(1);
         const QString id = row->package().id;
         return Built{view, row, [v, id] { return v->selected() == id; },
                      [v, id] {
                        // Finds the row again by id, so the check holds even if the press made the
                        // list build new rows. A package no longer listed counts as not selected.
                        for (auto* r : v->rows())
                          if (r->package().id == id) return r->selected();
                        return false;
                      },
                      // Read with commas where the eye gets middle dots.
                      row->package().title + ", " +
                          PackageListRow::subtitle(row->package()).replace(QString::fromUtf8(" \u00B7 "), ", ")};
       },
       QAccessible::RadioButton, QString(), false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh and destroyed at the end of each turn, so one view at a time follows the shared
    // model.
    Built b = c.make();
    ASSERT_TRUE(b.control);
    const Seen s = seen(b.control.data());
    EXPECT_EQ(s.role, c.role);
    // The name the view supplied wins; the package row needs this, as its text depends on the demo
    // data.
    EXPECT_EQ(s.name, b.name.isEmpty() ? c.name : b.name);
    EXPECT_EQ(s.toggled, c.toggled);
    if (!c.detail.isEmpty()) {
      EXPECT_TRUE(s.detail.startsWith(c.detail)) << s.detail.toStdString();
    }
    EXPECT_TRUE(s.pressable);
    press(QAccessible::queryAccessibleInterface(b.control.data()));
    EXPECT_TRUE(b.clicked());
    if (b.toggledAfter) {
      EXPECT_EQ(b.toggledAfter(), true);
    }
    // Drops the section that a press may have asked for, so the next case does not start with it
    // pending.
    model.setRequestedSection(std::nullopt);
  }
}

// A row or button that does nothing is no button: its texts speak for themselves.
TEST(Accessible, AControlWithoutAnActionOffersNoPress) {
  // An empty function stands for no action, and the second text may be null.
  HoverRow quiet({}, Qt::AlignVCenter, new Text("Kettle", Fonts::row(), Color::aText), nullptr);
  const Seen s = seen(&quiet);
  EXPECT_EQ(s.role, QAccessible::Grouping);
  EXPECT_TRUE(s.name.isEmpty());
  EXPECT_FALSE(s.pressable);
  // Given an action later, it becomes a button.
  int hits = 0;
  quiet.setAction([&] { ++hits; });
  // The role is asked for again on the same widget, so it must follow the action and not be fixed
  // at construction.
  EXPECT_EQ(seen(&quiet).role, QAccessible::Button);
  press(QAccessible::queryAccessibleInterface(&quiet));
  EXPECT_EQ(hits, 1);
}

// A press whose click replaces the view deletes the pressed control: the click still lands
// once, and nothing touches the control afterwards.
TEST(Accessible, APressThatDeletesItsControlIsSafe) {
  int hits = 0;
  // A bare pointer on purpose: the click deletes it, and an owner here would delete it a second
  // time.
  auto* holder = new QWidget;
  QPointer<Pill> pill = new Pill(
      "Archive", false,
      [&] {
        ++hits;
        // Takes the pill with it, as its child, while the pill's own click is still being handled.
        delete holder;
      },
      holder);
  QAccessibleInterface* i = QAccessible::queryAccessibleInterface(pill.data());
  // Called directly instead of through press(), which also runs the event loop and would hide that
  // nothing has happened yet when the call returns. The interface must not be used once the events
  // below have run.
  i->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(hits, 0) << "the click arrives after the reader's call returned";
  for (int n = 0; n < 3; ++n) QApplication::processEvents();
  EXPECT_EQ(hits, 1);
  EXPECT_TRUE(pill.isNull());
}

// The notice card: one element; its dismiss cross, when drawn, a button labelled "Dismiss".
TEST(Accessible, NoticeCardDismissCross) {
  struct Case {
    const char* what;
    KXNoticeContent content;
    bool cross;
  };
  KXNoticeContent negative("Sign-in failed", "The keyring is locked.");
  negative.tone = KXNoticeTone::negative;
  // This and withAction are copies of the card that has a cross, so each differs from it in one
  // field alone.
  KXNoticeContent withMeta = negative;
  withMeta.meta = "2/3";
  KXNoticeContent withAction = negative;
  withAction.actions = {{"retry", "Try again", true}};
  const KXNoticeContent plain("Up to date", "Nothing new fired since your last look.");
  const Case cases[] = {
      {"sticky, no actions", negative, true},
      {"meta replaces the cross", withMeta, false},
      {"actions leave no cross", withAction, false},
      {"a running card has none", plain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int clicks = 0;
    auto clock = std::make_shared<KXNoticeClock>(6.5, false);
    KXNoticeCard card(c.content, KXNoticeTheme::system(), clock, 344, [&] { ++clicks; });
    // Gives the card its layout and visible state without putting a window on the screen.
    card.setAttribute(Qt::WA_DontShowOnScreen);
    card.show();
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(&card);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->role(), QAccessible::Notification);
    EXPECT_EQ(i->text(QAccessible::Name), card.accessibleLabel());
    // Fatal, because child(0) is used below whenever a cross is expected.
    ASSERT_EQ(i->childCount(), c.cross ? 1 : 0);
    if (!c.cross) continue;
    QAccessibleInterface* cross = i->child(0);
    EXPECT_EQ(cross->role(), QAccessible::Button);
    EXPECT_EQ(cross->text(QAccessible::Name), "Dismiss");
    // The link must hold both ways, from child to parent and from parent to index, for a reader to
    // walk the tree.
    EXPECT_EQ(cross->parent(), i);
    EXPECT_EQ(i->indexOfChild(cross), 0);
    // It sits where the cross is drawn, at the head row's trailing end.
    const QRect r = cross->rect();
    EXPECT_EQ(r.width(), 9);
    EXPECT_NEAR(r.height(), 9, 1);
    // QRect::right() is the last column inside the rectangle, hence the extra 1. On a card 344
    // wide the margin of 12 ends the cross at 332, so its last column is 331 and its first 323.
    EXPECT_EQ(r.right(), card.mapToGlobal(QPoint(card.width() - 12 - 1, 0)).x());
    EXPECT_LT(r.top(), card.mapToGlobal(QPoint(0, 24)).y()) << "in the head row";
    // Hit testing takes screen coordinates, like rect(), and must lead back to the same element.
    EXPECT_EQ(i->childAt(r.center().x(), r.center().y()), cross);
    press(cross);
    EXPECT_EQ(clicks, 1) << "pressing it is a click on the cross, which is a click on the card";
  }
}

}  // namespace
