// The connector's keyring item against the real Secret Service of the session bus
// (scripts/with-desktop starts one). A test profile and a locked keyring run as child processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include "mail/MailClient.h"
#include "mail/MailCodeWatcher.h"
#include "mail/MailSignIn.h"
#include "mail/MailStore.h"
#include "mail/checks/FakeMail.h"
#include "platform/Defaults.h"
#include "platform/Keychain.h"
#include "support/Keyring.h"
#include "support/Spin.h"
#include "support/TempHome.h"

using platform::Keychain::Status;

namespace {

MailLink::Tokens tokens(const QString& access, std::optional<QString> refresh = QStringLiteral("refresh-secret-1")) {
  return {"client-1", access, refresh, QDateTime::fromMSecsSinceEpoch(1792800000500LL, Qt::UTC)};
}

// Labels of the items under the connector's service and account.
QStringList itemLabels() { return keyring::itemLabels(MailLink::kKeyringService, MailLink::kKeyringAccount); }

// The connector's keyring calls while the keyring cannot answer (its daemon stopped). The main
// thread's own timer lets the daemon go on after a few turns: a call made on the main thread
// would hold that timer until the bus gave up on the daemon (25 s), and so fail.
int slowKeyring() {
  TempHome home;
  const auto fresh = [](const QString& access) {
    return MailLink::Tokens{"client-slow", access, "refresh-slow", QDateTime::currentDateTimeUtc().addSecs(3600)};
  };
  // Stored first: the daemon owns its name on the bus once it has answered.
  if (!MailLink::save(fresh("access-slow-1"))) return 41;
  const uint daemon = QDBusConnection::sessionBus().interface()->servicePid("org.freedesktop.secrets").value();
  if (daemon == 0) return 40;
  bool stopped = false;
  int turns = 0;
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid_t(daemon)};
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (stopped && ++turns >= 5) {
      ::kill(pid_t(daemon), SIGCONT);
      stopped = false;
    }
  });
  tick.start(5);
  const auto stop = [&] {
    turns = 0;
    stopped = ::kill(pid_t(daemon), SIGSTOP) == 0;
    return stopped;
  };
  const auto stored = [] { return MailLink::load().value_or(MailLink::Tokens{}).access; };

  QTemporaryDir folder;
  auto defaults = platform::Defaults::scratch(folder.path() + "/watcher.json");
  auto fake = std::make_shared<FakeMail>();
  MailCodeWatcher w(
      fake, MailStore::keychain(), *defaults, [](const codes::SigninCode&) {}, QStringList{"me@example.com"});
  QList<MailState> states;
  w.onState = [&states](const MailState& st) { states << st; };
  auto readyChecks = [&] {
    return std::count_if(states.begin(), states.end(),
                         [](const MailState& s) { return s.kind == MailState::Kind::ready && s.lastCheck; });
  };

  // A check loads the stored sign-in and searches with it.
  if (!stop()) return 42;
  w.setEnabled(true);
  if (!spinUntil([&] { return !states.isEmpty(); }, kPatienceMs / 4)) return 43;
  if (readyChecks() != 1 || fake->access() != QStringList{"access-slow-1"}) return 44;

  // A connect's tokens are searched with at once and stored once the keyring answers.
  if (!stop()) return 45;
  w.signedIn(fresh("access-slow-2"));
  if (!spinUntil([&] { return readyChecks() == 2; }, kPatienceMs / 4)) return 46;
  if (fake->access().value(1) != "access-slow-2") return 47;
  if (!spinUntil([&] { return !stopped && stored() == "access-slow-2"; }, kPatienceMs / 4)) return 48;

  // Disconnect.
  if (!stop()) return 49;
  w.signOut();
  if (!spinUntil([&] { return !stopped && stored().isEmpty(); }, kPatienceMs / 4)) return 50;
  if (states.last() != MailState::notConnected()) return 51;
  w.setEnabled(false);

  // A connect reads the stored registration before it opens the sign-in page with it.
  if (!MailLink::save(fresh("access-slow-3"))) return 52;
  MailSignIn signIn(MailStore::keychain(), *defaults);
  QList<QUrl> pages;
  signIn.setOpener([&pages](const QUrl& u) {
    pages << u;
    return true;
  });
  signIn.setCallbackRoute([] { return true; });
  const auto client =
      std::make_shared<MailClient>(MailLink::Endpoints{QUrl("https://account.invalid"), QUrl("https://mail.invalid")});
  if (!stop()) return 53;
  auto connecting = signIn.connect(client);
  if (!spinUntil([&] { return !pages.isEmpty(); }, kPatienceMs / 4)) return 54;
  if (QUrlQuery(pages.first()).queryItemValue("client_id") != "client-slow") return 55;
  signIn.cancelSheet();
  // The connect ends on the cancel; left suspended, its frame would outlive the process.
  if (!spinUntil([&] { return connecting.isReady(); }, kPatienceMs / 4)) return 56;
  MailLink::forget();
  return 0;
}

