// Runs against the real Secret Service of the session bus (scripts/with-desktop starts one).
// Cases that need another process state (a test profile, a locked keyring, no bus) run this
// binary again as a child.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

#include "core/Keychain.h"
#include "core/Life.h"
#include "platform/Log.h"
#include "support/Keyring.h"
#include "support/TempHome.h"

using platform::Keychain::Status;

namespace {

// Child modes; print one word per step and exit 0 when every step held.
int child(const QString& mode) {
  // Each failing step below has its own exit code. The parent expects 0, so the number in its
  // failure message tells which step broke.
  if (mode == "profile") {
    // TIDEWICK_PROFILE_DIR is set by the parent; the real keyring holds a token.
    const bool ok = !Keychain::read() && !Keychain::save("from-profile");
    // Must not reach the real keyring either; the parent checks afterwards that its token is still
    // there.
    Keychain::remove();
    return ok ? 0 : 1;
  }
  if (mode == "locked") {
    TempHome home;
    // A token has to exist before locking, so that the read below can tell "locked" from "nothing
    // stored".
    if (!Keychain::save("secret-token-4711")) return 10;
    if (!keyring::lockDefaultCollection()) return 11;
    const auto r = Keychain::readToken();
    if (r.status != Status::Locked || r.token) return 12;
    if (Keychain::save("secret-token-4712")) return 13;
    // The wrapper's save only says that it failed; the platform call shows that the reason was the
    // lock.
    if (platform::Keychain::save(Keychain::kService, Keychain::kAccount, Keychain::kLabel, "x") != Status::Locked)
      return 14;
    // Nothing fell back to a file.
    if (keyring::anyFileHolds(home.path(), "secret-token-471")) return 15;
    return 0;
  }
  if (mode == "nobus") {
    const auto r = Keychain::readToken();
    // Without a bus the answer must be Unavailable, not NotFound, which would look like a user who
    // never signed in.
    if (r.status != Status::Unavailable || r.token) return 20;
    if (Keychain::save("t")) return 21;
    return 0;
  }
  // An unknown mode must not exit 0, or a misspelt mode in a parent test would pass.
  return 99;
}

}  // namespace

TEST(Keychain, SaveReplacesAndRoundTrips) {
  NEED_KEYRING();
  // Clears what an earlier run may have left, so that NotFound below is certain.
  Keychain::remove();
  EXPECT_EQ(Keychain::readToken().status, Status::NotFound);
  ASSERT_TRUE(Keychain::save("first"));
  ASSERT_TRUE(Keychain::save("second"));
  // Exactly one label proves that the second save replaced the item instead of adding another
  // beside it.
  EXPECT_EQ(keyring::itemLabels(Keychain::kService, Keychain::kAccount), QStringList{Keychain::kLabel});
  EXPECT_EQ(Keychain::read(), QString("second"));
  const QString unicode = QString::fromUtf8("tök€n-🌊-日本");
  ASSERT_TRUE(Keychain::save(unicode));
  EXPECT_EQ(Keychain::read(), unicode);
  // These two bytes are not valid UTF-8. They are stored through the platform layer under the same
  // service and account, so the reader finds them and must return nothing, not a garbled token.
  ASSERT_EQ(
      platform::Keychain::save(Keychain::kService, Keychain::kAccount, Keychain::kLabel, QByteArray("\xff\xfe", 2)),
      Status::Ok);
  EXPECT_FALSE(Keychain::read());
  Keychain::remove();
  EXPECT_TRUE(keyring::itemLabels(Keychain::kService, Keychain::kAccount).isEmpty());
  EXPECT_FALSE(Keychain::read());
}

TEST(Keychain, TestProfileLeavesTheKeyringAlone) {
  NEED_KEYRING();
  ASSERT_TRUE(Keychain::save("real-token"));
  QTemporaryDir profile;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Only the child's copy of the environment gets the variable; this process keeps using the real
  // keyring.
  env.insert("TIDEWICK_PROFILE_DIR", profile.path());
  EXPECT_EQ(keyring::runChild({QCoreApplication::applicationFilePath(), "--child", "profile"}, env), 0);
  EXPECT_EQ(Keychain::read(), QString("real-token"));
  Keychain::remove();
}

TEST(Keychain, LockedKeyringIsAnErrorNotSignedOut) {
  // A private bus with its own unlocked keyring, locked by the child through the Secret Service.
  QTemporaryDir keyringHome;
  EXPECT_EQ(keyring::runChildWithOwnKeyring("locked", keyringHome.path()), 0);
}

TEST(Keychain, NoSessionBusIsAnError) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The address is set but leads to no socket, so connecting fails. Just removing the variable
  // could let a D-Bus library look for a bus elsewhere.
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tidewick-bus");
  EXPECT_EQ(keyring::runChild({QCoreApplication::applicationFilePath(), "--child", "nobus"}, env), 0);
}

TEST(Life, MutedWritesNothing) {
  platform::Log::setCapture(true);
  // The percent signs must come out unchanged, which shows that the message is treated as text and
  // not as a format string.
  Life::log("launched 1.0 (1) from /opt/Tidewick %s %n");
  Life::setMuted(true);
  Life::log("quitting");
  // Muting is shared by the whole process, so it is undone before anything else logs.
  Life::setMuted(false);
  const QStringList lines = platform::Log::captured();
  platform::Log::setCapture(false);
  EXPECT_EQ(lines, QStringList{"[life] launched 1.0 (1) from /opt/Tidewick %s %n"});
}

TEST(Life, LaunchedLineWritesAQuestionMarkForAMissingVersionOrBuild) {
  struct Case {
    const char* version;
    const char* build;
    const char* line;
  };
  // Null, empty and blank values all count as missing, and version and build are replaced
  // independently.
  for (const Case& c : std::vector<Case>{{"1.0.0", "42", "launched 1.0.0 (42) from /opt/tw"},
                                         {nullptr, "42", "launched ? (42) from /opt/tw"},
                                         {"1.0.0", "", "launched 1.0.0 (?) from /opt/tw"},
                                         {" ", nullptr, "launched ? (?) from /opt/tw"}})
    EXPECT_EQ(Life::launchedLine(c.version, c.build, "/opt/tw"), QString(c.line));
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Handled before GoogleTest starts, so a child runs its one mode and no tests. The application
  // object comes first because the child modes use Qt as well.
  if (argc == 3 && QString(argv[1]) == "--child") return child(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
