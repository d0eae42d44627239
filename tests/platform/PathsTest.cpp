#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/Profile.h"
#include "platform/SingleInstance.h"
#include "support/TempHome.h"

namespace Paths = platform::Paths;

TEST(Paths, UnderComparesWholeFolders) {
  struct C {
    const char *path, *folder;
    bool under;
  };
  const C cases[] = {
      {"/tmp/p/Application Support", "/tmp/p", true},
      {"/tmp/p/x", "/tmp/p/", true},
      {"/tmp/p2/Application Support", "/tmp/p", false},
      {"/tmp/p", "/tmp/p", false},
      {"/tmp/p/x", "", false},
  };
  for (const C& c : cases) EXPECT_EQ(Paths::isUnder(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

TEST(Paths, OrdinaryLocationsFollowXdg) {
  TempHome home;
  const QString h = home.path();
  EXPECT_EQ(Paths::supportFolder(), h + "/data/Tidewick");
  EXPECT_EQ(Paths::cacheFolder(), h + "/cache/Tidewick");
  EXPECT_EQ(Paths::stateFolder(), h + "/state/Tidewick");
  EXPECT_EQ(Paths::preferencesFolder(), h + "/config/Tidewick");
  EXPECT_EQ(Paths::codeSocketPath(), h + "/data/Tidewick/ostrel-codes.sock");
  EXPECT_EQ(Paths::messagesFolder(), h + "/Library/Messages");
  setenv("XDG_DATA_HOME", "relative/data", 1);  // the basedir rules ignore relative paths
  EXPECT_EQ(Paths::supportFolder(), h + "/.local/share/Tidewick");
}

TEST(Profile, SuiteNameIsDerivedFromTheFolder) {
  EXPECT_EQ(Profile::suiteFor("/tmp/profile"), "com.quorvane.tidewick.profile.902e721c176a40ea");
  EXPECT_NE(Profile::suiteFor("/tmp/profile2"), Profile::suiteFor("/tmp/profile"));
  EXPECT_EQ(Profile::suiteFor("/tmp/profile").size(), 30 + 16);
}

namespace {
// Points the single-copy folder at the shared-temp fallback inside `tmp`.
struct FallbackRuntime {
  QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR"), savedTmp = qgetenv("TMPDIR");
  explicit FallbackRuntime(const QString& tmp) {
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", qPrintable(tmp), 1);
  }
  ~FallbackRuntime() {
    if (savedRuntime.isNull()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", savedRuntime.constData(), 1);
    if (savedTmp.isNull()) unsetenv("TMPDIR");
    else setenv("TMPDIR", savedTmp.constData(), 1);
  }
};

mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::lstat(qPrintable(path), &st) == 0 ? st.st_mode : 0;
}
}  // namespace

TEST(SingleInstance, OneCopyOwnsAPrivateSocket) {
  QTemporaryDir tmp;
  FallbackRuntime env(tmp.path());
  platform::SingleInstance first("test.single." + QString::number(getpid()));
  ASSERT_EQ(first.claim(), platform::SingleInstance::Role::Primary);
  EXPECT_EQ(modeOf(QFileInfo(first.socketPath()).path()) & 077, 0u);
  EXPECT_EQ(modeOf(tmp.path() + "/tidewick-" + QString::number(getuid())) & 077, 0u);
  EXPECT_EQ(modeOf(first.socketPath()) & 077, 0u) << "the socket is the owner's alone";
  platform::SingleInstance second("test.single." + QString::number(getpid()));
  EXPECT_EQ(second.claim(), platform::SingleInstance::Role::Secondary);
  platform::SingleInstance other("test.other." + QString::number(getpid()));
  EXPECT_EQ(other.claim(), platform::SingleInstance::Role::Primary) << "another identifier runs";
}

// A fallback folder someone else could enter is refused, never listened in.
TEST(SingleInstance, RefusesASharedFallbackFolder) {
  QTemporaryDir tmp;
  FallbackRuntime env(tmp.path());
  const QString planted = tmp.path() + "/tidewick-" + QString::number(getuid());
  ASSERT_TRUE(QDir().mkpath(planted + "/tidewick"));
  ::chmod(qPrintable(planted + "/tidewick"), 0700);
  ::chmod(qPrintable(planted), 0777);
  platform::SingleInstance copy("test.planted." + QString::number(getpid()));
  EXPECT_EQ(copy.claim(), platform::SingleInstance::Role::Failed);
  EXPECT_FALSE(QFileInfo::exists(copy.socketPath()));
}