int child(const QString& mode) {
  if (mode == "profile") {
    // The real keyring holds the connector's item; a test profile must not see or change it.
    const MailStore store = MailStore::keychain();
    const auto s = store.load();
    if (s.tokens || s.unreadable) return 1;
    if (store.save(tokens("from-profile"))) return 2;
    if (!store.forget()) return 3;
    return 0;
  }
  if (mode == "locked") {
    TempHome home;
    const MailStore store = MailStore::keychain();
    if (!store.save(tokens("access-secret-4711"))) return 10;
    if (!keyring::lockDefaultCollection()) return 11;
    const auto s = store.load();
    if (!s.unreadable || s.tokens) return 12;
    if (store.save(tokens("access-secret-4712"))) return 13;
    if (store.forget()) return 14;
    if (keyring::anyFileHolds(home.path(), "access-secret-471") || keyring::anyFileHolds(home.path(), "refresh-secret"))
      return 15;
    return 0;
  }
  if (mode == "noservice") {
    // Nothing on this bus provides the Secret Service, and nothing can be started for it.
    if (platform::Keychain::read(MailLink::kKeyringService, MailLink::kKeyringAccount).status != Status::NoService)
      return 30;
    if (platform::Keychain::remove(MailLink::kKeyringService, MailLink::kKeyringAccount) != Status::NoService)
      return 31;
    const MailStore store = MailStore::keychain();
    const auto s = store.load();
    if (s.unreadable || s.tokens) return 32;
    if (!store.forget()) return 33;

    // The watcher: not connected (so Connect is offered, not a pause), a connect works from
    // memory, and Disconnect succeeds.
    QTemporaryDir folder;
    auto defaults = platform::Defaults::scratch(folder.path() + "/watcher.json");
    auto fake = std::make_shared<FakeMail>();
    MailCodeWatcher w(
        fake, store, *defaults, [](const codes::SigninCode&) {}, QStringList{"me@example.com"});
    QList<MailState> states;
    w.onState = [&states](const MailState& st) { states << st; };
    w.setEnabled(true);
    if (!spinUntil([&] { return !states.isEmpty(); })) return 34;
    if (states.last() != MailState::notConnected()) return 35;
    w.signedIn({"client-1", "access-in-memory", "refresh-1", QDateTime::currentDateTimeUtc().addSecs(3600)});
    if (!spinUntil([&] { return states.last().kind == MailState::Kind::ready && states.last().lastCheck; })) return 36;
    if (fake->recents() != 1 || fake->access() != QStringList{"access-in-memory"}) return 37;
    w.signOut();
    // Asked after the removal, answered after it.
    if (QCoro::waitFor(store.loaded()).tokens || states.last() != MailState::notConnected()) return 38;
    w.setEnabled(false);
    return 0;
  }
  if (mode == "slow") return slowKeyring();
  return 99;
}

}  // namespace

