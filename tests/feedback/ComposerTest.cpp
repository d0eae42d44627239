/*
 * Tests the feedback composer as a person meets it: what the form shows for each kind of feedback,
 * what is sent, how a result is reported, and how the keyboard and assistive technology get around
 * in it. Two helpers host it. Composer holds a bare FeedbackView and suits tests of content and
 * sending, while OpenComposer goes through the real window and suits tests of focus and keys. A
 * send goes to the fixture's scripted HTTP service, so a test scripts the answers first, sends,
 * waits until the view is no longer sending, and then reads both the view and what the service
 * received. The remembered address, the cached reward texts and the feedback settings are shared
 * by the process, so they have to be set before the composer that reads them is built.
 */
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "FeedbackFixture.h"
#include "ImageFixtures.h"
#include "feedback/FeedbackComposerWindow.h"
#include "feedback/FeedbackControls.h"
#include "feedback/FeedbackStyle.h"
#include "feedback/FeedbackView.h"
#include "platform/Appearance.h"
#include "support/Clipped.h"
#include "support/FocusLog.h"
#include "support/KeyWalk.h"
#include "support/Spin.h"

namespace {
template <typename T = QWidget>
T* child(QWidget* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

// Asks through the accessibility interface, as a screen reader would, instead of looking at the
// widget's class. A widget with no interface or no actions simply has none.
bool hasAction(QWidget* w, const QString& action) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a && a->actionInterface() && a->actionInterface()->actionNames().contains(action);
}
bool pressable(QWidget* w) { return hasAction(w, QAccessibleActionInterface::pressAction()); }

const QByteArray& snapshot() {
  // Encoded once, on first use, and then shared by the tests. It is a real JPEG, so the view can
  // decode it and show a thumbnail.
  static const QByteArray bytes = fixtures::encoded(fixtures::picture(640, 400, 0.2), "jpeg", 80);
  return bytes;
}

// A composer on its own, as the window would host it.
struct Composer {
  explicit Composer(FeedbackIntent intent = FeedbackIntent::idea, std::optional<QByteArray> shot = snapshot(),
                    QString prefill = {})
      : view(new FeedbackView(intent, std::move(shot), std::move(prefill), [this] { ++closes; })) {
    // The narrowest width with the ideal height. Tests of the smallest size set the height lower
    // themselves.
    view->resize(FeedbackView::kMinWidth, FeedbackView::kIdealHeight);
    view->show();
  }
  ~Composer() { delete view.data(); }
  void type(const QString& text) { child<QPlainTextEdit>(view, "message")->setPlainText(text); }
  void contact(const QString& text) { child<QLineEdit>(view, "contact")->setText(text); }
  void send() { QTest::mouseClick(child(view, "send"), Qt::LeftButton); }
  // True once the send has ended, whether well or badly, and false if it is still going when the
  // patience runs out. Callers assert it, because the outcome means nothing before that.
  bool settle() {
    return spinUntil([this] { return !view->sending(); });
  }
  // Turns null if the view is deleted elsewhere, so the destructor cannot delete it a second time.
  QPointer<FeedbackView> view;
  int closes = 0;
};
}  // namespace

using ComposerTest = FeedbackFixture;

// One composer is taken through the three kinds by clicking their cards, so the test also shows
// what survives a change of kind: the address and the state of the snapshot switch.
TEST_F(ComposerTest, TheFormFollowsTheChosenKind) {
  struct Case {
    FeedbackIntent intent;
    const char* card;
    QString placeholder, contactPlaceholder, hint;
    bool reward;
  };
  const std::vector<Case> cases = {
      {FeedbackIntent::idea, "intent.idea", "What would make this better for you?",
       "Email (for a reply, and your reward)", "Add a line about your idea, then Send.", true},
      {FeedbackIntent::bug, "intent.bug", "What went wrong? What did you expect to happen instead?",
       "Email (for a reply, and your reward)", "Add a line about what went wrong, then Send.", true},
      {FeedbackIntent::praise, "intent.praise", "What's on your mind? We read every word.",
       "Email (optional, if you'd like a reply)", "Add a line, then Send.", false},
  };
  Composer c;
  c.contact("someone");
  c.type("kept");
  auto* attach = child<QCheckBox>(c.view, "attachSnapshot");
  ASSERT_TRUE(attach);
  attach->setChecked(false);
  // The hint is shown only while there is nothing to send. The message is emptied again so that
  // its wording can be read for each kind.
  c.type("");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.card);
    QTest::mouseClick(child(c.view, k.card), Qt::LeftButton);
    EXPECT_EQ(c.view->intent(), k.intent);
    // Looks at the three cards each time, since choosing one has to release the one chosen before.
    for (const char* name : {"intent.idea", "intent.bug", "intent.praise"})
      EXPECT_EQ(child<QAbstractButton>(c.view, name)->isChecked(), std::string(name) == k.card);
    EXPECT_EQ(child<QPlainTextEdit>(c.view, "message")->placeholderText(), k.placeholder);
    EXPECT_EQ(child<QLineEdit>(c.view, "contact")->placeholderText(), k.contactPlaceholder);
    EXPECT_EQ(child(c.view, "rewardLine")->isVisible(), k.reward);
    auto* hint = child<QLabel>(c.view, "hint");
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), k.hint);
    EXPECT_EQ(accessibleName(hint), "Send is unavailable. " + k.hint);
    // The contact and the switch keep their values across kinds.
    EXPECT_EQ(c.view->contact(), "someone");
    EXPECT_FALSE(attach->isChecked());
  }
  EXPECT_EQ(accessibleName(child(c.view, "intent.idea")), "Share an idea");
  EXPECT_EQ(accessibleName(child(c.view, "intent.bug")), "Report a bug");
  EXPECT_EQ(accessibleName(child(c.view, "intent.praise")), "Send feedback");
  EXPECT_TRUE(hasAction(child(c.view, "intent.bug"), QAccessibleActionInterface::toggleAction()));
  // Praise is the last case of the loop, so its card is the one still chosen here.
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(child(c.view, "intent.praise"))->state().checked);
  EXPECT_EQ(accessibleName(child(c.view, "close")), "Close");
  EXPECT_TRUE(pressable(child(c.view, "close")));
  EXPECT_EQ(accessibleName(attach), "Attach snapshot");
  // The switch shows no text of its own. The name a screen reader says has to be given separately,
  // and the line above checks it.
  EXPECT_TRUE(attach->text().isEmpty());
}

