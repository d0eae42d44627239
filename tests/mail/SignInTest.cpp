// The mail sign-in with the test as the browser: the authorization page's redirect is handed
// to the callback route, once through a real second launch of the application.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "Harness.h"
#include "Running.h"
#include "core/API.h"
#include "core/Startup.h"
#include "mail/MailSignIn.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "platform/SingleInstance.h"
#include "support/Fifo.h"
#include "support/Need.h"
#include "support/RecordingBrowser.h"
#include "support/Spin.h"
#include "support/TempHome.h"

namespace {

using Result = std::optional<MailLink::Tokens>;

QTemporaryDir* gProfile = nullptr;

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    defaults = platform::Defaults::scratch(folder.path() + "/mail.json");
    store = MailStore{[this] {
                        return MailLink::Stored{box, false};
                      },
                      [this](const MailLink::Tokens& t) {
                        box = t;
                        return true;
                      },
                      [this] {
                        box.reset();
                        return true;
                      }};
    signIn = std::make_unique<MailSignIn>(store, *defaults);
    signIn->setOpener([this](const QUrl& u) {
      opened.push_back(u);
      clientIDWhenOpened = defaults->stringIfString(Settings::mailClientID.key()).value_or("");
      return true;
    });
    client = std::make_shared<MailClient>(mailtest::endpoints(service));
  }
  void TearDown() override { signIn->cancelSheet(); }

  std::shared_ptr<Running<Result>> connect() {
    const size_t before = opened.size();
    auto run = start(signIn->connect(client));
    spinUntil([&] { return run->done || opened.size() > before; });
    return run;
  }

  // The browser follows the page that was opened last; the callback it is sent to.
  std::string browse() {
    const auto callback = mailtest::follow(opened.back());
    return callback.value_or("");
  }

  Result finish(const std::shared_ptr<Running<Result>>& run) {
    EXPECT_TRUE(spinUntil([&] { return run->done; }));
    if (run->error) std::rethrow_exception(run->error);
    return run->value ? *run->value : Result();
  }

  std::string failure(const std::shared_ptr<Running<Result>>& run) {
    try {
      finish(run);
    } catch (const APIError& e) {
      return e.description().toStdString();
    }
    return "no failure";
  }

  QTemporaryDir folder;
  mailstandin::MailStandIn service;
  std::unique_ptr<platform::Defaults> defaults;
  std::optional<MailLink::Tokens> box;
  MailStore store;
  std::unique_ptr<MailSignIn> signIn;
  std::shared_ptr<MailClient> client;
  std::vector<QUrl> opened;
  QString clientIDWhenOpened;
};

}  // namespace

TEST_F(SignIn, RegistersOncePlaysThePageAndExchangesTheCode) {
  auto run = connect();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(signIn->sheet());
  const QUrlQuery q(opened[0]);
  const QString id = q.queryItemValue("client_id");
  EXPECT_TRUE(service.knowsClient(id.toStdString()));
  EXPECT_EQ(clientIDWhenOpened, id) << "the registration is kept before the page opens";
  EXPECT_EQ(q.queryItemValue("code_challenge").size(), 43);
  EXPECT_EQ(q.queryItemValue("state").size(), 64);
  EXPECT_EQ(q.queryItemValue("resource"), QString::fromStdString(service.origin() + "/mcp"));
  // Nothing routed tidewick:// here, so the sign-in registered this program as its handler.
  QFile entry(platform::Paths::applicationsFolder() + "/com.quorvane.tidewick.desktop");
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_TRUE(entry.readAll().contains("MimeType=x-scheme-handler/tidewick;"));

  const std::string callback = browse();
  EXPECT_FALSE(MailSignIn::acceptCallback(QString::fromStdString(callback).replace("mail-oauth", "auth")))
      << "the account sign-in's callback is not taken here";
  EXPECT_TRUE(MailSignIn::acceptCallback(QString::fromStdString(callback)));
  const Result tokens = finish(run);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->clientID, id);
  EXPECT_TRUE(tokens->refresh);
  EXPECT_FALSE(signIn->sheet());
  EXPECT_EQ(service.count("register"), 1);
  EXPECT_EQ(service.count("token"), 1);
  EXPECT_FALSE(box) << "storing the tokens is the caller's business";
  // The tokens open the gateway.
  EXPECT_EQ(
      await(client->recent(tokens->access, "sam@example.com", QDateTime::currentDateTimeUtc(), makeCancel())).kind,
      MailLink::ToolReply::Kind::text);
}