TEST(MailTokens, JsonForm) {
  const MailLink::Tokens withRefresh = tokens("a1");
  EXPECT_EQ(MailLink::decode(MailLink::encode(withRefresh)), withRefresh);
  const MailLink::Tokens bare = tokens("a2", std::nullopt);
  const QJsonObject written = QJsonDocument::fromJson(MailLink::encode(bare)).object();
  EXPECT_FALSE(written.contains("refresh"));
  EXPECT_DOUBLE_EQ(written["expiresAt"].toDouble(), 1792800000.5 - 978307200.0);
  EXPECT_EQ(MailLink::decode(MailLink::encode(bare)), bare);

  const QDateTime reference = QDateTime::fromSecsSinceEpoch(978307200, Qt::UTC);
  struct Case {
    const char* json;
    bool readable;
    std::optional<QString> refresh;
  };
  const Case cases[] = {
      {R"({"clientID":"c","access":"a","refresh":null,"expiresAt":1})", true, std::nullopt},
      {R"({"clientID":"c","access":"a","refresh":"r","expiresAt":1,"extra":[1]})", true, "r"},
      {R"({"clientID":"c","access":"a"})", false, {}},
      {R"({"clientID":"c","access":"a","expiresAt":"1"})", false, {}},
      {R"({"clientID":"c","access":"a","refresh":5,"expiresAt":1})", false, {}},
      {R"({"clientID":7,"access":"a","expiresAt":1})", false, {}},
      {R"({"access":"a","expiresAt":1})", false, {}},
      {R"(["clientID"])", false, {}},
      {"\xff\xfe garbage", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    const auto t = MailLink::decode(c.json);
    EXPECT_EQ(bool(t), c.readable) << c.json;
    if (t) {
      EXPECT_EQ(t->refresh, c.refresh) << c.json;
    }
  }
  for (const char* far :
       {R"({"clientID":"c","access":"a","expiresAt":1e300})", R"({"clientID":"c","access":"a","expiresAt":-1e300})"}) {
    const auto t = MailLink::decode(far);
    ASSERT_TRUE(t) << far;
    EXPECT_EQ(t->expiresAt, reference) << "an expiry out of range reads as expired: " << far;
  }
}

TEST(MailKeyring, ItemLabelReplaceForgetAndTheAccountTokenUntouched) {
  NEED_KEYRING();
  TempHome home;
  const MailStore store = MailStore::keychain();
  // Another item of the same service, as the account token is (its own account name here, so
  // suites running beside this one on the keyring never meet it).
  const QString other = QStringLiteral("mail_suite_neighbour");
  auto neighbour = [&] { return platform::Keychain::read(MailLink::kKeyringService, other).data; };
  ASSERT_EQ(platform::Keychain::save(MailLink::kKeyringService, other, "neighbour", "account-token-1234"), Status::Ok);
  store.forget();
  EXPECT_FALSE(store.load().tokens);
  EXPECT_FALSE(store.load().unreadable);

  ASSERT_TRUE(store.save(tokens("access-secret-1")));
  ASSERT_TRUE(store.save(tokens("access-secret-2", std::nullopt)));
  EXPECT_EQ(itemLabels(), QStringList{"Tidewick email codes sign-in"});
  EXPECT_EQ(store.load().tokens, tokens("access-secret-2", std::nullopt));
  EXPECT_EQ(neighbour(), QByteArray("account-token-1234"));
  EXPECT_FALSE(keyring::anyFileHolds(home.path(), "access-secret")) << "nothing of the sign-in lands in a file";

  // Garbage in the item is no tokens, not a keyring failure.
  ASSERT_EQ(platform::Keychain::save(MailLink::kKeyringService, MailLink::kKeyringAccount, MailLink::kKeyringLabel,
                                     QByteArray("\xff{not json", 10)),
            Status::Ok);
  EXPECT_FALSE(store.load().tokens);
  EXPECT_FALSE(store.load().unreadable);

  EXPECT_TRUE(store.forget());
  EXPECT_TRUE(itemLabels().isEmpty());
  EXPECT_TRUE(store.forget()) << "nothing to remove is no failure";
  EXPECT_EQ(neighbour(), QByteArray("account-token-1234"));
  platform::Keychain::remove(MailLink::kKeyringService, other);
}

TEST(MailKeyring, TestProfileLeavesTheItemAlone) {
  NEED_KEYRING();
  const MailStore store = MailStore::keychain();
  ASSERT_TRUE(store.save(tokens("access-real")));
  QTemporaryDir profile;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TIDEWICK_PROFILE_DIR", profile.path());
  EXPECT_EQ(keyring::runChild({QCoreApplication::applicationFilePath(), "--child", "profile"}, env), 0);
  EXPECT_EQ(store.load().tokens, tokens("access-real"));
  store.forget();
}

// A keyring slow to answer holds up neither the main thread nor the order of the connector's
// calls: the stored sign-in is used once it is loaded, and a save and a removal land in turn.
TEST(MailKeyring, AKeyringSlowToAnswerBlocksNothing) {
  QTemporaryDir keyringHome;
  EXPECT_EQ(keyring::runChildWithOwnKeyring("slow", keyringHome.path()), 0);
}

TEST(MailKeyring, LockedKeyringIsReportedAsLockedNotAsNone) {
  QTemporaryDir keyringHome;
  EXPECT_EQ(keyring::runChildWithOwnKeyring("locked", keyringHome.path()), 0);
}

// A session bus that offers no services at all: no Secret Service runs on it, and none can be
// started for it.
TEST(MailKeyring, NoKeyringServiceMeansNotConnectedAndConnectWorksFromMemory) {
  QTemporaryDir dir;
  QFile config(dir.path() + "/bus.conf");
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write(keyring::busWithoutServices(dir.path()));
  config.close();
  // The child ends with the watcher's loop still suspended, as a quitting application does; under
  // the sanitizer that is no leak worth failing its exit code over.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + (env.contains("ASAN_OPTIONS") ? ":" : "") + "detect_leaks=0");
  EXPECT_EQ(keyring::runChild({"dbus-run-session", "--config-file=" + config.fileName(), "--",
                               QCoreApplication::applicationFilePath(), "--child", "noservice"},
                              env),
            0);
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 3 && QString(argv[1]) == "--child") return child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