TEST_F(ComposerTest, SendNeedsWordsAndNothingElse) {
  Composer c;
  auto* send = child<QAbstractButton>(c.view, "send");
  auto* hint = child<QLabel>(c.view, "hint");
  EXPECT_FALSE(send->isEnabled());
  EXPECT_TRUE(hint->isVisible());
  // Blank characters count as text for the placeholder but not for sending. The two are judged
  // differently, and the next checks hold them apart.
  c.type("  \n\t ");
  EXPECT_FALSE(c.view->message().isEmpty());  // the placeholder is gone: the text is not empty
  EXPECT_FALSE(send->isEnabled());
  EXPECT_TRUE(hint->isVisible());
  c.type("It froze");
  // The address is not checked for its form. A wrong one must not keep somebody from sending their
  // words.
  c.contact("not an address");
  EXPECT_TRUE(send->isEnabled());
  EXPECT_FALSE(hint->isVisible());
  EXPECT_EQ(accessibleName(send), "Send");
}

TEST_F(ComposerTest, TheSnapshotRowComesWithASnapshotOnly) {
  {
    // No snapshot was taken, so there is nothing to offer and the row is not built at all.
    Composer none(FeedbackIntent::idea, std::nullopt);
    EXPECT_EQ(child(none.view, "screenshotRow"), nullptr);
  }
  {
    // Bytes that cannot be decoded still count as a snapshot: the row and its switch are there,
    // only the thumbnail is left out.
    Composer broken(FeedbackIntent::idea, QByteArray("not a picture"));
    ASSERT_NE(child(broken.view, "screenshotRow"), nullptr);
    EXPECT_EQ(child(broken.view, "thumbnail"), nullptr);
  }
  Composer good;
  ASSERT_NE(child(good.view, "thumbnail"), nullptr);
  EXPECT_EQ(child(good.view, "thumbnail")->size(), QSize(40, 40));
}

TEST_F(ComposerTest, SentWithAFailedUploadShowsTheCodeAndTheNote) {
  // The picture goes up before the report. Scripting a failure for that first step alone shows
  // that the words are still sent without it.
  service.script("POST", "/screenshot", {500, "{}", "application/json", 0, 2});
  Composer c(FeedbackIntent::bug);
  c.type("  It froze\nafter the refresh \n");
  c.contact("  ann@example.com ");
  c.send();
  // Read right after the click, before any event is handled, so the state has to change within the
  // click itself. A second click then finds Send already off.
  EXPECT_TRUE(c.view->sending());
  EXPECT_FALSE(child<QAbstractButton>(c.view, "send")->isEnabled());
  EXPECT_EQ(accessibleName(child(c.view, "send")), "Sending…");
  EXPECT_FALSE(child(c.view, "hint")->isVisible());
  // Emptied while sending: the hint stays hidden.
  c.type("");
  EXPECT_FALSE(child(c.view, "hint")->isVisible());
  ASSERT_TRUE(c.settle());

  ASSERT_TRUE(c.view->code());
  EXPECT_EQ(*c.view->code(), "TW-0001");
  const QJsonObject report = lastReport(service);
  EXPECT_EQ(report["message"], "It froze\nafter the refresh");
  EXPECT_EQ(report["contact"], "ann@example.com");
  EXPECT_EQ(report["intent"], "bug");
  // The report is sent with an empty address for the picture, and the reason for the failure goes
  // into its bundle, where those who read the report can see it.
  EXPECT_EQ(report["screenshot_url"], "");
  EXPECT_EQ(report["bundle"].toObject()["screenshot_upload"], "failed: HTTP 500");
  // The upload is tried a second time before the composer gives up on the picture.
  EXPECT_EQ(service.count("POST", "/screenshot"), 2);

  EXPECT_EQ(c.view->screenshotNote(), "Screenshot didn't upload; your words were sent.");
  EXPECT_TRUE(child(c.view, "screenshotNote")->isVisible());
  EXPECT_EQ(accessibleName(child(c.view, "screenshotNote")), "Screenshot didn't upload; your words were sent.");
  EXPECT_EQ(child<QLabel>(c.view, "thanksSubtitle")->text(), "Your report is in.");
  EXPECT_EQ(child<QLabel>(c.view, "whatHappensNext")->text(),
            "We triage every report. If this bug is confirmed, $10 or more in Quorvane Cash lands at ann@example.com.");
  EXPECT_TRUE(c.view->sealShown());
  // Remembered, trimmed, only now.
  EXPECT_EQ(platform::Defaults::standard().stringIfString("feedback.contact.email"), "ann@example.com");
  EXPECT_EQ(Feedback::assignedContactEmail, "ann@example.com");

  auto* code = child<QAbstractButton>(c.view, "code");
  EXPECT_EQ(accessibleName(code), "Copy reference code TW-0001");
  EXPECT_TRUE(pressable(code));
  // Done closes nothing by itself. It calls the callback given to the view, once, and the host
  // decides.
  QTest::mouseClick(child(c.view, "done"), Qt::LeftButton);
  EXPECT_EQ(c.closes, 1);
}

