// Codes from e-mail, end to end: the Settings page's buttons pressed as a screen reader would,
// the model's connect with the test as the browser and the callback forwarded as a later launch
// hands it over, the application's mail connector against the mail stand-in, and a code
// reaching a browser on the model's own code socket.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QJsonDocument>

#include "ModelHarness.h"
#include "app/AppLaunch.h"
#include "codes/CodeBridge.h"
#include "codes_texts/BridgeClient.h"
#include "mail/Harness.h"
#include "mail/MailConnection.h"
#include "panel/SettingsView.h"
#include "panel/ViewKit.h"
#include "platform/Paths.h"
#include "platform/ScopedOverride.h"
#include "platform/Settings.h"
#include "system/TouchDensity.h"
#include "ui/Controls.h"

namespace {
const QString kBox = "you@example.com";

mailstandin::Script json(int status, const QJsonObject& body, std::map<std::string, std::string> headers = {}) {
  mailstandin::Script s;
  s.status = status;
  s.body = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
  s.headers = std::move(headers);
  return s;
}

class Mail : public ::testing::Test {
 protected:
  // The order matters: the harness constructor clears the profile's stores, so the origins and the
  // mailbox must be written after it and before the model and connector are made.
  void SetUp() override {
    // A skip here leaves h, m and view null and the test body does not run, but GoogleTest still
    // calls TearDown, which has to cope with that.
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs scripts/with-desktop";
    h = std::make_unique<ModelHarness>();
    ASSERT_TRUE(service.start());
    service.setStructured(true);
    // The profile points the application's connector at the stand-in, as scripts/run does.
    auto& d = Profile::defaults();
    d.set(Settings::mailAccountOrigin.key(), QString::fromStdString(service.origin()));
    d.set(Settings::mailGatewayOrigin.key(), QString::fromStdString(service.origin()));
    d.set(Settings::mailBoxes.key(), QVariantList{kBox});
    // The model's bridge admits this test's client.
    m = h->makeModel(std::make_unique<codes::CodeBridge>(platform::Paths::codeSocketPath(), admitEveryPeer()));
    auto connection = MailConnection::forBridge(*m->codes().codeBridge());
    // Stands in for opening the desktop browser. Returning false plays a browser that could not
    // open, and such a page is not recorded, so browse() only finds pages that did open.
    connection->mailSignIn().setOpener([this](const QUrl& u) {
      if (!browserOpens) return false;
      pages << u;
      return true;
    });
    m->codes().setMail(std::move(connection));
    m->startCodes();
    view = std::make_unique<SettingsView>(*m, TouchDensity::shared());
    // The view gets laid out and counts as shown without a window appearing, which the visibility
    // checks in sectionLines() depend on.
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(1000, 1500);
    view->show();
    settle();
  }
  void TearDown() override {
    view.reset();
    // m is null after a skipped SetUp and in the test that destroys the model itself.
    if (m) m->codes().stopCodes();
    h.reset();
    service.stop();
  }

  // The browser: the callback the newest sign-in page sends it to.
  std::string browse() {
    // Compares against the count of pages already followed, so a page opened before this call is
    // still picked up. With followed at 1 and a second page recorded, the wait ends at once and
    // followed becomes 2. A timeout gives an empty string, which callers assert against.
    const qsizetype seen = followed;
    if (!spinUntil([&] { return pages.size() > seen; })) return {};
    followed = pages.size();
    return mailtest::follow(pages.last()).value_or("");
  }
  // As a later launch of the application hands it over.
  static void forward(const std::string& callback) { AppLaunch::open({"tidewick", QString::fromStdString(callback)}); }

  QStringList sectionLines() const {
    QStringList out;
    for (QLabel* l : view->findChildren<QLabel*>("emailLine"))
      if (l->isVisibleTo(view.get())) out << l->text();
    return out;
  }
  // Presses a button of the section as a screen reader does, once it is on screen: a rebuilt
  // section's widgets are shown by a queued event, so a state change just seen may not be drawn yet.
  void press(const QString& name) {
    Pill* pill = nullptr;
    spinUntil([&] { return (pill = child<Pill>(view.get(), name)) != nullptr; });
    // A fatal assertion in a void helper only leaves the helper; the calling test carries on and
    // fails at its own next check.
    ASSERT_TRUE(pill) << name.toStdString() << " in " << texts(view.get()).join(" | ").toStdString();
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(pill);
    ASSERT_TRUE(i && i->actionInterface());
    EXPECT_EQ(i->role(), QAccessible::Button);
    EXPECT_EQ(i->text(QAccessible::Name), pill->title());
    i->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
  }
  // The ready kind alone is not enough: lastCheck must be set too, so that counts taken afterwards
  // already include the first search.
  bool ready() const { return m->mailState().kind == MailState::Kind::ready && m->mailState().lastCheck; }

  // Connect email, through the page and the browser, to the first finished check.
  void connectFully() {
    press("connectEmail");
    const std::string callback = browse();
    ASSERT_FALSE(callback.empty());
    forward(callback);
    ASSERT_TRUE(spinUntil([&] { return ready(); })) << m->mailState().describe().toStdString();
    settle();
  }

