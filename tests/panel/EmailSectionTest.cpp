// The "Codes from email" section of the Settings page offscreen: what it shows for each
// connector state, when it asks the keyring, plain text, its buttons for screen readers, and a
// demo model.
#include <gtest/gtest.h>

#include <QAccessible>

#include "ViewKit.h"
#include "core/AppModel.h"
#include "core/Format.h"
#include "model/ModelHarness.h"
#include "panel/EmailCodesView.h"
#include "panel/SettingsView.h"
#include "platform/ScopedOverride.h"
#include "platform/Settings.h"
#include "support/FocusLog.h"
#include "support/KeyWalk.h"
#include "system/TouchDensity.h"
#include "ui/Containers.h"
#include "ui/Controls.h"
#include "ui/Kit.h"

namespace {
using EmailCodesContent::Tokens;

// Runs the Settings page on a model with its mail state set by hand, then reads back the labels,
// pills and focus that result. A test opens the page with open(), changes the model or the stored
// answer, calls settle() and compares what the page now shows. The keyring is replaced by a
// callback that returns the fixture's stored value and, on pages made by open(), counts the call.
// The answer has to be set before the mail state, because the page may ask while it takes in the
// new state.
class EmailSection : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from here, so h and m stay null. The test body is then not run, but
    // TearDown still is, and its resets do nothing on empty pointers.
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs scripts/with-desktop";
    h = std::make_unique<ModelHarness>();
    m = h->makeModel();
  }
  void TearDown() override {
    // The page goes first, while the harness that handed out the fixture's model still stands.
    view.reset();
    h.reset();
  }
  void open(AppModel& model) {
    // The callback reads the stored value when it is called, not when the page is built, so a test
    // can change the answer on an open page. A second open() replaces the earlier page but keeps
    // the count.
    view = std::make_unique<SettingsView>(model, TouchDensity::shared(), SettingsView::Outside{{}, [this] {
                                                                                                 ++asked;
                                                                                                 return stored;
                                                                                               }});
    // Set before show(): the widgets then count as shown and get their layout, but no window
    // appears on the display.
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(1000, 1500);
    view->show();
    settle();
  }
  QWidget* section() const { return child(view.get(), "emailCodes"); }
  QStringList lines() const {
    QStringList out;
    // Labels come back in the order of the widget tree, so a comparison also checks the order of
    // the lines. A label that is hidden within the page is left out.
    for (QLabel* l : view->findChildren<QLabel*>("emailLine"))
      if (l->isVisibleTo(view.get())) out << l->text();
    return out;
  }
  // "name:title", "*" after a filled one.
  QStringList buttons() const {
    QStringList out;
    // With codes off there is no section to search, and the answer is an empty list.
    if (!section()) return out;
    for (Pill* p : section()->findChildren<Pill*>())
      if (p->isVisibleTo(view.get())) out << p->objectName() + ":" + p->title() + (p->filled() ? "*" : "");
    return out;
  }

  // Declared before the page, so that the page is also destroyed first if TearDown has not already
  // done it.
  std::unique_ptr<ModelHarness> h;
  AppModel* m = nullptr;
  std::unique_ptr<SettingsView> view;
  // Runs on through the whole test and across open() calls, so expectations on it are totals.
  int asked = 0;
  Tokens stored = Tokens::none;
};
}  // namespace