TEST_F(ComposerTest, RefusedAndFailedSendsKeepTheForm) {
  struct Case {
    const char* what;
    fbstandin::Script script;
    QString banner;
    // When true, the feedback origin is left empty. The scripted success is then out of reach, and
    // the message must not blame the connection.
    bool noAddress = false;
  };
  const std::vector<Case> cases = {
      {"refused",
       {403, R"({"refusal":"rate","message":"  Too many reports & ideas today. <b>Later</b>  "})"},
       "Too many reports & ideas today. <b>Later</b>"},
      {"failed", {500, "{}"}, "Couldn't send. Check your connection and try again."},
      {"a refusal without text", {403, R"({"refusal":"x"})"}, "Couldn't send. Check your connection and try again."},
      // The connection is not the cause: nothing was ever sent, nor could be.
      {"a build without a feedback address",
       {200, R"({"code":"TW-0009"})"},
       "This build of Tidewick was made without a feedback address, so it cannot send feedback.",
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case starts without a remembered address. One kept from an earlier case would hide
    // whether this failed send stored it.
    platform::Defaults::standard().clear();
    service.script("POST", "/report", k.script);
    Feedback::setOrigin(k.noAddress ? QUrl() : QUrl(QString::fromStdString(service.origin())));
    Composer c;
    c.type("An idea");
    c.contact("bo@example.com");
    c.send();
    ASSERT_TRUE(c.settle());
    EXPECT_FALSE(c.view->code());
    // The service's own words are used when a refusal has some, with the spaces around them
    // removed. A refusal without text gets the same message as a failed connection.
    EXPECT_EQ(c.view->errorText(), k.banner);
    auto* banner = child(c.view, "errorBanner");
    EXPECT_TRUE(banner->isVisible());
    auto* text = child<QLabel>(c.view, "errorText");
    EXPECT_EQ(text->text(), k.banner);
    // The words come from outside, so marks such as <b> must appear as typed and not be read as
    // formatting.
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    // The reward line comes first, the banner last.
    EXPECT_LT(child(c.view, "rewardLine")->y(), banner->y());
    EXPECT_EQ(c.view->message(), "An idea");
    EXPECT_EQ(c.view->contact(), "bo@example.com");
    EXPECT_TRUE(child<QAbstractButton>(c.view, "send")->isEnabled());
    // An address is remembered only after a send that went through. Here it stays in the form and
    // nowhere else.
    EXPECT_FALSE(platform::Defaults::standard().contains("feedback.contact.email"));
    EXPECT_FALSE(c.view->screenshotNote());
    // Editing does not clear the banner; the next Send does.
    c.type("An idea, better put");
    EXPECT_TRUE(banner->isVisible());
  }
}

// Send pressed from the keyboard goes off while the send runs: the focus rests where it was
// instead of passing down the Tab order (the header's Close, which a reader would say before the
// result), and lands where the result leaves the person: back on Send, or on Done once sent.
TEST_F(ComposerTest, AKeyboardSendKeepsTheFocusOffTheWayToTheResult) {
  struct Case {
    const char* what;
    std::optional<fbstandin::Script> script;  // none: the service takes it
    QString landsOn;
  };
  const std::vector<Case> cases = {
      {"failed", fbstandin::Script{500, "{}"}, "Send"},
      {"refused", fbstandin::Script{403, R"({"refusal":"rate","message":"Too many today."})"}, "Send"},
      {"sent", std::nullopt, "Done"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.script) service.script("POST", "/report", *k.script);
    Composer c(FeedbackIntent::idea, std::nullopt);
    c.view->activateWindow();
    // A widget gets the keyboard focus only in an active window, and activation takes its time.
    // Without this wait the focus checks could fail for that reason alone.
    ASSERT_TRUE(QTest::qWaitForWindowActive(c.view, kPatienceMs));
    c.type("Keys only");
    auto* send = child<QAbstractButton>(c.view, "send");
    send->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(send->hasFocus());
    // Created after Send has the focus, so the log holds only the moves that the key press causes.
    auto log = std::make_unique<FocusLog>();
    QTest::keyClick(send, Qt::Key_Space);
    ASSERT_TRUE(c.view->sending());
    ASSERT_TRUE(c.settle());
    // The focus may come back a little after the send has ended. Waiting for a logged move as well
    // as for a focused widget keeps the comparison from running too soon.
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() && !log->moves.empty(); }))
        << "the focus went nowhere";
    QStringList moves;
    for (const FocusLog::Move& m : log->moves) moves << m.name;
    // Compares the whole path and not just its end. A detour would read "Close > Send", which
    // fails although the focus ends in the right place.
    EXPECT_EQ(moves.join(" > ").toStdString(), k.landsOn.toStdString()) << "the focus went on the way to the result";
    EXPECT_EQ(accessibleName(QApplication::focusWidget()).toStdString(), k.landsOn.toStdString());
  }
}