  std::unique_ptr<ModelHarness> h;
  mailstandin::MailStandIn service;
  // Owned by the harness's list of models, so it dangles once h is reset.
  AppModel* m = nullptr;
  std::unique_ptr<SettingsView> view;
  QList<QUrl> pages;
  // How many entries of pages browse() has already consumed.
  qsizetype followed = 0;
  bool browserOpens = true;
};
}  // namespace

TEST_F(Mail, ConnectDeliversACodeAndDisconnectForgets) {
  BridgeClient browser(platform::Paths::codeSocketPath());
  ASSERT_TRUE(browser.connected());
  ASSERT_TRUE(browser.nextOf("hello"));
  // The model learns of the client through its event loop, so the pace can only be read after this
  // wait.
  ASSERT_TRUE(spinUntil([&] { return m->ostrelConnected(); }));
  EXPECT_TRUE(m->codes().mail()->fast()) << "a connected browser sets the mail watcher's pace";
  // The message is waiting before the sign-in, so the first check after it has a code to deliver.
  service.addMail(kBox.toStdString(), mailtest::codeMail("m1", "482913"));

  press("connectEmail");
  EXPECT_EQ(m->mailState(), MailState::connecting());
  EXPECT_TRUE(m->codes().connectInFlight());
  EXPECT_EQ(m->codes().connectAttempt(), 1u);
  EXPECT_EQ(sectionLines(), QStringList{"Waiting for the Quorvane sign-in to finish."});
  EXPECT_TRUE(child<Pill>(view.get(), "cancelConnectEmail"));
  // Called on the model directly, because the section now offers the cancel button instead of the
  // connect one.
  m->connectEmail();
  EXPECT_EQ(m->codes().connectAttempt(), 1u) << "a second press while a sign-in runs is ignored";

  const std::string callback = browse();
  ASSERT_FALSE(callback.empty());
  EXPECT_EQ(pages.size(), 1) << "one sign-in page";
  // Only the exact scheme and host reach the waiting connect.
  QString other = QString::fromStdString(callback);
  forward(other.replace("mail-oauth", "auth").toStdString());
  // Swaps the eight letters of the scheme for capitals and leaves the rest of the callback
  // unchanged, so letter case is the only difference.
  forward("TIDEWICK" + callback.substr(std::string("tidewick").size()));
  // The condition is never true, so this just runs the event loop for 200 ms, giving a wrongly
  // accepted callback time to reach the token call.
  spinUntil([] { return false; }, 200);
  EXPECT_EQ(m->mailState(), MailState::connecting());
  EXPECT_EQ(service.count("token"), 0);

  forward(callback);
  ASSERT_TRUE(spinUntil([&] { return ready(); })) << m->mailState().describe().toStdString();
  EXPECT_FALSE(m->codes().connectInFlight());
  EXPECT_EQ(service.count("register"), 1);
  EXPECT_EQ(service.count("token"), 1);
  const auto line = browser.nextOf("code");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["code"].toString(), "482913");
  EXPECT_EQ((*line)["source"].toString(), "email");
  EXPECT_FALSE(browser.nextOf("code", {}, 500)) << "one line";

  settle();
  ASSERT_EQ(sectionLines().size(), 2);
  EXPECT_EQ(sectionLines()[0], "Ready. New email is checked every 15 seconds while Ostrel Browser is open.");
  EXPECT_TRUE(sectionLines()[1].startsWith("Last checked "));
  EXPECT_TRUE(texts(view.get()).join('\n').contains("arrives by email at " + kBox + ", such as"));

  press("disconnectEmail");
  EXPECT_EQ(m->mailState(), MailState::notConnected());
  EXPECT_TRUE(child<Pill>(view.get(), "connectEmail"));
  // Nothing is read for the forgotten account.
  const int searches = service.count("mail_search");
  service.addMail(kBox.toStdString(), mailtest::codeMail("m2", "661204"));
  m->codes().checkEmailAgain();
  spinUntil([] { return false; }, 500);
  EXPECT_EQ(service.count("mail_search"), searches);
  EXPECT_EQ(m->mailState(), MailState::notConnected());
  EXPECT_FALSE(browser.nextOf("code", {}, 200));
}

TEST_F(Mail, TheIntervalLineFollowsTheBrowser) {
  auto browser = std::make_unique<BridgeClient>(platform::Paths::codeSocketPath());
  ASSERT_TRUE(browser->nextOf("hello"));
  ASSERT_TRUE(spinUntil([&] { return m->ostrelConnected(); }));
  connectFully();
  EXPECT_EQ(sectionLines().value(0), "Ready. New email is checked every 15 seconds while Ostrel Browser is open.");
  const int searches = service.count("mail_search");
  browser.reset();
  ASSERT_TRUE(spinUntil([&] { return !m->ostrelConnected(); }));
  settle();
  EXPECT_EQ(sectionLines().value(0),
            "Ready. New email is checked every 90 seconds; codes wait 5 minutes for Ostrel Browser.");
  EXPECT_FALSE(m->codes().mail()->fast());
  // 300 ms is far below either interval, so a search counted here could only come from the browser
  // leaving, not from the timer.
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(service.count("mail_search"), searches) << "the last browser leaving brings no check";
}