TEST_F(EmailSection, EachStateShowsItsLinesAndButtons) {
  // Taken once, so the state and the expected "Last checked" line format the same moment.
  const QDateTime at = QDateTime::currentDateTime();
  const QString ready = "Ready. New email is checked every 90 seconds; codes wait 5 minutes for Ostrel Browser.";
  struct Case {
    MailState state;
    Tokens tokens;
    QStringList lines;
    QStringList buttons;
  };
  // The same kind of failure reads in two ways. With tokens stored or unreadable it is a pause,
  // with Try again and Disconnect; with none it is the bare message and Connect email. The
  // approval line shows the first eight characters of the id: 0123456789abcdef becomes 01234567.
  const Case cases[] = {
      {MailState::notConnected(), Tokens::none, {}, {"connectEmail:Connect email*"}},
      {MailState::connecting(),
       Tokens::none,
       {"Waiting for the Quorvane sign-in to finish."},
       {"cancelConnectEmail:Cancel"}},
      {MailState::awaitingApproval("0123456789abcdef"),
       Tokens::stored,
       {"Signed in. One step left: approve Tidewick for your private mail in the Quorvane connector (app 01234567). "
        "Claude Code adds it on your word."},
       {"checkEmailAgain:Check again", "disconnectEmail:Disconnect"}},
      {MailState::ready(std::nullopt), Tokens::stored, {ready}, {"disconnectEmail:Disconnect"}},
      {MailState::ready(at),
       Tokens::stored,
       {ready, "Last checked " + Dates::shortTime(at) + "."},
       {"disconnectEmail:Disconnect"}},
      {MailState::failed("The gateway is down."),
       Tokens::stored,
       {"Email codes paused: The gateway is down."},
       {"checkEmailAgain:Try again*", "disconnectEmail:Disconnect"}},
      // A locked keyring still holds the sign-in: paused, with Disconnect.
      {MailState::failed("The keyring is locked."),
       Tokens::unreadable,
       {"Email codes paused: The keyring is locked."},
       {"checkEmailAgain:Try again*", "disconnectEmail:Disconnect"}},
      {MailState::failed("The sign-in sheet could not open."),
       Tokens::none,
       {"The sign-in sheet could not open."},
       {"connectEmail:Connect email*"}},
  };
  open(*m);
  for (const Case& c : cases) {
    // Before the state change, or a failure could be drawn with the previous row's answer.
    stored = c.tokens;
    m->codes().setMailState(c.state);
    settle();
    SCOPED_TRACE(c.state.describe().toStdString());
    ASSERT_TRUE(section());
    // value(0) gives an empty string for an empty list, so a section without text fails here
    // instead of reading out of range.
    EXPECT_EQ(texts(section()).value(0), "Codes from email");
    // Joined into one string, so a failure prints both lists whole and a wrong order counts as a
    // difference.
    EXPECT_EQ(lines().join(" | ").toStdString(), c.lines.join(" | ").toStdString());
    EXPECT_EQ(buttons().join(" | ").toStdString(), c.buttons.join(" | ").toStdString());
  }
}

TEST_F(EmailSection, ShownOnlyWhileCodesAreOn) {
  open(*m);
  ASSERT_TRUE(section());
  // Looked up inside the card, to show where the divider stands. The later lookups search the
  // whole page, so that a divider left behind elsewhere would be found too.
  EXPECT_TRUE(child(view->card("Sign-in codes"), "emailDivider"));
  m->codes().setCodesOn(false);
  settle();
  EXPECT_FALSE(section());
  EXPECT_FALSE(child(view.get(), "emailDivider"));
  EXPECT_FALSE(texts(view.get()).contains("Codes from email"));
  m->codes().setCodesOn(true);
  settle();
  EXPECT_TRUE(section());
  EXPECT_TRUE(child(view.get(), "emailDivider"));
}

TEST_F(EmailSection, TheKeyringIsAskedOncePerStateAndNeverForADemo) {
  open(*m);
  EXPECT_EQ(asked, 0) << "only a failure reads differently with tokens stored";
  stored = Tokens::stored;
  m->codes().setMailState(MailState::failed("A"));
  settle();
  EXPECT_EQ(asked, 1);
  // Drawing, and rebuilding for other reasons, ask nothing.
  for (int i = 0; i < 3; ++i) view->grab();
  // Off and on again with the failure unchanged: the answer already given has to serve the section
  // that comes back.
  m->codes().setCodesOn(false);
  m->codes().setCodesOn(true);
  settle();
  // The "paused" wording depends on stored tokens, so it shows that the earlier answer was kept
  // and not merely that no new question was asked.
  EXPECT_EQ(lines(), QStringList{"Email codes paused: A"});
  EXPECT_EQ(asked, 1);
  m->codes().setMailState(MailState::failed("B"));
  settle();
  EXPECT_EQ(asked, 2);

  AppModel demo(true);
  // The failure is there before the page is built, so this covers the first drawing rather than an
  // update.
  demo.codes().setMailState(MailState::failed("C"));
  open(demo);
  view->grab();
  EXPECT_EQ(asked, 2) << "a demo model never asks the keyring";
  // The stored value still says there are tokens. Had it been used, the line would read "Email
  // codes paused: C".
  EXPECT_EQ(lines(), QStringList{"C"});
}

TEST_F(EmailSection, ServerTextStaysPlainText) {
  const QString hostile = "<b>bold</b> &amp; <a href=\"https://example.com\">link</a><br><img src=x>";
  open(*m);
  m->codes().setMailState(MailState::failed(hostile));
  settle();
  const auto labels = view->findChildren<QLabel*>("emailLine");
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), hostile);
  // A QLabel left at its default format guesses from the text and would render these tags. Equal
  // text alone would not show that, since text() returns the source either way.
  EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
  EXPECT_FALSE(labels[0]->openExternalLinks());
}