TEST_F(ComposerTest, SwitchOffSendsNoPicture) {
  Composer c;
  child<QCheckBox>(c.view, "attachSnapshot")->setChecked(false);
  c.type("No picture");
  c.send();
  ASSERT_TRUE(c.settle());
  EXPECT_EQ(service.count("POST", "/screenshot"), 0);
  const QJsonObject report = lastReport(service);
  EXPECT_EQ(report["screenshot_url"], "");
  // The entry is missing, not empty: no upload was tried, so there is no result to report.
  EXPECT_FALSE(report["bundle"].toObject().contains("screenshot_upload"));
  EXPECT_FALSE(c.view->screenshotNote());
  EXPECT_EQ(child(c.view, "screenshotNote"), nullptr);
  EXPECT_EQ(child<QLabel>(c.view, "whatHappensNext")->text(),
            "We read every idea. Hang onto the code above; it's your reference.");

  // With the switch on, the stored picture's address travels with the report.
  Composer d;
  d.type("With picture");
  d.send();
  ASSERT_TRUE(d.settle());
  const QString url = lastReport(service)["screenshot_url"].toString();
  EXPECT_TRUE(url.startsWith(QString::fromStdString(service.origin()) + "/screenshot/")) << url.toStdString();
  // The last part of the address is the name under which the service keeps the picture, so this
  // shows that the address leads to a picture that was really stored.
  EXPECT_TRUE(service.picture(url.section('/', -1).toStdString()));
}

TEST_F(ComposerTest, ClosedWhileSendingTheSendStillFinishes) {
  service.script("POST", "/report", {0, "", "", 800});
  FeedbackComposerWindow::present(FeedbackIntent::idea, std::nullopt);
  QPointer<FeedbackComposerWindow> window = FeedbackComposerWindow::current();
  ASSERT_TRUE(window);
  FeedbackView* view = window->view();
  child<QPlainTextEdit>(view, "message")->setPlainText("Closing right away");
  child<QLineEdit>(view, "contact")->setText("cy@example.org");
  // Called directly and followed at once by close(), with no event handled in between. The send
  // has begun but cannot have finished when its window goes.
  view->submit();
  window->close();
  // Deletes the window now, and its view with it. The view pointer above must not be used from
  // here on.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  EXPECT_FALSE(FeedbackComposerWindow::isOpen());
  ASSERT_TRUE(spinUntil([&] { return service.reports().size() == 1; }));
  // The address is remembered only after the service has answered, which is after the view is
  // gone. That step must therefore not depend on the view.
  ASSERT_TRUE(spinUntil([] { return Feedback::assignedContactEmail.has_value(); }));
  EXPECT_EQ(platform::Defaults::standard().stringIfString("feedback.contact.email"), "cy@example.org");
}