TEST_F(Mail, CancelDropsTheLateCallbackAndTheNextConnectWins) {
  press("connectEmail");
  const std::string first = browse();
  ASSERT_FALSE(first.empty());
  press("cancelConnectEmail");
  EXPECT_EQ(m->mailState(), MailState::notConnected());
  EXPECT_FALSE(m->codes().connectInFlight());
  // Cancelling advances the attempt number as well: the first connect is 1, the cancel makes it 2
  // and the next connect 3.
  EXPECT_EQ(m->codes().connectAttempt(), 2u);
  forward(first);
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(m->mailState(), MailState::notConnected());
  EXPECT_EQ(service.count("token"), 0) << "a cancelled sign-in's callback is not exchanged";

  press("connectEmail");
  EXPECT_EQ(m->codes().connectAttempt(), 3u);
  const std::string second = browse();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(service.count("register"), 1) << "the registration is kept across a cancel";
  // The first callback arrives while a different sign-in is waiting, so being in flight is not
  // enough for it to be accepted.
  forward(first);
  spinUntil([] { return false; }, 200);
  EXPECT_EQ(m->mailState(), MailState::connecting()) << "the older page's state is not this sign-in's";
  forward(second);
  ASSERT_TRUE(spinUntil([&] { return ready(); })) << m->mailState().describe().toStdString();
  EXPECT_EQ(service.count("token"), 1);
}

TEST_F(Mail, AFailedSignInSaysWhyAndTryAgainConnects) {
  struct Case {
    const char* name;
    // An empty string scripts no refusal.
    const char* kind;  // the stand-in call that is refused
    mailstandin::Script script;
    bool browser;  // the page opens
    QString text;
    // Whether the stored client ID is still in the profile after the failure.
    bool clientKept;
  };
  // The cases share one profile, so each starts from what the last one left: no client ID after
  // "busy", one after "no browser", none after "registration gone", and one again after "code
  // refused". Reordering them changes which cases have to register first.
  const Case cases[] = {
      {"busy", "register", json(429, {{"error", "slow_down"}}, {{"x-retry-after", "120"}}), true,
       "The Quorvane account server is busy. Try again in 2 minutes.", false},
      {"no browser", "", {}, false, "Your browser could not open. Press Connect email again.", true},
      {"registration gone", "token", json(400, {{"error", "invalid_client"}}), true,
       "Tidewick's Quorvane registration was reset. Press Connect email again.", false},
      {"code refused", "token", json(400, {{"error", "invalid_grant"}}), true,
       "Quorvane did not accept that sign-in. Press Connect email again.", true},
      {"server error", "token", json(502, {}), true, "The Quorvane account server answered 502.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.kind) service.script(c.kind, c.script);
    browserOpens = c.browser;
    const bool registers = std::string(c.kind) == "register";
    press("connectEmail");
    // A refused registration or a browser that fails to open yields no page, and browse() would
    // only wait until it timed out.
    if (c.browser && !registers) forward(browse());
    ASSERT_TRUE(spinUntil([&] { return !m->codes().connectInFlight(); }));
    EXPECT_EQ(m->mailState(), MailState::failed(c.text));
    settle();
    EXPECT_EQ(sectionLines(), QStringList{c.text}) << "no tokens are stored: the sentence alone";
    Pill* again = child<Pill>(view.get(), "connectEmail");
    ASSERT_TRUE(again) << "the button the sentence names starts a new sign-in";
    EXPECT_EQ(again->title(), "Connect email");
    EXPECT_EQ(Profile::defaults().stringIfString(Settings::mailClientID.key()).has_value(), c.clientKept);
    browserOpens = true;
  }
}

TEST_F(Mail, TheCodesSwitchStopsAndStartsTheWatcher) {
  connectFully();
  m->codes().setCodesOn(false);
  settle();
  EXPECT_FALSE(child(view.get(), "emailCodes")) << "the section shows only while codes are on";
  // Read once the switch is off, so the explicit check below is the only thing that could raise
  // it.
  const int searches = service.count("mail_search");
  m->codes().checkEmailAgain();
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(service.count("mail_search"), searches) << "switched off, nothing is read";

  m->codes().setCodesOn(true);
  ASSERT_TRUE(spinUntil([&] { return service.count("mail_search") == searches + 1; }));
  // The wait above ends at the first search; this one leaves time for a surplus second search to
  // show.
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(service.count("mail_search"), searches + 1) << "switching on checks once";
  settle();
  EXPECT_TRUE(child(view.get(), "emailCodes"));
}

TEST_F(Mail, AModelGoneMidSignInTakesNothing) {
  press("connectEmail");
  const std::string callback = browse();
  ASSERT_FALSE(callback.empty());
  // The view goes before the model it refers to, and m is cleared so that TearDown does not call
  // into a destroyed model. Resetting view and h again there does nothing.
  view.reset();
  m->codes().stopCodes();
  m = nullptr;
  h.reset();
  forward(callback);
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(service.count("token"), 0) << "the ended sign-in's callback is not exchanged";
}