TEST_F(SignIn, TheCallbackArrivesThroughARealSecondLaunch) {
  platform::SingleInstance running(QString::fromLatin1(Startup::kAppIdentifier));
  ASSERT_EQ(running.claim(), platform::SingleInstance::Role::Primary);
  QObject::connect(&running, &platform::SingleInstance::received, [](const QStringList& args) {
    for (const QString& a : args.mid(1)) MailSignIn::acceptCallback(a);
  });
  auto run = connect();
  const std::string callback = browse();
  ASSERT_FALSE(callback.empty());
  QProcess second;
  second.setProcessChannelMode(QProcess::ForwardedChannels);
  second.start(qEnvironmentVariable("TIDEWICK_BINARY"), {QString::fromStdString(callback)});
  ASSERT_TRUE(second.waitForStarted(120000));
  const Result tokens = finish(run);
  if (second.state() != QProcess::NotRunning) {
    EXPECT_TRUE(second.waitForFinished(120000));
  }
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(tokens);
}

TEST_F(SignIn, CancelReturnsNothingAndKeepsTheRegistration) {
  auto run = connect();
  const QString id = defaults->stringIfString(Settings::mailClientID.key()).value_or("");
  ASSERT_FALSE(id.isEmpty());
  signIn->cancelSheet();
  EXPECT_FALSE(finish(run));
  EXPECT_EQ(defaults->stringIfString(Settings::mailClientID.key()), id);
  // A late callback of the cancelled page goes nowhere.
  EXPECT_TRUE(MailSignIn::acceptCallback(QString::fromStdString(browse())));
  EXPECT_EQ(service.count("token"), 0);

  run = connect();
  EXPECT_EQ(QUrlQuery(opened.back()).queryItemValue("client_id"), id);
  EXPECT_EQ(service.count("register"), 1);
  MailSignIn::acceptCallback(QString::fromStdString(browse()));
  EXPECT_TRUE(finish(run));
}

TEST_F(SignIn, StoredTokensClientIDWinsOverTheKeptRegistration) {
  const std::string stored = service.addClient();
  box = MailLink::Tokens{QString::fromStdString(stored), "old-access", "old-refresh", QDateTime::currentDateTimeUtc()};
  defaults->set(Settings::mailClientID.key(), "some-other-id");
  auto run = connect();
  EXPECT_EQ(QUrlQuery(opened.back()).queryItemValue("client_id"), QString::fromStdString(stored));
  EXPECT_EQ(service.count("register"), 0);
  MailSignIn::acceptCallback(QString::fromStdString(browse()));
  EXPECT_EQ(finish(run)->clientID, QString::fromStdString(stored));

  box->clientID.clear();
  defaults->remove(Settings::mailClientID.key());
  run = connect();
  EXPECT_EQ(service.count("register"), 1) << "an empty stored id and no kept one: one registration";
  signIn->cancelSheet();
  finish(run);
}

TEST_F(SignIn, ARejectedClientIsForgottenSoTheNextConnectRegistersAgain) {
  auto run = connect();
  const std::string callback = browse();
  service.forgetClients();
  MailSignIn::acceptCallback(QString::fromStdString(callback));
  ASSERT_TRUE(spinUntil([&] { return run->done; }));
  bool invalidClient = false;
  try {
    std::rethrow_exception(run->error);
  } catch (const MailError& e) {
    invalidClient = e.kind() == MailError::Kind::invalidClient;
  } catch (...) {
  }
  EXPECT_TRUE(invalidClient);
  EXPECT_FALSE(defaults->contains(Settings::mailClientID.key()));
}