// The text follows from the kind and the address alone, so it is tested without a composer. An
// address of blanks counts as none, and praise gets the same text either way because no reward
// goes with it.
TEST_F(ComposerTest, WhatHappensNext) {
  struct Case {
    FeedbackIntent intent;
    QString contact, text;
  };
  const std::vector<Case> cases = {
      {FeedbackIntent::idea, "", "We read every idea. Hang onto the code above; it's your reference."},
      {FeedbackIntent::idea, " \n", "We read every idea. Hang onto the code above; it's your reference."},
      {FeedbackIntent::idea, " dee@example.com ",
       "We read every idea. If we build it, $10 or more in Quorvane Cash lands at dee@example.com."},
      {FeedbackIntent::bug, "", "We triage every report. Hang onto the code above; it's your reference."},
      {FeedbackIntent::praise, "dee@example.com", "It goes straight to the people who build Tidewick."},
      {FeedbackIntent::praise, "", "It goes straight to the people who build Tidewick."},
  };
  for (const Case& k : cases) EXPECT_EQ(FeedbackView::whatHappensNext(k.intent, k.contact), k.text);
  // The reward texts come from the cached record when there is one.
  Feedback::Rewards r = Feedback::Rewards::builtIn();
  r.copy.confirmIdea = "Built ideas pay to";
  platform::Defaults::standard().set(Feedback::rewardsCacheKey(), r.encode());
  EXPECT_EQ(FeedbackView::whatHappensNext(FeedbackIntent::idea, "e@x.io"), "Built ideas pay to e@x.io.");
}

TEST_F(ComposerTest, ServiceCopyIsShownAsText) {
  Feedback::Rewards r = Feedback::Rewards::builtIn();
  r.copy.sheetLine = "<b>Bold</b> & <a href='https://evil.example'>click</a>";
  // Has to be stored before the composer is made, since the label's text is read back right after
  // that.
  platform::Defaults::standard().set(Feedback::rewardsCacheKey(), r.encode());
  Composer c;
  auto* sheet = child<QLabel>(c.view, "sheetLine");
  EXPECT_EQ(sheet->text(), r.copy.sheetLine);
  EXPECT_EQ(sheet->textFormat(), Qt::PlainText);
  EXPECT_FALSE(sheet->openExternalLinks());
  // No credit page configured: no link.
  EXPECT_EQ(child(c.view, "howItWorks"), nullptr);
  // The composer above was built without the link, so a second one is made to see it appear.
  Feedback::setCreditURL(QUrl("https://quorvane.example/cash"));
  Composer d;
  EXPECT_NE(child(d.view, "howItWorks"), nullptr);
  EXPECT_TRUE(pressable(child(d.view, "howItWorks")));
  // This setting belongs to the process and not to the composer. It is emptied again so that a
  // later test starts without a credit page.
  Feedback::setCreditURL(QUrl());
}

// The reference code's button shows the focus ring while it has the focus, as the composer's other
// buttons do: Tab reaches it after a send, and nothing showed where the focus was.
TEST(ComposerControls, TheReferenceCodeButtonShowsTheFocusRing) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* code = new FeedbackControls::CodeButton(QStringLiteral("TW-0001"));
  auto* other = new QPushButton(QStringLiteral("Other"));
  // The layout hands both buttons to the window, which deletes them. That is why they are created
  // with new and not deleted here.
  layout->addWidget(code);
  layout->addWidget(other);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kPatienceMs));
  // The focus is put elsewhere first. The code button could otherwise have it from the start, and
  // the two pictures would be the same.
  other->setFocus();
  QApplication::processEvents();
  const QImage idle = code->grab().toImage();
  code->setFocus();
  QApplication::processEvents();
  ASSERT_TRUE(code->hasFocus());
  EXPECT_NE(code->grab().toImage(), idle) << "no ring while the code button has the focus";
}

// The Email field's card shows the focus ring while the field has the focus, as the Message
// card does: only the caret showed it. Only the card's edge is compared, where the caret never is.
TEST_F(ComposerTest, TheEmailFieldsCardShowsTheFocusRing) {
  Composer c;
  c.view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(c.view, kPatienceMs));
  auto* contact = child<QLineEdit>(c.view, "contact");
  QWidget* card = contact->parentWidget();
  // The top three rows of pixels, over the full width of the card. The text and its blinking caret
  // lie lower, so a difference here comes from the card itself.
  auto edge = [card] { return card->grab().toImage().copy(0, 0, card->width(), 3); };
  // Gives the focus to the other field, so that the first picture shows the Email card at rest.
  child<QPlainTextEdit>(c.view, "message")->setFocus();
  QApplication::processEvents();
  const QImage idle = edge();
  contact->setFocus();
  QApplication::processEvents();
  ASSERT_TRUE(contact->hasFocus());
  EXPECT_NE(edge(), idle) << "no ring while the Email field has the focus";
}

TEST_F(ComposerTest, CopyingTheCode) {
  Composer c;
  c.type("Copy me");
  c.send();
  ASSERT_TRUE(c.settle());
  ASSERT_TRUE(c.view->code());
  auto* code = child<FeedbackControls::CodeButton>(c.view, "code");
  EXPECT_EQ(Feedback::timeouts().copiedMarkMs, 1800);
  // Started before the click, so the measured time can only be longer than the mark's own and the
  // lower limit below holds.
  QElapsedTimer t;
  t.start();
  QTest::mouseClick(code, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), *c.view->code());
  EXPECT_TRUE(c.view->copiedCode());
  EXPECT_TRUE(code->copied());
  // The second click comes while the first mark is on (no event ran in between), and its mark
  // would last far past the patience: the mark going at all shows that the first click's own
  // timer ended it, neither restarted nor pushed back by the second.
  Feedback::timeouts().copiedMarkMs = 10 * kPatienceMs;
  QTest::mouseClick(code, Qt::LeftButton);
  EXPECT_TRUE(c.view->copiedCode());
  ASSERT_TRUE(spinUntil([&] { return !c.view->copiedCode(); }));
  // The mark lasts 1800 ms. The limit is 50 lower because timers of the usual kind may fire
  // slightly early.
  EXPECT_GE(t.elapsed(), 1750) << "never early";
  EXPECT_FALSE(code->copied());
}

