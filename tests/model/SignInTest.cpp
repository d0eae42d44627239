/*
 * Exercises the ways to sign in, by browser, device code and pasted token, and what a click on a
 * notification opens. The fixture replaces the page opener with one that records addresses, so
 * tests read the page from there and play the user's part through the service. The model's
 * signIn().kind is the state they wait on: it goes through starting, waiting or browser and
 * returns to idle on success or cancel. Tests that need the real opener override the hook once
 * more with an empty function.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QUrlQuery>

#include <algorithm>
#include <atomic>
#include <thread>

#include <QJsonDocument>

#include "ModelHarness.h"
#include "app/AppLaunch.h"
#include "app/DesktopIntegration.h"
#include "core/API.h"
#include "core/ModelServices.h"
#include "core/ModelText.h"
#include "core/QuorvaneSignIn.h"
#include "platform/ScopedOverride.h"
#include "platform/Settings.h"
#include "platform/SingleInstance.h"
#include "support/NoBrowser.h"
#include "support/ProcFs.h"
#include "support/TempHome.h"
#include "ui/Links.h"

namespace {

// Holds one model per test and a record of the pages it asked to open.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs scripts/with-desktop";
    h = std::make_unique<ModelHarness>();
    m = h->makeModel();
  }
  void TearDown() override { h.reset(); }
  QList<QUrl> opened;
  // Returning true tells the model the page was taken, so no browser starts. It is declared after
  // the list it fills and before the harness, so it is destroyed after the harness and before the
  // list.
  platform::ScopedOverride<std::function<bool(const QUrl&)>> opener{ModelServices::pageOpenerHook(),
                                                                    [this](const QUrl& u) {
                                                                      opened << u;
                                                                      return true;
                                                                    }};
  // Turns the event loop until the sign-in reaches this state and returns false if the time runs
  // out, so callers assert on it.
  bool waitFor(AppModel::SignIn::Kind k, int ms = kPatienceMs) {
    return spinUntil([&] { return m->signIn().kind == k; }, ms);
  }
  std::unique_ptr<ModelHarness> h;
  // Stays null when SetUp skips; the test body does not run then.
  AppModel* m = nullptr;
};
using Kind = AppModel::SignIn::Kind;

// Adding a variable to the environment reallocates glibc's array of them under any thread that
// reads it; replacing one frees nothing. So the variables a test sets exist from before main,
// holding what an unset one means.
const bool kVariablesReserved = [] {
  // The final 0 keeps a value the environment already has.
  setenv("BROWSER", "", 0);
  setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 0);
  return true;
}();

// Sets an environment variable that exists for the life of the object, then puts it back.
class ScopedVariable {
 public:
  // The old value is copied before it is replaced. A variable that was unset would come back as an
  // empty one, which is why both are reserved above.
  ScopedVariable(const char* name, const QString& value) : name_(name), before_(qgetenv(name)) {
    setenv(name, qPrintable(value), 1);
  }
  ~ScopedVariable() { setenv(name_, before_.constData(), 1); }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  QByteArray before_;
};
}  // namespace

// No installed entry routes the scheme here: under a test profile the handler this copy
// registers goes into the profile, and the user's own folders are never written.
TEST_F(SignIn, BrowserSignInUnderAProfileLeavesTheUsersFoldersAlone) {
  TempHome home;
  m->startQuorvaneSignIn();
  ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(m->signIn().kind, Kind::browser);
  // Hidden entries are listed too, since folders such as .config or .local would otherwise go
  // unnoticed.
  EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
  EXPECT_TRUE(QFileInfo::exists(Profile::dir() + "/Applications/com.quorvane.tidewick.desktop"));
  EXPECT_TRUE(QFileInfo::exists(Profile::dir() + "/Preferences/mimeapps.list"));
  // Ends the wait for a callback that will not come, so that settle can finish.
  m->cancelSignIn();
  ASSERT_TRUE(ModelHarness::settle(*m));
}

// Length is judged after trimming: 7 characters are turned down without a request, while 8 are
// sent to the service once.
TEST_F(SignIn, PastedTokenIsCheckedOnceAndOnlyWhenLongEnough) {
  const QString host = ModelText::host();
  EXPECT_EQ(QCoro::waitFor(m->signInWithToken("  abcdefg \n")),
            "That token looks too short. Copy it again from " + host + ".");
  EXPECT_EQ(h->service.count("GET", "/api/v1/me"), 0);
  EXPECT_EQ(QCoro::waitFor(m->signInWithToken("abcdefgh")),
            host + " did not recognize that token. Copy it again from Settings, Connect an assistant.");
  EXPECT_EQ(h->service.count("GET", "/api/v1/me"), 1);
  EXPECT_FALSE(m->signedIn());

  // An id left from before the sign-in. The refresh that follows may store new ones, so the check
  // below looks for this id alone and not for an empty list.
  Profile::defaults().set(Settings::notifiedIDs.key(), QVariantList{"1"});
  // A value the signal would not send, so a notice with an empty address can be told from no
  // notice at all.
  QString noticeEmail = "unset";
  {
    QObject heard;
    QObject::connect(m, &AppModel::signInFinished, &heard, [&](const QString& e) { noticeEmail = e; });
    // No value means success; a failure returns the sentence to show.
    EXPECT_EQ(QCoro::waitFor(m->signInWithToken(QString::fromStdString(" " + h->service.token() + "\n"))),
              std::nullopt);
  }
  EXPECT_TRUE(m->signedIn());
  EXPECT_EQ(m->email().toStdString(), h->service.email());
  EXPECT_EQ(noticeEmail.toStdString(), h->service.email());
  EXPECT_EQ(Profile::defaults().stringValue(Settings::email.key()).toStdString(), h->service.email());
  EXPECT_FALSE(Profile::defaults().arrayIfArray(Settings::notifiedIDs.key()).value_or(QVariantList{}).contains("1"));
  ASSERT_TRUE(ModelHarness::settle(*m));
  EXPECT_FALSE(m->alerts().isEmpty()) << "a finished sign-in refreshes";
}

// Two routes to the same end: a 410 from the poll, then the service's own answer for a code that
// has expired.
TEST_F(SignIn, DeviceCodeEndsExpiredOnGoneOrExpired) {
  h->service.script("POST", "/api/v1/auth/device/poll", reply(410, "{}", 0, 1));
  m->startDeviceSignIn();
  // Set before startDeviceSignIn returns, so the state can be read without turning the event loop.
  EXPECT_EQ(m->signIn().kind, Kind::starting);
  ASSERT_TRUE(waitFor(Kind::waiting));
  EXPECT_FALSE(m->signIn().code.isEmpty());
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0], m->signIn().url);
  // The code has over a minute left, so the expiry seen next comes from the 410 and not from the
  // clock.
  EXPECT_GT(m->signIn().expires, QDateTime::currentDateTime().addSecs(60));
  ASSERT_TRUE(waitFor(Kind::expired));

  h->service.clearScripts();
  m->startDeviceSignIn();
  ASSERT_TRUE(waitFor(Kind::waiting));
  // The code the user is shown is what names the pending sign-in at the service.
  ASSERT_TRUE(h->service.expireDevice(m->signIn().code.toStdString()));
  ASSERT_TRUE(waitFor(Kind::expired));
  EXPECT_FALSE(m->signedIn());
}

// An approval that brings no token must not end the sign-in. The first poll gets one, and a later
// poll gets the real approval.
TEST_F(SignIn, DeviceCodeApprovedWithoutTokenKeepsPolling) {
  h->service.script("POST", "/api/v1/auth/device/poll", reply(200, R"({"status":"approved"})", 0, 1));
  m->startDeviceSignIn();
  ASSERT_TRUE(waitFor(Kind::waiting));
  ASSERT_TRUE(spinUntil([&] { return h->service.count("POST", "/api/v1/auth/device/poll") == 1; }));
  // The state stays at waiting, so the same code can still be approved below.
  EXPECT_EQ(m->signIn().kind, Kind::waiting);
  ASSERT_TRUE(h->service.approveDevice(m->signIn().code.toStdString()));
  // Success returns the state to idle, just as a cancel does, so signedIn is checked as well.
  ASSERT_TRUE(waitFor(Kind::idle));
  EXPECT_TRUE(m->signedIn());
  EXPECT_EQ(m->email().toStdString(), h->service.email());
  EXPECT_GE(h->service.count("POST", "/api/v1/auth/device/poll"), 2) << "the approval without a token was polled past";
  ASSERT_TRUE(ModelHarness::settle(*m));
}

// A 404 on the first request means the flow is not offered, while a 200 lacking needed fields
// means it cannot be read. Each has its own message.
TEST_F(SignIn, DeviceCodeWithoutTheServiceFlowSaysSo) {
  h->service.script("POST", "/api/v1/auth/device", reply(404, "{}"));
  m->startDeviceSignIn();
  ASSERT_TRUE(waitFor(Kind::failed));
  const QString host = ModelText::host();
  EXPECT_EQ(m->signIn().message, "Browser sign-in is being switched on at " + host +
                                     ". Paste your token for now: " + host + ", Settings, Connect an assistant.");
  // Gives the two codes but neither the page nor the lifetime.
  h->service.script("POST", "/api/v1/auth/device", reply(200, R"({"device_code":"d","user_code":"u"})"));
  m->startDeviceSignIn();
  ASSERT_TRUE(waitFor(Kind::failed));
  EXPECT_EQ(m->signIn().message,
            "The sign-in service answered in a shape this version does not read. Paste a token instead.");
  m->cancelSignIn();
  // A cancel also clears a failure that is being shown.
  EXPECT_EQ(m->signIn().kind, Kind::idle);

  // A page that is not a web page is shown as the code's address but never opened.
  opened.clear();
  // One address with a scheme that is not the web's and one with no scheme or host.
  for (const char* page : {"file:///etc/passwd", "/device"}) {
    SCOPED_TRACE(page);
    const QJsonObject device{{"device_code", "d"}, {"user_code", "U-1"}, {"verify_url", page}, {"expires_in", 1}};
    h->service.script("POST", "/api/v1/auth/device", reply(200, QJsonDocument(device).toJson().toStdString()));
    m->startDeviceSignIn();
    ASSERT_TRUE(waitFor(Kind::waiting));
    EXPECT_EQ(m->signIn().url.toString(), page);
    // In the ordinary flow the page has been opened by the time the state is waiting, so an empty
    // list at this point is meaningful.
    EXPECT_TRUE(opened.isEmpty());
    m->cancelSignIn();
  }
}

// A usable alert id opens that alert's page, and otherwise the Alerts section is asked for.
TEST_F(SignIn, NotificationClickOpensTheAlertPageOrTheAlertsPage) {
  DesktopIntegration desktop(*m);
  std::vector<TidewickSection> shown;
  QObject::connect(&desktop, &DesktopIntegration::showRequested, [&](TidewickSection s) { shown.push_back(s); });
  // The url is empty, so the address is built from the alert id: a7 gives the web origin followed
  // by /app/#/alert/a7.
  desktop.notificationClicked({{"alert_id", "a7"}, {"url", ""}});
  ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened[0].toString(), APIClient::webOrigin().toString() + "/app/#/alert/a7");
  EXPECT_TRUE(shown.empty());

  desktop.notificationClicked({{"alert_id", 7}});      // not a text: counts as empty
  desktop.notificationClicked({{"alert_id", "a 7"}});  // not a valid address
  desktop.notificationClicked({});
  ASSERT_TRUE(spinUntil([&] { return shown.size() == 3; }));
  // One request for each of the three payloads, and the next line shows that none of them opened a
  // page.
  EXPECT_EQ(shown, std::vector<TidewickSection>(3, TidewickSection::alerts));
  EXPECT_EQ(opened.size(), 1);
}

// A click for an alert's page that no browser takes, at once or once asked: the Alerts page
// comes instead, saying why, where the click only went to the log.
TEST_F(SignIn, NotificationClickForAPageThatCannotOpenShowsAlertsSayingSo) {
  // Sets the fixture's recorder aside for this test, so the click takes the real way out to a
  // browser.
  const platform::ScopedOverride<std::function<bool(const QUrl&)>> realOpener(ModelServices::pageOpenerHook(), {});
  // First with no browser to ask, then with one that is asked and fails.
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(NoBrowser::name(failing));
    const NoBrowser session(failing);
    QWidget window;
    // Lets the window count as visible without appearing on the desktop.
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.resize(800, 600);
    DesktopIntegration desktop(*m);
    std::vector<TidewickSection> shown;
    // Shows the window as the app would. A child is visible only when its parents are, so the note
    // could not pass isVisible in a hidden window.
    QObject::connect(&desktop, &DesktopIntegration::showRequested, [&](TidewickSection s) {
      shown.push_back(s);
      window.show();
    });
    desktop.notificationClicked({{"alert_id", "a7"}, {"url", ""}});
    const QWidget* note = nullptr;
    // The note is looked up again on each turn, because it may be created only after the click has
    // failed.
    EXPECT_TRUE(spinUntil([&] { return (note = window.findChild<QWidget*>("linkNote")) && note->isVisible(); }))
        << "nothing said";
    EXPECT_EQ(shown, std::vector<TidewickSection>{TidewickSection::alerts});
    ASSERT_TRUE(note);
    const auto* line = note->findChild<QLabel*>("linkNoteText");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text().toStdString(), Links::cannotOpenText().toStdString());
    // Tells the two cases apart: the failing browser was asked exactly once, and without a browser
    // nothing was asked.
    EXPECT_EQ(session.asked().size(), failing ? 1 : 0);
  }
}

// A browser named by $BROWSER alone, as on a desktop whose browser has no entry that declares
// web addresses: the click goes through the real xdg-open to it, and the alert's page opens.
TEST_F(SignIn, NotificationClickReachesTheAlertPageThroughBrowserAlone) {
  TempHome home;
  const QString log = home.path() + "/opened.txt", browser = home.path() + "/browser";
  {
    // The block ends the writing before the script is run, since Linux refuses to execute a file
    // that is still open for writing.
    QFile f(browser);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script stands for the browser: it appends the address it is given to the log, one per
    // line.
    f.write(("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\n").toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ASSERT_TRUE(QDir().mkpath(home.path() + "/system"));
  // An empty data folder hides the system's desktop entries, which leaves the variable as the one
  // way to a browser. Both are put back when the test ends.
  const ScopedVariable named("BROWSER", browser), noEntries("XDG_DATA_DIRS", home.path() + "/system");
  const platform::ScopedOverride<std::function<bool(const QUrl&)>> realOpener(ModelServices::pageOpenerHook(), {});
  DesktopIntegration desktop(*m);
  std::vector<TidewickSection> shown;
  QObject::connect(&desktop, &DesktopIntegration::showRequested, [&](TidewickSection s) { shown.push_back(s); });
  desktop.notificationClicked({{"alert_id", "a7"}, {"url", ""}});
  const QString page = APIClient::webOrigin().toString() + "/app/#/alert/a7";
  // Hides the fixture's list of the same name. Until the script has written, the log does not
  // exist and this gives an empty text.
  auto opened = [&] {
    QFile f(log);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
  };
  // Stops on either outcome, so a click that falls back to the Alerts page fails at once and not
  // after the full wait.
  EXPECT_TRUE(spinUntil([&] { return opened() == page || !shown.empty(); }));
  EXPECT_EQ(opened().toStdString(), page.toStdString());
  EXPECT_TRUE(shown.empty()) << "the Alerts page opened instead";
  // xdg-open is still ending as the browser has written: its process object goes only once it
  // has, and one left behind at exit counts as a leak.
  auto openerRunning = [] {
    const QList<procs::Process> children = procs::childrenOf(getpid());
    return std::any_of(children.begin(), children.end(),
                       [](const procs::Process& p) { return p.name == "xdg-open" || p.name == "browser"; });
  };
  EXPECT_TRUE(spinUntil([&] {
    // Objects given to deleteLater go only when their DeferredDelete event is delivered, which a
    // plain processEvents at this level may not do, so it is sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return !openerRunning();
  }));
  // One more turn handles an ending noticed last, and the line after it deletes what that turn
  // scheduled.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Cancels a browser sign-in, replaces one with a device code, then completes one with the callback
// passed on by a second instance.
TEST_F(SignIn, BrowserCallbackArrivesAsASecondLaunch) {
  // A cancelled wait comes to an end and leaves nothing behind.
  m->startQuorvaneSignIn();
  EXPECT_EQ(m->signIn().kind, Kind::browser);
  ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
  m->cancelSignIn();
  EXPECT_EQ(m->signIn().kind, Kind::idle);
  ASSERT_TRUE(ModelHarness::settle(*m));
  // Checked again after settling, because the cancelled wait ends later and must not put another
  // state over idle.
  EXPECT_EQ(m->signIn().kind, Kind::idle);

  // Turning to the device code drops the browser's wait with it.
  m->startQuorvaneSignIn();
  ASSERT_TRUE(spinUntil([&] { return opened.size() == 2; }));
  // The gate is reached through a static call and not through the model, so a wait left pending
  // here could be met by the next sign-in.
  EXPECT_TRUE(QuorvaneSignIn::gate().pending());
  m->startDeviceSignIn();
  EXPECT_FALSE(QuorvaneSignIn::gate().pending());
  EXPECT_EQ(m->signIn().kind, Kind::starting);
  m->cancelSignIn();
  ASSERT_TRUE(ModelHarness::settle(*m));
  EXPECT_EQ(m->signIn().kind, Kind::idle);

  // The process id keeps test runs side by side from claiming each other's instance.
  const QString appId = "com.quorvane.tidewick.test." + QString::number(QCoreApplication::applicationPid());
  platform::SingleInstance running(appId);
  ASSERT_EQ(running.claim(), platform::SingleInstance::Role::Primary);
  // Arguments from a later launch are handed to AppLaunch::open in this process, which is how the
  // callback reaches the waiting sign-in.
  QObject::connect(&running, &platform::SingleInstance::received,
                   [](const QStringList& args) { AppLaunch::open(args); });

  opened.clear();
  m->startQuorvaneSignIn();
  ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
  const QUrl start = opened[0];
  EXPECT_EQ(start.path(), "/auth/quorvane/start");
  EXPECT_EQ(QUrlQuery(start).queryItemValue("client"), "Mac");
  // The code is issued against the challenge in the opened address, so it belongs to this very
  // attempt.
  const std::string code = h->service.issueSignInCode(QUrlQuery(start).queryItemValue("challenge").toStdString());

  // The browser hands the callback to a second copy, which passes it on and leaves.
  std::atomic<bool> forwarded{false};
  // Runs on its own thread because forward waits for an answer that the primary gives from this
  // thread's event loop; called here, it would block the loop it depends on.
  std::thread later([&] {
    platform::SingleInstance second(appId);
    if (second.claim() == platform::SingleInstance::Role::Secondary)
      forwarded = second.forward({"tidewick", QString::fromStdString("tidewick://auth?code=" + code)}).kind ==
                  platform::SingleInstance::Answer::Kind::Taken;
  });
  // The result is kept and asserted only after the join. A failed ASSERT returns from the test,
  // and destroying a thread that can still be joined ends the whole process.
  const bool signedIn = spinUntil([&] { return m->signedIn(); });
  later.join();
  EXPECT_TRUE(forwarded);
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(m->signIn().kind, Kind::idle);
  EXPECT_EQ(m->email().toStdString(), h->service.email());
  // One callback leads to exactly one exchange of the code for a token.
  EXPECT_EQ(h->service.count("POST", "/api/v1/auth/app/token"), 1);
  ASSERT_TRUE(ModelHarness::settle(*m));
}
