#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include "StandIn.h"
#include "core/AppModel.h"
#include "core/Keychain.h"
#include "core/ModelText.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "support/Keyring.h"
#include "support/Need.h"
#include "support/Spin.h"
#include "support/TempHome.h"

namespace {
// What a child run checks, by its exit code: 0 when all held.
int child(const QString& mode) {
  TempHome home;
  // Nothing answers on this port: a sign-in that starts asks nobody.
  Profile::defaults().set(Settings::apiBase.key(), QString("http://127.0.0.1:9/api/v1"));
  if (mode == "stopped") {
    // The keyring holds a token but cannot answer yet (its daemon is stopped): the model is made
    // at once, and signs in when the keyring answers.
    if (!Keychain::save("tw_stopped_token_42")) return 10;
    standin::StandIn service;
    if (!service.start()) return 17;
    Profile::defaults().set(Settings::apiBase.key(), QString::fromStdString(service.apiBase()));
    const uint daemon = QDBusConnection::sessionBus().interface()->servicePid("org.freedesktop.secrets").value();
    if (daemon == 0 || ::kill(pid_t(daemon), SIGSTOP) != 0) return 11;
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid_t(daemon)};
    AppModel m(false);
    if (m.signedIn()) return 12;
    ::kill(pid_t(daemon), SIGCONT);
    // Shorter than the parent waits for this child, so a failure is reported, not cut off.
    if (!spinUntil([&] { return m.signedIn(); }, kPatienceMs / 2)) return 13;
    if (m.errorText()) return 14;

    // Signing out while the keyring cannot answer returns at once; the token goes when it can.
    ::kill(pid_t(daemon), SIGSTOP);
    m.signOut(std::nullopt);
    if (m.signedIn()) return 15;
    ::kill(pid_t(daemon), SIGCONT);
    if (!spinUntil([&] { return m.busy() == 0 && !Keychain::read(); }, kPatienceMs / 2)) return 16;

    // So does a sign-in: the token is stored once the keyring answers.
    ::kill(pid_t(daemon), SIGSTOP);
    m.signInWithToken(QString::fromStdString(service.token()));
    if (!spinUntil([&] { return m.signedIn(); }, kPatienceMs / 2)) return 18;
    ::kill(pid_t(daemon), SIGCONT);
    if (!spinUntil([&] { return Keychain::read() == QString::fromStdString(service.token()); }, kPatienceMs / 2))
      return 19;
    if (!spinUntil([&] { return m.busy() == 0; })) return 20;
    if (m.errorText()) return 21;
    Keychain::remove();
    return 0;
  }
  if (mode == "nokeyring") {
    // Nothing was ever stored, so there is nothing to unlock: no word about the keyring.
    {
      AppModel m(false);
      if (!spinUntil([&] { return m.busy() == 0; })) return 30;
      if (m.signedIn() || m.errorText()) return 31;
    }
    // A profile that signed in before lost its sign-in to the keyring: that it hears.
    Profile::defaults().set(Settings::email.key(), QString("ann@example.com"));
    AppModel m(false);
    if (!spinUntil([&] { return m.errorText().has_value(); })) return 32;
    if (*m.errorText() != QString::fromLatin1(ModelText::kKeyringLocked) || m.signedIn()) return 33;
    return 0;
  }
  return 99;
}
}  // namespace

// A model made while the keyring holds a token starts signed in; no stored e-mail is an
// empty one. Runs on the desktop session's own keyring (scripts/with-desktop), no profile.
TEST(ModelStart, TokenInTheKeyringWithoutAnEmail) {
  // Only the throwaway keyring of scripts/with-desktop: never a user's own token.
  if (!qEnvironmentVariableIsSet("TIDEWICK_IN_DESKTOP"))
    GTEST_SKIP() << "SKIPPED LOUDLY: only on the throwaway keyring of scripts/with-desktop";
  ASSERT_FALSE(Profile::active());
  NEED(Keychain::save("tw_start_token_1234") ? "" : "no writable keyring on the session bus");
  Profile::defaults().remove(Settings::email.key());
  // Sign-out asks the service for its sign-in methods: nothing answers on this port.
  Profile::defaults().set(Settings::apiBase.key(), QString("http://127.0.0.1:9/api/v1"));
  {
    AppModel m(false);
    ASSERT_TRUE(spinUntil([&] { return m.signedIn(); }));
    EXPECT_EQ(m.email(), "");
    EXPECT_FALSE(m.errorText().has_value());
    m.signOut(std::nullopt);
    EXPECT_FALSE(m.signedIn());
    EXPECT_TRUE(spinUntil([&] { return m.busy() == 0; }));
  }
  // The removal is the keyring queue's: whatever goes after it on that queue runs after it.
  auto queued = std::make_shared<std::atomic<bool>>(false);
  Keychain::post([queued] { *queued = true; });
  ASSERT_TRUE(spinUntil([&] { return queued->load(); }));
  EXPECT_FALSE(Keychain::read().has_value()) << "sign-out removes the token";
  AppModel after(false);
  ASSERT_TRUE(spinUntil([&] { return after.busy() == 0; }));
  EXPECT_FALSE(after.signedIn());
  Profile::defaults().remove(Settings::apiBase.key());
}

// The screenshot renderer signs demo models out: the user's real token must outlive that.
TEST(ModelStart, DemoSignOutLeavesTheStoredToken) {
  if (!qEnvironmentVariableIsSet("TIDEWICK_IN_DESKTOP"))
    GTEST_SKIP() << "SKIPPED LOUDLY: only on the throwaway keyring of scripts/with-desktop";
  ASSERT_FALSE(Profile::active());
  NEED(Keychain::save("tw_real_token_5678") ? "" : "no writable keyring on the session bus");
  {
    AppModel demo(true);
    demo.signOut(std::nullopt);
    demo.signOut(QString("Your sign-in ended. Sign in again to keep your alerts coming."));
    EXPECT_FALSE(demo.signedIn());
  }
  EXPECT_EQ(Keychain::read().value_or("(none)").toStdString(), "tw_real_token_5678");
  Keychain::remove();
}

// The keyring is read away from the main thread: a keyring that takes its time to answer (here
// one whose daemon is stopped) holds no window up. Runs on a bus and keyring of its own.
TEST(ModelStart, AKeyringSlowToAnswerBlocksNothing) {
  QTemporaryDir keyringHome;
  EXPECT_EQ(keyring::runChildWithOwnKeyring("stopped", keyringHome.path()), 0);
}

// Without a keyring service, or without any session bus, a profile that never signed in is told
// nothing about a keyring.
TEST(ModelStart, NothingStoredIsNothingToUnlock) {
  QTemporaryFile config;
  ASSERT_TRUE(config.open());
  config.write(keyring::busWithoutServices(QDir::tempPath()));
  config.close();
  const QString self = QCoreApplication::applicationFilePath();
  EXPECT_EQ(
      keyring::runChild({"dbus-run-session", "--config-file=" + config.fileName(), "--", self, "--child", "nokeyring"},
                        QProcessEnvironment::systemEnvironment()),
      0)
      << "no keyring service";
  // No session bus at all, and no display a bus could be started for.
  QProcessEnvironment none = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) none.remove(v);
  EXPECT_EQ(keyring::runChild({self, "--child", "nokeyring"}, none), 0) << "no session bus";
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 3 && QString(argv[1]) == "--child") return child(argv[2]);
  // One home for the whole run: the settings store opens its file at first use and writes there
  // for the rest of the process, so a home of a test's own would be made again by the next test.
  TempHome home;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