// The narrowest and lowest size the view allows, with a failed send on top, since the error banner
// then needs room in a form that has little.
TEST_F(ComposerTest, UsableAtItsSmallestSize) {
  service.script("POST", "/report", {500, "{}"});
  Composer c(FeedbackIntent::bug);
  c.view->resize(FeedbackView::kMinWidth, FeedbackView::kMinHeight);
  QApplication::processEvents();
  // True only if the whole widget lies inside the view. Its position is mapped first, because
  // geometry is relative to the direct parent and the cards may be nested deeper.
  auto inView = [&](const char* name) {
    QWidget* w = child(c.view, name);
    return c.view->rect().contains(QRect(w->mapTo(c.view.data(), QPoint(0, 0)), w->size()));
  };
  for (const char* name : {"intent.idea", "intent.praise"}) EXPECT_TRUE(inView(name)) << name;
  c.type("Something long enough to send");
  c.send();
  ASSERT_TRUE(c.settle());
  QApplication::processEvents();
  // The banner then takes the scrolling part; the controls around it stay.
  for (const char* name : {"send", "close"}) EXPECT_TRUE(inView(name)) << name;
  // Everything in the scrolling part can be brought into view; the banner comes into view by
  // itself.
  auto* scroll = child<QScrollArea>(c.view, "scroll");
  QWidget* banner = child(c.view, "errorBanner");
  // Taken before the test scrolls anything, so it shows where the composer itself has put the
  // banner.
  const QRect shown(banner->mapTo(scroll->viewport(), QPoint(0, 0)), banner->size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(shown)) << "the banner is below the fold";
  scroll->ensureWidgetVisible(banner);
  QApplication::processEvents();
  const QRect inViewport(banner->mapTo(scroll->viewport(), QPoint(0, 0)), banner->size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport));
}

// After a failed send at the composer's smallest size, in both appearances: the banner is in
// view, nothing is cut, a service text without break points wraps inside the window instead
// of widening the form, between the cards the window's own ground shows, and the snapshot
// switch wears the accent.
TEST_F(ComposerTest, AFailedSendAtTheSmallestSizeCutsNothing) {
  struct Case {
    const char* what;
    fbstandin::Script script;
  };
  // More than 200 characters with no space among them, so wrapping at words alone cannot break it.
  // Both runs consist of characters that need no escaping in the JSON built below.
  const QString url = "https://quorvane.example/status/" + QString(160, u'x') + "?since=" + QString(40, u'9');
  const std::vector<Case> cases = {
      {"failed", {500, "{}"}},
      {"a run of one letter", {403, R"({"refusal":"x","message":")" + std::string(300, 'W') + R"("})"}},
      {"a long address", {403, R"({"refusal":"x","message":"See )" + url.toStdString() + R"("})"}},
  };
  // Puts the appearance back when the test ends, also when an ASSERT leaves it early. The override
  // is shared, and later tests would otherwise run in the dark one.
  struct Unpin {
    ~Unpin() { platform::Appearance::shared().setOverride(std::nullopt); }
  } unpin;
  for (const bool dark : {false, true})
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (dark ? " dark" : " light"));
      // Set before the composer is built, so that it takes its colours from this appearance from
      // the start.
      platform::Appearance::shared().setOverride(dark);
      service.script("POST", "/report", k.script);
      Composer c(FeedbackIntent::bug);
      c.view->resize(FeedbackView::kMinWidth, FeedbackView::kMinHeight);
      c.type("Something long enough to send");
      c.send();
      ASSERT_TRUE(c.settle());
      QApplication::processEvents();
      ASSERT_TRUE(c.view->errorText());
      // A top-level widget grows when its layout needs more room than it has. An unchanged size
      // shows that the long text was wrapped instead.
      EXPECT_EQ(c.view->size(), QSize(FeedbackView::kMinWidth, FeedbackView::kMinHeight));
      auto* scroll = child<QScrollArea>(c.view, "scroll");
      QWidget* banner = child(c.view, "errorBanner");
      const QRect shown(banner->mapTo(scroll->viewport(), QPoint(0, 0)), banner->size());
      EXPECT_TRUE(scroll->viewport()->rect().contains(shown)) << "the banner is below the fold";
      const QStringList problems = clipping::clipped(c.view);
      EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
      // The gap above the message card, inside the scrolling part.
      scroll->verticalScrollBar()->setValue(0);
      QApplication::processEvents();
      QWidget* card = child(c.view, "message")->parentWidget();
      // Half way along the card and 7 above its upper edge, given in the view's coordinates
      // because the picture is taken of the whole view.
      const QPoint gap = card->mapTo(c.view.data(), QPoint(card->width() / 2, -7));
      const QImage image = c.view->grab().toImage();
      EXPECT_EQ(image.pixelColor(gap), FeedbackStyle::colors().windowBackground);
      // The snapshot switch is tinted with the accent, whatever the desktop's palette.
      auto* attach = child<QCheckBox>(c.view, "attachSnapshot");
      EXPECT_EQ(attach->palette().color(QPalette::Text), Feedback::accent());
      EXPECT_EQ(attach->palette().color(QPalette::Highlight), Feedback::accent());
    }
}