TEST_F(SignIn, OnlyTheWaitingConnectsExactCallbackIsTaken) {
  auto run = connect();
  const QString callback = QString::fromStdString(browse());
  const QString state = QUrlQuery(QUrl(callback)).queryItemValue("state");
  const QString code = QUrlQuery(QUrl(callback)).queryItemValue("code");
  const QStringList ignored = {
      "tidewick://mail-oauth?code=" + code + "&state=forged",
      "tidewick://mail-oauth?code=" + code,
      "tidewick://mail-oauth?error=access_denied&state=forged",
      "tidewick://mail-oauth?code=" + code + "&state=forged&state=" + state,
      "tidewick://MAIL-OAUTH?code=" + code + "&state=" + state,
      "tidewick://mail-oauth?state=" + state + "&code=" + code + "&pad=" + QString(64 * 1024, 'x'),
  };
  for (const QString& c : ignored) {
    MailSignIn::acceptCallback(c);
    spinUntil([] { return false; }, 50);
    EXPECT_FALSE(run->done) << c.left(80).toStdString();
  }
  EXPECT_TRUE(MailSignIn::acceptCallback("tidewick://mail-oauth?code=" + code + "&state=" + state + "&state=forged"));
  EXPECT_TRUE(finish(run)) << "the first state is the one judged";
}

TEST_F(SignIn, FailuresEndTheConnectWithASentence) {
  // The matching state without a code.
  auto run = connect();
  const QString state = QUrlQuery(opened.back()).queryItemValue("state");
  MailSignIn::acceptCallback("tidewick://mail-oauth?error=access_denied&state=" + state);
  EXPECT_EQ(failure(run), "The sign-in finished without a code. Press Connect email again.");
  // A refusal that comes back without the state ends the wait too, at once.
  run = connect();
  MailSignIn::acceptCallback("tidewick://mail-oauth?error=access_denied&error_description=no");
  EXPECT_TRUE(spinUntil([&] { return run->done; })) << "waited for the sign-in's own limit";
  EXPECT_EQ(failure(run), "The sign-in finished without a code. Press Connect email again.");

  signIn->setWaitMs(200);
  EXPECT_EQ(failure(connect()), "That sign-in took too long. Press Connect email again.");
  signIn->setWaitMs(MailSignIn::kWaitMs);

  signIn->setOpener([](const QUrl&) { return false; });
  EXPECT_EQ(failure(connect()), "Your browser could not open. Press Connect email again.");
  EXPECT_FALSE(MailSignIn::gate().pending());

  bool asked = false;
  signIn->setOpener([&](const QUrl&) { return asked = true; });
  signIn->setCallbackRoute([] { return false; });
  EXPECT_EQ(failure(connect()), "The sign-in sheet could not open. Press Connect email again.");
  EXPECT_FALSE(asked) << "no page opens when its answer could never come back";

  mailstandin::Script busy;
  busy.status = 429;
  busy.body = "{}";
  busy.headers = {{"Retry-After", "120"}};
  service.script("register", busy);
  defaults->remove(Settings::mailClientID.key());
  signIn->setCallbackRoute([] { return true; });
  EXPECT_EQ(failure(connect()), "The Quorvane account server is busy. Try again in 2 minutes.");
}

// A FIFO where the default-handler list belongs ends the connect at once, with a sentence that
// names it: pressing again alone would meet it again. No page opens, and the FIFO stays.
TEST_F(SignIn, AFifoInPlaceOfTheHandlerListEndsTheConnectAtOnceAndNamesIt) {
  const QString list = platform::Paths::mimeAppsList();
  ASSERT_TRUE(QDir().mkpath(QFileInfo(list).path()));
  QFile::remove(list);
  {
    Fifo fifo(list);
    ASSERT_TRUE(fifo.made());
    EXPECT_EQ(failure(connect()),
              "The sign-in sheet could not open: " + list.toStdString() +
                  " is not a regular file. Move it out of the way, then press Connect email again.");
    EXPECT_FALSE(fifo.rescued()) << "the sign-in waited on the FIFO";
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(MailSignIn::gate().pending());
  }
  EXPECT_FALSE(QFileInfo::exists(list));
}

// The registration's answer is held until the test ends: the connect can only finish because
// the cancel aborted the request.
TEST_F(SignIn, CancelAbortsARegistrationInFlight) {
  mailstandin::Script held;
  held.held = true;
  service.script("register", held);
  auto run = start(signIn->connect(client));
  ASSERT_TRUE(spinUntil([&] { return service.count("register") == 1; }));
  signIn->cancelSheet();
  EXPECT_FALSE(finish(run));
  EXPECT_TRUE(opened.empty());
}

