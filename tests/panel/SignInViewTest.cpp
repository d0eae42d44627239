#include <gtest/gtest.h>

#include <QLineEdit>
#include <QtTest/QTest>

#include "ViewKit.h"
#include "core/AppModel.h"
#include "core/ModelServices.h"
#include "model/ModelHarness.h"
#include "panel/SignInView.h"
#include "platform/ScopedOverride.h"
#include "support/NoBrowser.h"
#include "ui/Controls.h"

namespace {
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs scripts/with-desktop";
    h = std::make_unique<ModelHarness>();
    m = h->makeModel();
  }
  void TearDown() override {
    view.reset();
    h.reset();
  }
  void open() {
    view = std::make_unique<SignInView>(*m);
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(700, 700);
    view->show();
    settle();
  }
  std::unique_ptr<ModelHarness> h;
  AppModel* m = nullptr;
  std::unique_ptr<SignInView> view;
  QList<QUrl> pages;
  bool browserOpens = true;
  platform::ScopedOverride<std::function<bool(const QUrl&)>> browser{ModelServices::pageOpenerHook(),
                                                                     [this](const QUrl& u) {
                                                                       pages << u;
                                                                       return browserOpens;
                                                                     }};
};
}  // namespace

TEST_F(SignIn, BothOrders) {
  // The service answers which methods exist; with the Quorvane path the code hides behind
  // "Other ways".
  h->service.script("GET", "/api/v1/auth/methods", reply(200, R"({"quorvane":false})"));
  open();
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  auto* device = child<Pill>(view.get(), "deviceSignIn");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->title(), "Sign in with your browser");
  EXPECT_TRUE(device->filled());
  EXPECT_FALSE(child(view.get(), "continue"));
  EXPECT_TRUE(child(view.get(), "pasteToken"));

  h->service.clearScripts();
  QCoro::waitFor(m->checkSignInMethods());
  settle();
  EXPECT_TRUE(child(view.get(), "continue"));
  EXPECT_FALSE(child(view.get(), "deviceSignIn")) << "hidden behind Other ways";
  child<QuietButton>(view.get(), "openOtherWays")->click();
  settle();
  device = child<Pill>(view.get(), "deviceSignIn");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->title(), "Sign in with a code");
  EXPECT_FALSE(device->filled());
  // The browser path in progress replaces its button with the hint and Cancel.
  child<Pill>(view.get(), "continue")->click();
  settle();
  EXPECT_FALSE(child(view.get(), "continue"));
  EXPECT_TRUE(texts(view.get()).contains("Finish signing in with Quorvane in your browser"));
  m->cancelSignIn();
  settle();
  EXPECT_TRUE(child(view.get(), "continue"));
}

TEST_F(SignIn, ADeviceCodeShownThenCancelled) {
  QCoro::waitFor(m->checkSignInMethods());
  open();
  EXPECT_FALSE(child(view.get(), "otherWays"));
  m->startDeviceSignIn();
  ASSERT_TRUE(spinUntil([&] { return m->signIn().kind == AppModel::SignIn::Kind::waiting; }));
  settle();
  // Under way, the other ways stay open though the user never opened them.
  EXPECT_TRUE(child(view.get(), "otherWays"));
  auto* code = child<Text>(view.get(), "userCode");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->text(), m->signIn().code);
  EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse) << "the code can be selected and copied";
  EXPECT_TRUE(texts(view.get()).contains("Approve this computer on " + m->host()));
  ASSERT_EQ(pages.size(), 1);
  child<Pill>(view.get(), "openAgain")->click();
  EXPECT_EQ(pages.size(), 2);
  m->cancelSignIn();
  settle();
  EXPECT_FALSE(child(view.get(), "otherWays")) << "collapsed again: the user had not opened them";
  EXPECT_FALSE(child(view.get(), "userCode"));
  ModelHarness::settle(*m);
}

// The code's page where no browser takes it, at once or by failing once asked: the sentence
// beside the code and its buttons, which a reader also hears as the code's description, gives
// the address to type instead of saying the page opened, and it still does after "Open the page
// again" fails the same way.
TEST_F(SignIn, ACodePageThatDidNotOpenGivesTheAddressToType) {
  QCoro::waitFor(m->checkSignInMethods());
  // The workspace itself opens the page, as for a person.
  const platform::ScopedOverride<std::function<bool(const QUrl&)>> real{ModelServices::pageOpenerHook(), {}};
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(NoBrowser::name(failing));
    const NoBrowser session(failing);
    open();
    m->startDeviceSignIn();
    ASSERT_TRUE(spinUntil([&] { return m->signIn().kind == AppModel::SignIn::Kind::waiting; }));
    const QString sentence = "The page did not open. In a browser, go to " + m->signIn().url.toDisplayString() +
                             ", check that it shows this code, then press Approve.";
    auto says = [&] {
      settle();
      const auto* line = child<Text>(view.get(), "pageCheck");
      const auto* code = child<Text>(view.get(), "userCode");
      return line && code && line->text() == sentence && code->accessibleDescription() == sentence;
    };
    EXPECT_TRUE(spinUntil(says)) << texts(view.get()).join(" | ").toStdString();
    auto* again = child<Pill>(view.get(), "openAgain");
    ASSERT_TRUE(again);
    again->click();
    // A failing browser is asked again and fails again; with none nothing is asked.
    EXPECT_TRUE(spinUntil([&] { return says() && session.asked().size() == (failing ? 2 : 0); }))
        << texts(view.get()).join(" | ").toStdString();
    m->cancelSignIn();
    ModelHarness::settle(*m);
    view.reset();
  }
}