// The composer as a person opens it, for the keyboard's tests, closed again at the end of one.
struct OpenComposer {
  explicit OpenComposer(std::optional<QByteArray> shot, FeedbackIntent intent = FeedbackIntent::idea) {
    // If a composer were still open, present() would bring that one forward and ignore both
    // arguments. Closing it in the destructor is what gives the next test the kind and picture it
    // asks for.
    FeedbackComposerWindow::present(intent, std::move(shot));
    window = FeedbackComposerWindow::current();
  }
  ~OpenComposer() {
    // The test may have closed the window itself, in which case the pointer may be null by now.
    if (window) window->close();
    keywalk::settle();
  }
  // A copy would close the same window when it goes, while the other was still using it.
  OpenComposer(const OpenComposer&) = delete;
  OpenComposer& operator=(const OpenComposer&) = delete;
  QPointer<FeedbackComposerWindow> window;
};

TEST_F(ComposerTest, TheKeyboardAloneWritesAndSends) {
  const OpenComposer open(snapshot());
  const QPointer<FeedbackComposerWindow>& w = open.window;
  ASSERT_TRUE(w);
  ASSERT_TRUE(keywalk::activate(w));
  auto* message = child<QPlainTextEdit>(w, "message");
  // Checked before any key is sent. With the focus on Close, the first Space typed would press it.
  ASSERT_EQ(QApplication::focusWidget(), message) << "typing starts in the message, not on the close control";
  // Starts with a Space on purpose, as that is the character that would press a button if one had
  // the focus.
  QTest::keyClicks(message, " It froze after a refresh");
  keywalk::settle();
  ASSERT_TRUE(w && w->isVisible()) << "a typed Space never closes the composer";
  EXPECT_EQ(message->toPlainText(), " It froze after a refresh");

  // Walks the window by Tab and collects what a screen reader would call each stop. The check is
  // for presence and not for order, so other stops may lie between.
  const QStringList seen = keywalk::names(keywalk::walk(w));
  for (const char* want : {"Message", "Email", "Attach snapshot", "Send", "Close"})
    EXPECT_TRUE(seen.contains(want)) << want << " in " << seen.join(" | ").toStdString();
  ASSERT_TRUE(keywalk::tabTo(w, "Send"));
  keywalk::press();
  EXPECT_TRUE(spinUntil([&] { return service.count("POST", "/report") == 1; })) << "sent from the keyboard";
  // Waits for the send to end, so that the composer is not closed in the middle of it. The pointer
  // is checked first in case the window has gone.
  EXPECT_TRUE(spinUntil([&] { return w && !w->view()->sending(); }));
}

// One rule for every button of the composer: Return presses the focused one as Space does. The
// kinds of feedback are one choice of three, radio buttons in a named group. A send that fails
// gives the focus back to Send. (That the failure is heard, the desktop suite checks.)
TEST_F(ComposerTest, ReturnPressesTheKindIsAChoiceAndAFailedSendGivesBackTheFocus) {
  // The send is made to fail because only then does Send come back, and only then can it take the
  // focus again.
  service.script("POST", "/report", {500, "{}"});
  const OpenComposer open(std::nullopt);
  const QPointer<FeedbackComposerWindow>& w = open.window;
  ASSERT_TRUE(w);
  ASSERT_TRUE(keywalk::activate(w));
  FeedbackView* view = w->view();

  for (const char* name : {"intent.idea", "intent.bug", "intent.praise"}) {
    SCOPED_TRACE(name);
    QAccessibleInterface* card = QAccessible::queryAccessibleInterface(child(view, name));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->role(), QAccessible::RadioButton);
    // The direct parent in the accessibility tree. Being inside a named group is what lets a
    // reader announce the three cards as one choice.
    QAccessibleInterface* group = card->parent();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_FALSE(group->text(QAccessible::Name).isEmpty()) << "the group of kinds has no name";
  }
  // Tab stops at the chosen kind, as at a group of radio buttons; an arrow goes on to the next.
  ASSERT_TRUE(keywalk::tabTo(w, "Share an idea"));
  keywalk::press(Qt::Key_Right);
  ASSERT_EQ(keywalk::nameOf(QApplication::focusWidget()), "Report a bug");
  // The arrow has already chosen this kind. Return on it must leave it chosen, and must neither
  // switch it off nor send the form.
  keywalk::press(Qt::Key_Return);
  EXPECT_EQ(view->intent(), FeedbackIntent::bug);

  view->focusMessage();
  QTest::keyClicks(QApplication::focusWidget(), "It froze after a refresh");
  ASSERT_TRUE(keywalk::tabTo(w, "Send"));
  keywalk::press(Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return service.count("POST", "/report") == 1; })) << "Return did not press Send";
  ASSERT_TRUE(spinUntil([&] { return w && !view->sending(); }));
  // Lets the pending events run, as the focus may return to Send only after the view has stopped
  // sending.
  keywalk::settle();
  EXPECT_EQ(keywalk::nameOf(QApplication::focusWidget()), "Send") << "the focus went elsewhere";

  ASSERT_TRUE(keywalk::tabTo(w, "Close"));
  keywalk::press(Qt::Key_Return);
  // Either state counts as closed, since the window may be hidden first and deleted a little
  // later.
  EXPECT_TRUE(spinUntil([&] { return !w || !w->isVisible(); })) << "Return did not press Close";
}