TEST_F(SignIn, ANewerConnectDisplacesTheWaitingOne) {
  auto first = connect();
  auto second = connect();
  EXPECT_FALSE(finish(first));
  MailSignIn::acceptCallback(QString::fromStdString(browse()));
  EXPECT_TRUE(finish(second));
}

// The desktop's default browser fails (xdg-open then exits non-zero): the sign-in says so at
// once instead of waiting for a page that never opened. The real opener, xdg-open and a browser
// that exits 1, in a home of the test's own.
TEST_F(SignIn, ABrowserThatCannotOpenEndsTheWaitAtOnce) {
  TempHome home;
  const RecordingBrowser browser = RecordingBrowser::broken(home.path());
  MailSignIn real(store, *defaults);
  real.setCallbackRoute([] { return true; });
  // Longer than the test waits: only the browser's own failure can end this wait in time.
  real.setWaitMs(2 * kPatienceMs);
  auto run = start(real.connect(client));
  EXPECT_EQ(failure(run), "Your browser could not open. Press Connect email again.");
  EXPECT_FALSE(MailSignIn::gate().pending());
  EXPECT_EQ(browser.opened().size(), 1) << "the page went to the browser";
}

namespace {

// A connect with a registration stored and the real opener, in this process's desktop; 0 when it
// ended at once saying the browser could not open.
int connectWithoutBrowser() {
  const MailLink::Tokens stored{"client-1", "access", "refresh", QDateTime::currentDateTimeUtc().addSecs(3600)};
  const MailStore store{[stored] {
                          return MailLink::Stored{stored, false};
                        },
                        [](const MailLink::Tokens&) { return true; }, [] { return true; }};
  QTemporaryDir folder;
  const auto defaults = platform::Defaults::scratch(folder.path() + "/mail.json");
  MailSignIn signIn(store, *defaults);
  signIn.setCallbackRoute([] { return true; });
  // Longer than this child waits: only a failure said at once ends the connect in time.
  signIn.setWaitMs(2 * kPatienceMs);
  const auto client =
      std::make_shared<MailClient>(MailLink::Endpoints{QUrl("https://account.invalid"), QUrl("https://mail.invalid")});
  const auto run = start(signIn.connect(client));
  if (!spinUntil([&] { return run->done; }, kPatienceMs / 2)) return 1;
  try {
    if (run->error) std::rethrow_exception(run->error);
  } catch (const APIError& e) {
    return e.description() == "Your browser could not open. Press Connect email again." ? 0 : 2;
  }
  return 3;
}

}  // namespace

// A desktop with no browser at all, whose launcher still exits 0 having opened nothing (XFCE's
// exo-open, behind xdg-open there): Connect email says the browser could not open at once, not
// after the sign-in's own limit. A child in a home of its own whose data folders hold no browser.
TEST(NoBrowser, ConnectSaysTheBrowserCouldNotOpenAtOnce) {
  NEED(QStandardPaths::findExecutable("exo-open").isEmpty() ? "exo-open is missing: scripts/setup installs exo-utils"
                                                            : "");
  QTemporaryDir home;
  ASSERT_TRUE(QDir().mkpath(home.path() + "/system"));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"BROWSER", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION"}) env.remove(v);
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.path() + "/data");
  env.insert("XDG_CONFIG_HOME", home.path() + "/config");
  env.insert("XDG_DATA_DIRS", home.path() + "/system");
  env.insert("XDG_CONFIG_DIRS", home.path() + "/system");
  env.insert("XDG_CURRENT_DESKTOP", "XFCE");
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  child.start(QCoreApplication::applicationFilePath(), {"--child", "nobrowser"});
  ASSERT_TRUE(child.waitForFinished(kPatienceMs));
  EXPECT_EQ(child.exitCode(), 0);
}

int main(int argc, char** argv) {
  // A test profile of our own, fixed before anything asks: a second launch of the application
  // with the same profile forwards to this process.
  QTemporaryDir profile;
  gProfile = &profile;
  qputenv("TIDEWICK_PROFILE_DIR", profile.path().toUtf8());
  QCoreApplication app(argc, argv);
  if (argc == 3 && QString(argv[1]) == "--child" && QString(argv[2]) == "nobrowser") return connectWithoutBrowser();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