TEST_F(EmailSection, ButtonsAreNamedButtonsAndDoNothingOnADemo) {
  AppModel demo(true);
  open(demo);
  // Between them these states bring up Connect email, Cancel and Disconnect.
  for (const MailState& s : {MailState::notConnected(), MailState::connecting(), MailState::ready(std::nullopt)}) {
    demo.codes().setMailState(s);
    settle();
    ASSERT_TRUE(section());
    for (Pill* p : section()->findChildren<Pill*>()) {
      if (!p->isVisibleTo(view.get())) continue;
      QAccessibleInterface* i = QAccessible::queryAccessibleInterface(p);
      ASSERT_TRUE(i);
      EXPECT_EQ(i->role(), QAccessible::Button);
      EXPECT_EQ(i->text(QAccessible::Name), p->title());
      ASSERT_TRUE(i->actionInterface());
      EXPECT_TRUE(i->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
      // Pressed through the accessibility interface, the way a screen reader does it, so the named
      // action is shown to exist and to be harmless on a demo.
      i->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
      settle();
      EXPECT_EQ(demo.mailState(), s) << p->title().toStdString();
      // The state alone could hide a sign-in that was started and dropped again; the attempt count
      // would still show it.
      EXPECT_EQ(demo.codes().connectAttempt(), 0u);
    }
  }
  EXPECT_TRUE(texts(view.get()).join('\n').contains("arrives by email at you@example.com, such as"));
}

TEST_F(EmailSection, TheDescriptionNamesTheStoredMailboxes) {
  auto& d = Profile::defaults();
  d.set(Settings::mailBoxes.key(), QVariantList{"a@example.com", "b@example.com"});
  open(*m);
  // Finds the label anew at each call, because a state change may have replaced it.
  auto description = [&] { return child<QLabel>(view.get(), "emailDescription")->text(); };
  EXPECT_TRUE(description().contains("arrives by email at a@example.com, b@example.com, such as"));
  // What the last check read wins; entries that are not mailboxes are dropped.
  d.set(Settings::mailBoxesRead.key(), QVariantList{"b@example.com", 42, "bad\nbox", ""});
  m->codes().setMailState(MailState::ready(QDateTime::currentDateTime()));
  settle();
  EXPECT_TRUE(description().contains("arrives by email at b@example.com, such as")) << description().toStdString();
  // A check that read nothing names the whole list again.
  d.set(Settings::mailBoxesRead.key(), QVariantList{});
  m->codes().setMailState(MailState::failed("x"));
  settle();
  EXPECT_TRUE(description().contains("arrives by email at a@example.com, b@example.com, such as"));
}

// A pill pressed from the keyboard goes with the content it stood in: the focus moves once,
// straight to the pill that takes its place (the same action where the new content has it, else
// the first), and never on down the window. The connector is left out here, so each row says what
// the model would report after the press.
TEST_F(EmailSection, APressedPillsFocusGoesToThePillInItsPlace) {
  const QString unreachable = "The Quorvane account server could not be reached. Check the connection and try again.";
  struct Row {
    const char* what;
    MailState before;
    Tokens tokens;
    const char* pressed;  // the pill's object name
    MailState after;
    const char* lands;
    // The focus moves expected after the press, by accessible name and joined with " > ". Empty
    // means the focus never moved, as when the state stays the same and the pill is kept.
    QString heard;
  };
  // Landing on the same object name can still be a move: after Connect email fails, a new
  // connectEmail pill takes the focus and is heard once. Check again keeps its object name too,
  // but is heard as "Try again" once the check has failed.
  const Row rows[] = {
      {"Connect email, the sign-in under way", MailState::notConnected(), Tokens::none, "connectEmail",
       MailState::connecting(), "cancelConnectEmail", "Cancel"},
      {"Connect email, the server unreachable", MailState::notConnected(), Tokens::none, "connectEmail",
       MailState::failed(unreachable), "connectEmail", "Connect email"},
      {"Connect email again, refused", MailState::failed(unreachable), Tokens::none, "connectEmail",
       MailState::failed("The Quorvane account server refused the sign-in."), "connectEmail", "Connect email"},
      {"Cancel", MailState::connecting(), Tokens::none, "cancelConnectEmail", MailState::notConnected(), "connectEmail",
       "Connect email"},
      {"Check again, still waiting", MailState::awaitingApproval("0123456789abcdef"), Tokens::stored, "checkEmailAgain",
       MailState::awaitingApproval("0123456789abcdef"), "checkEmailAgain", ""},
      {"Check again, failed", MailState::awaitingApproval("0123456789abcdef"), Tokens::stored, "checkEmailAgain",
       MailState::failed("The gateway is down."), "checkEmailAgain", "Try again"},
      {"Disconnect while waiting", MailState::awaitingApproval("0123456789abcdef"), Tokens::stored, "disconnectEmail",
       MailState::notConnected(), "connectEmail", "Connect email"},
      {"Disconnect, paused", MailState::failed("The gateway is down."), Tokens::stored, "disconnectEmail",
       MailState::notConnected(), "connectEmail", "Connect email"},
      {"Disconnect, ready", MailState::ready(std::nullopt), Tokens::stored, "disconnectEmail",
       MailState::notConnected(), "connectEmail", "Connect email"},
  };
  open(*m);
  // The focus needs a real, active window. The attribute takes effect when a widget is shown, so
  // the page is hidden before it is cleared.
  view->hide();
  view->setAttribute(Qt::WA_DontShowOnScreen, false);
  ASSERT_TRUE(keywalk::activate(view.get()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    stored = row.tokens;
    m->codes().setMailState(row.before);
    settle();
    auto* pill = child<Pill>(section(), row.pressed);
    ASSERT_TRUE(pill);
    pill->setFocus(Qt::TabFocusReason);
    settle();
    ASSERT_EQ(QApplication::focusWidget(), pill);
    // Started after the pill has the focus, so the move that set up the row is not counted. Each
    // row gets a fresh log.
    auto log = std::make_unique<FocusLog>();
    keywalk::press(Qt::Key_Return);
    m->codes().setMailState(row.after);
    settle();
    QWidget* now = QApplication::focusWidget();
    // Being in the section matters as well as the name, and the null check comes first because the
    // focus may have gone nowhere.
    EXPECT_TRUE(now && now->objectName() == row.lands && section() && section()->isAncestorOf(now))
        << "the focus went to \"" << keywalk::nameOf(now).toStdString() << "\" ("
        << (now ? now->objectName().toStdString() : "nothing") << ")";
    QStringList moves;
    // A stop on the way adds a name to the list and fails the row, even if the focus ends on the
    // right pill.
    for (const FocusLog::Move& f : log->moves) moves << f.name + (f.showing ? "" : " (not showing)");
    EXPECT_EQ(moves.join(" > ").toStdString(), row.heard.toStdString()) << "the focus went so";
  }
}

// Settings is built before the window shows it: the section, made before it has a page to stand
// in, never shows as a window of its own, even for a moment, which would take the activation (and
// with it the keyboard focus) from the window the page is for.
TEST_F(EmailSection, BuiltWithCodesOnItShowsNoWindowOfItsOwn) {
  // With codes off no section would be built, and the check for stray windows would pass without
  // testing anything.
  ASSERT_TRUE(m->codes().codesOn());
  struct Windows : QObject {
    QStringList shown;
    bool eventFilter(QObject* o, QEvent* e) override {
      // On the application object the filter sees events for objects of many kinds, so the widget
      // check has to come before the cast.
      if (e->type() == QEvent::Show && o->isWidgetType() && static_cast<QWidget*>(o)->isWindow())
        shown << QString::fromLatin1(o->metaObject()->className());
      return false;
    }
  } windows;
  qApp->installEventFilter(&windows);
  // Built here and not with open(), which would show the page at once. The filter has to be in
  // place before the constructor runs.
  view =
      std::make_unique<SettingsView>(*m, TouchDensity::shared(), SettingsView::Outside{{}, [this] { return stored; }});
  settle();
  // Removed before the page is shown, since the page is itself a window here and would be listed.
  qApp->removeEventFilter(&windows);
  EXPECT_TRUE(windows.shown.isEmpty()) << "shown as windows: " << windows.shown.join(", ").toStdString();
  view->setAttribute(Qt::WA_DontShowOnScreen);
  view->show();
  settle();
  ASSERT_TRUE(section());
  // The other half of the rule: a section kept hidden for good would also show no window.
  EXPECT_TRUE(section()->isVisibleTo(view.get())) << "the section stays hidden in the page";
}