// The kinds are one group of radio buttons to the keyboard: Tab and Shift+Tab come into it on the
// chosen kind, whichever side they come from, and an arrow chooses the kind it moves to, also from
// a kind a screen reader put the focus on without choosing it.
TEST_F(ComposerTest, TabComesIntoTheKindsOnTheChosenOneAndArrowsChoose) {
  struct Case {
    const char* what;
    FeedbackIntent chosen;
    // May be a kind other than the chosen one. In the Down case the focus is on the bug card while
    // the idea is chosen, and the arrow counts from the focus: it lands on praise, not on bug.
    const char* from;  // the control that has the focus first
    std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
    QString lands;
    FeedbackIntent after;
  };
  // Qt reports Shift+Tab as a key of its own, Key_Backtab, with the Shift modifier still set.
  // Key_Tab with Shift would not be what a keyboard delivers.
  const auto backtab = std::pair{Qt::Key_Backtab, Qt::KeyboardModifiers(Qt::ShiftModifier)};
  const auto tab = std::pair{Qt::Key_Tab, Qt::KeyboardModifiers()};
  auto key = [](Qt::Key k) { return std::pair{k, Qt::KeyboardModifiers()}; };
  const std::vector<Case> cases{
      {"Shift+Tab from the message, the first kind chosen",
       FeedbackIntent::idea,
       "message",
       {backtab},
       "Share an idea",
       FeedbackIntent::idea},
      {"Shift+Tab from the message, the middle kind chosen",
       FeedbackIntent::bug,
       "message",
       {backtab},
       "Report a bug",
       FeedbackIntent::bug},
      {"Tab from the close control, the last kind chosen",
       FeedbackIntent::praise,
       "close",
       {tab},
       "Send feedback",
       FeedbackIntent::praise},
      {"Right chooses the next kind",
       FeedbackIntent::idea,
       "intent.idea",
       {key(Qt::Key_Right)},
       "Report a bug",
       FeedbackIntent::bug},
      {"Left from the first kind chooses the last",
       FeedbackIntent::idea,
       "intent.idea",
       {key(Qt::Key_Left)},
       "Send feedback",
       FeedbackIntent::praise},
      {"Down from a kind focused but not chosen chooses the next",
       FeedbackIntent::idea,
       "intent.bug",
       {key(Qt::Key_Down)},
       "Send feedback",
       FeedbackIntent::praise},
      {"an arrow, then out and back by Shift+Tab",
       FeedbackIntent::idea,
       "intent.idea",
       {key(Qt::Key_Right), tab, backtab},
       "Report a bug",
       FeedbackIntent::bug},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new composer for each case, closed at the end of the pass, so that the chosen kind really
    // is the one the case names.
    const OpenComposer open(std::nullopt, k.chosen);
    const QPointer<FeedbackComposerWindow>& w = open.window;
    ASSERT_TRUE(w);
    ASSERT_TRUE(keywalk::activate(w));
    QWidget* from = child(w->view(), k.from);
    ASSERT_TRUE(from) << k.from;
    // Moves the focus without a key or a click, as assistive technology does. The chosen kind has
    // to stay as it was.
    from->setFocus(Qt::OtherFocusReason);
    keywalk::settle();
    for (const auto& [code, modifiers] : k.keys) {
      // Sent to whatever has the focus at that moment, because the key before may have moved it.
      // Right, Tab, Shift+Tab goes from the idea to the bug card, out of the group, and back to
      // the bug card.
      QTest::keyClick(QApplication::focusWidget(), code, modifiers);
      keywalk::settle();
    }
    EXPECT_EQ(keywalk::nameOf(QApplication::focusWidget()).toStdString(), k.lands.toStdString());
    // Compared as text, so that a failure prints the names of the kinds and not bare values.
    EXPECT_EQ(FeedbackIntents::rawValue(w->view()->intent()).toStdString(),
              FeedbackIntents::rawValue(k.after).toStdString());
  }
}