TEST_F(SignIn, PastedTokenIsMaskedCheckedOnceAndKeptWhenRejected) {
  h->service.script("GET", "/api/v1/auth/methods", reply(200, R"({"quorvane":false})"));
  open();
  child<QuietButton>(view.get(), "pasteToken")->click();
  settle();
  QLineEdit* field = view->tokenField();
  ASSERT_TRUE(field->isVisibleTo(view.get()));
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field->placeholderText(), "tw_...");
  EXPECT_EQ(field->contextMenuPolicy(), Qt::NoContextMenu);

  h->service.clearRequests();
  h->service.setDelay(150);
  field->setText("tw_not_the_right_one");
  QTest::keyClick(field, Qt::Key_Return);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(view->checking());
  EXPECT_EQ(child<Pill>(view.get(), "connect")->title(), "Checking");
  ASSERT_TRUE(ModelHarness::settle(*m));
  h->service.setDelay(0);
  settle();
  EXPECT_EQ(h->service.count("GET", "/api/v1/me"), 1) << "Return twice checks once";
  EXPECT_FALSE(m->signedIn());
  EXPECT_EQ(field->text(), "tw_not_the_right_one") << "a rejected token stays";
  ASSERT_TRUE(view->tokenNote());
  EXPECT_EQ(child<Text>(view.get(), "tokenNote")->text(), *view->tokenNote());

  // A rebuild of the flow around the box keeps what was typed.
  m->startDeviceSignIn();
  m->cancelSignIn();
  settle();
  EXPECT_EQ(view->tokenField()->text(), "tw_not_the_right_one");

  field->setText(QString::fromStdString(h->service.token()));
  child<Pill>(view.get(), "connect")->click();
  ASSERT_TRUE(ModelHarness::settle(*m));
  EXPECT_TRUE(m->signedIn());
}

// Each failure belongs to the attempt that made it: a new attempt, by another way, takes the old
// red sentence away.
TEST_F(SignIn, ANewAttemptClearsTheLastOnesFailure) {
  QCoro::waitFor(m->checkSignInMethods());
  ASSERT_TRUE(m->quorvaneReady());
  open();
  browserOpens = false;
  child<Pill>(view.get(), "continue")->click();
  ASSERT_TRUE(spinUntil([&] { return m->signIn().kind == AppModel::SignIn::Kind::failed; }));
  settle();
  const QString failure = m->signIn().message;
  ASSERT_TRUE(texts(view.get()).contains(failure));

  child<QuietButton>(view.get(), "openOtherWays")->click();
  settle();
  child<QuietButton>(view.get(), "pasteToken")->click();
  settle();
  view->tokenField()->setText("tw_not_the_right_one");
  child<Pill>(view.get(), "connect")->click();
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  ASSERT_TRUE(view->tokenNote());
  const QString note = *view->tokenNote();
  EXPECT_TRUE(texts(view.get()).contains(note));
  EXPECT_FALSE(texts(view.get()).contains(failure)) << "the failed Continue still shows beside the token's answer";

  // And the other way round: Continue again takes the token's answer away, the token stays.
  browserOpens = true;
  child<Pill>(view.get(), "continue")->click();
  settle();
  EXPECT_FALSE(view->tokenNote());
  EXPECT_FALSE(texts(view.get()).contains(note));
  EXPECT_EQ(view->tokenField()->text(), "tw_not_the_right_one");
  m->cancelSignIn();
  ASSERT_TRUE(ModelHarness::settle(*m));
}

TEST_F(SignIn, ACheckOutlivesItsView) {
  h->service.script("GET", "/api/v1/auth/methods", reply(200, R"({"quorvane":false})"));
  open();
  child<QuietButton>(view.get(), "pasteToken")->click();
  settle();
  h->service.setDelay(200);
  view->tokenField()->setText(QString::fromStdString(h->service.token()));
  view->connectToken();
  view.reset();
  ASSERT_TRUE(ModelHarness::settle(*m));
  h->service.setDelay(0);
  EXPECT_TRUE(m->signedIn()) << "the model's sign-in runs on";
}
