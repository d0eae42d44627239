#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/Paths.h"
#include "platform/Profile.h"
#include "platform/SingleInstance.h"
#include "support/Spin.h"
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
// A session with no runtime folder: the single-copy rule must find a folder of its own.
struct NoRuntimeDir {
  QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR"), savedTmp = qgetenv("TMPDIR");
  explicit NoRuntimeDir(const QString& tmp) {
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", qPrintable(tmp), 1);
  }
  ~NoRuntimeDir() {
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

// A launch hands its arguments to the running copy in this process, from a thread of its own, and
// whether the copy answered that it took them. The copy writes its answer from this thread's loop,
// which turns until the launch has it: stopping once the arguments arrived left the answer
// unwritten on a slow machine.
bool forwardedAndTaken(platform::SingleInstance& launch, const QStringList& args) {
  std::atomic<bool> taken{false}, answered{false};
  std::thread sender([&] {
    taken = launch.forward(args).kind == platform::SingleInstance::Answer::Kind::Taken;
    answered = true;
  });
  QElapsedTimer t;
  t.start();
  while (!answered && t.elapsed() < kPatienceMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  sender.join();
  return taken;
}
}  // namespace

TEST(SingleInstance, OneCopyOwnsAPrivateSocket) {
  TempHome home;
  QTemporaryDir tmp;
  NoRuntimeDir env(tmp.path());
  platform::SingleInstance first("test.single." + QString::number(getpid()));
  ASSERT_EQ(first.claim(), platform::SingleInstance::Role::Primary);
  EXPECT_TRUE(Paths::isUnder(first.socketPath(), home.path() + "/state")) << first.socketPath().toStdString();
  EXPECT_EQ(modeOf(QFileInfo(first.socketPath()).path()) & 077, 0u);
  EXPECT_EQ(modeOf(first.socketPath()) & 077, 0u) << "the socket is the owner's alone";
  platform::SingleInstance second("test.single." + QString::number(getpid()));
  EXPECT_EQ(second.claim(), platform::SingleInstance::Role::Secondary);
  platform::SingleInstance other("test.other." + QString::number(getpid()));
  EXPECT_EQ(other.claim(), platform::SingleInstance::Role::Primary) << "another identifier runs";
}

// Without a runtime folder, whatever another account planted in the shared temp folder (its
// own folder, or one anyone may enter) neither stops the first copy nor hides it from the next.
TEST(SingleInstance, APlantedTempFolderNeitherBlocksNorSplitsTheCopies) {
  for (const bool foreign : {true, false}) {
    TempHome home;
    QTemporaryDir tmp;
    NoRuntimeDir env(tmp.path());
    const QString planted = tmp.path() + "/tidewick-" + QString::number(getuid());
    ASSERT_TRUE(QDir().mkpath(planted + "/tidewick"));
    ::chmod(qPrintable(planted), 0777);
    if (foreign && getuid() == 0) {
      ASSERT_EQ(::chown(qPrintable(planted), 65534, 65534), 0);
    }
    const QString id = "test.planted." + QString::number(getpid());
    platform::SingleInstance first(id);
    ASSERT_EQ(first.claim(), platform::SingleInstance::Role::Primary) << "foreign " << foreign;
    EXPECT_FALSE(Paths::isUnder(first.socketPath(), tmp.path()));
    QStringList got;
    QObject::connect(&first, &platform::SingleInstance::received, [&](const QStringList& a) { got = a; });
    platform::SingleInstance second(id);
    ASSERT_EQ(second.claim(), platform::SingleInstance::Role::Secondary) << "foreign " << foreign;
    const QStringList args{"tidewick", "tidewick://auth/x"};
    EXPECT_TRUE(forwardedAndTaken(second, args));
    EXPECT_EQ(got, args);
    EXPECT_TRUE(QDir(planted + "/tidewick").isEmpty()) << "nothing of ours in the planted folder";
  }
}

// A lock folder of this user's that others can enter is closed to them before it is used; one of
// another user is refused, never listened in, and the refusal names it and how to repair it.
TEST(SingleInstance, ALockFolderOthersCanEnterIsClosedAndAnotherUsersRefused) {
  for (const bool foreign : {false, true}) {
    if (foreign && getuid() != 0) {
      std::printf("[ SKIPPED  ] another user's folder: giving it away needs root (CI runs as root)\n");
      continue;
    }
    TempHome home;
    QTemporaryDir tmp;
    NoRuntimeDir env(tmp.path());
    platform::SingleInstance probe("test.shared." + QString::number(getpid()));
    const QString folder = QFileInfo(probe.lockPath()).path();
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(qPrintable(folder), 0777);
    if (foreign) {
      ASSERT_EQ(::chown(qPrintable(folder), 65534, 65534), 0);
    }
    platform::SingleInstance copy("test.shared." + QString::number(getpid()));
    if (foreign) {
      EXPECT_EQ(copy.claim(), platform::SingleInstance::Role::Failed);
      EXPECT_FALSE(QFileInfo::exists(copy.socketPath()));
      // Root, as here, is told to leave another account's folder be, never to take it.
      EXPECT_TRUE(copy.failure().startsWith(folder + " belongs to ")) << copy.failure().toStdString();
      EXPECT_TRUE(copy.failure().contains("Do not run Tidewick as root on another account's folders"))
          << copy.failure().toStdString();
      EXPECT_FALSE(copy.failure().contains("chown")) << copy.failure().toStdString();
    } else {
      EXPECT_EQ(copy.claim(), platform::SingleInstance::Role::Primary);
      EXPECT_EQ(modeOf(folder) & 07777, 0700u);
    }
  }
}

// A peer on the socket is only trusted to send a launch's few arguments: a claimed count the
// message could never hold is refused before anything is reserved, and the peer is told why;
// the running copy goes on serving launches.
TEST(SingleInstance, AClaimedArgumentCountIsCappedBeforeAnythingIsReserved) {
  TempHome home;
  QTemporaryDir tmp;
  NoRuntimeDir env(tmp.path());
  const QString id = "test.count." + QString::number(getpid());
  platform::SingleInstance first(id);
  ASSERT_EQ(first.claim(), platform::SingleInstance::Role::Primary);
  QStringList got;
  QObject::connect(&first, &platform::SingleInstance::received, [&](const QStringList& a) { got = a; });
  for (const quint32 count : {0xFFFFFFF0u, 100000u}) {
    QLocalSocket peer;
    peer.connectToServer(first.socketPath());
    ASSERT_TRUE(peer.waitForConnected(kPatienceMs));
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out << quint32(0x54574b31) << count << QString("tidewick://auth/x");
    peer.write(payload);
    ASSERT_TRUE(peer.waitForBytesWritten(kPatienceMs));
    QByteArray answer;
    EXPECT_TRUE(spinUntil([&] {
      peer.waitForReadyRead(5);
      answer += peer.readAll();
      return answer.endsWith('\n') || peer.state() == QLocalSocket::UnconnectedState;
    })) << "count "
        << count;
    EXPECT_EQ(answer, QString("rit passed %1 arguments, more than the 256 a launch may pass\n").arg(count).toUtf8())
        << "count " << count;
  }
  EXPECT_TRUE(got.isEmpty());
  platform::SingleInstance second(id);
  ASSERT_EQ(second.claim(), platform::SingleInstance::Role::Secondary);
  const QStringList args{"tidewick", "tidewick://auth/after"};
  EXPECT_TRUE(forwardedAndTaken(second, args));
  EXPECT_EQ(got, args);
}

// A copy of an older build answers a launch it took with "k" alone and refuses one by hanging
// up: a launch of this build reads both, the second as a refusal (said at once, never a wait for
// an answer that cannot come), and the running copy is never taken for a gone one.
TEST(SingleInstance, AnOlderRunningCopyIsUnderstood) {
  TempHome home;
  QTemporaryDir tmp;
  NoRuntimeDir env(tmp.path());
  const QString id = "test.older." + QString::number(getpid());
  platform::SingleInstance holder(id);
  ASSERT_EQ(holder.claim(), platform::SingleInstance::Role::Primary);
  using Kind = platform::SingleInstance::Answer::Kind;
  for (const bool takes : {true, false}) {
    // The older copy's socket in place of this one's; the lock stays held by a live process.
    QLocalServer older;
    older.setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(holder.socketPath());
    ASSERT_TRUE(older.listen(holder.socketPath()));
    QObject::connect(&older, &QLocalServer::newConnection, [&] {
      while (QLocalSocket* s = older.nextPendingConnection()) {
        QObject::connect(s, &QLocalSocket::readyRead, s, [s, takes] {
          if (!takes) return s->abort();
          s->readAll();
          s->write("k");
          s->flush();
        });
      }
    });
    platform::SingleInstance launch(id);
    ASSERT_EQ(launch.claim(), platform::SingleInstance::Role::Secondary);
    platform::SingleInstance::Answer answer;
    std::atomic<bool> done{false};
    std::thread sender([&] {
      answer = launch.forward({"tidewick", "tidewick://auth/x"}, std::chrono::milliseconds(kPatienceMs));
      done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done.load(); }));
    sender.join();
    EXPECT_EQ(answer.kind, takes ? Kind::Taken : Kind::Refused) << "takes " << takes;
    EXPECT_EQ(answer.reason, QString());
    EXPECT_EQ(answer.holder.pid, qint64(getpid()));
    EXPECT_TRUE(answer.holder.tidewick);
  }
}
