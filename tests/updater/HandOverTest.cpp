// The hand-over in this process, a quit that a window refuses, and the whole journey: a copy in
// ~/Applications finds a newer build on the stand-in host, installs it and relaunches into it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "Fixture.h"
#include "UpdateHost.h"
#include "platform/Bundle.h"
#include "platform/CodeSeal.h"
#include "platform/Paths.h"
#include "platform/Signals.h"
#include "support/BadDisk.h"
#include "support/Spin.h"

using namespace KXUpdate;

namespace {
QString readFile(const QString& path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return QString::fromUtf8(f.readAll());
}

QStringList procStat(qint64 pid) {
  const QString s = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
  return s.mid(s.lastIndexOf(')') + 2).split(' ');
}

qint64 shimPid(const QString& log) {
  const auto m = QRegularExpression(R"(swap shim started in its own session \(pid (\d+)\))").match(log);
  return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

void killSession(qint64 pid) {
  if (pid > 0) ::kill(-pid_t(pid), SIGKILL);
}
}  // namespace

class HandOverTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    QFile::remove(logPath());
    QDir(platform::Paths::cacheFolder() + "/KXUpdate").removeRecursively();
    installBundle("1.9", "200");
    engine().seams.terminate = [this] { ++terminations; };
  }
  QString stage() {
    QString why;
    const QString folder = stagingRoot(&why) + "/KXUpdate-tidewick-linux-x86_64-2.0-3-" + QString::number(++staged);
    updatehost::BundleSpec spec;
    spec.executable = "/bin/true";
    spec.version = "2.0";
    spec.build = "3";
    return updatehost::makeBundle(folder, spec, updatehost::makeKey());
  }
  int terminations = 0;
  int staged = 0;
};

TEST_F(HandOverTest, OneScriptPerProcessInASessionOfItsOwnThenTheStamp) {
  const QString s = stage();
  // The stamp is the hand-over's own time: the waits below may take many seconds on a loaded
  // machine (one took 11 s and a comparison with the clock after them failed).
  const double handOverStart = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  swapAndRelaunch(s, false, false, QString("2.0"), 3);
  const double handOverEnd = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  qint64 pid = -1;
  ASSERT_TRUE(spinUntil([&] { return (pid = shimPid(logText())) > 0; }));
  const QStringList stat = procStat(pid);
  ASSERT_GT(stat.size(), 4);
  EXPECT_EQ(stat[3].toLongLong(), pid) << "the script leads a session of its own";
  // While it waits for this process the script briefly holds a pipe of its own for each test
  // of it; one of ours would stay, so between two tests only the three remain, and the script's
  // own hold on the staging.
  QStringList fds;
  EXPECT_TRUE(spinUntil(
      [&] {
        fds = QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                  .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
        return fds == QStringList{"0", "1", "2", "8"};
      },
      60000))
      << fds.join(", ").toStdString();
  for (const char* fd : {"0", "1", "2"})
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)).symLinkTarget(), "/dev/null");
  EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/fd/8").arg(pid)).symLinkTarget(),
            QFileInfo(s).path() + "/" + kStagingHold);
  EXPECT_TRUE(stagingHeld(QFileInfo(s).path())) << "no start or check clears the staging under the script";
  const QString log = logText();
  EXPECT_TRUE(log.contains(QStringLiteral("swap shell spawned: waits for pid %1, then %2 <- %3, no relaunch")
                               .arg(::getpid())
                               .arg(bundle, s)));
  // No user manager on this bus: one line, and the script runs all the same.
  EXPECT_TRUE(log.contains(QStringLiteral("pid %1 stays in the application's cgroup: ").arg(pid)) ||
              log.contains(QStringLiteral("the user manager gave pid %1 a scope of its own").arg(pid)));
  EXPECT_EQ(defaults().stringValue(Prefs::justUpdatedTo.key()), "2.0");
  EXPECT_EQ(defaults().integerValue(Prefs::justUpdatedBuild.key()), 3);
  EXPECT_GE(defaults().doubleValue(Prefs::justUpdatedAt.key()), handOverStart);
  EXPECT_LE(defaults().doubleValue(Prefs::justUpdatedAt.key()), handOverEnd);
  EXPECT_EQ(terminations, 0);

  // A second hand-over starts nothing and only asks again to quit; the build it was given
  // goes, while the one the script installs stays.
  const QString second = stage();
  swapAndRelaunch(second, true, false, QString("2.0"), 3);
  ASSERT_TRUE(spinUntil([&] { return terminations > 0; }));
  drainMain();
  EXPECT_EQ(terminations, 1);
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(second).path()));
  EXPECT_TRUE(QFileInfo::exists(s));
  EXPECT_EQ(logText().count("swap shim started"), 1);
  EXPECT_TRUE(logText().contains(
      "a swap is already staged for this process; re-asking to quit rather than spawning a second swapper"));
  killSession(pid);
}

// What a swap cut off after its exchange left beside the bundle goes at the next check, but
// not while a script holds the bundle's lock, and a .old without the bundle stays for the
// next script to restore.
TEST_F(HandOverTest, EachCheckClearsWhatAnEarlierSwapLeftOutsideASwap) {
  const QStringList left = {bundle + ".old", apps + "/.Tidewick.app.incoming", bundle + ".old.stuck.42"};
  for (const QString& p : left) QDir().mkpath(p + "/Contents/MacOS");
  const auto remaining = [&] {
    QStringList out;
    for (const QString& p : left)
      if (QFileInfo::exists(p)) out << p;
    return out;
  };

  const QString lock = lockPathFor(bundle);
  QDir().mkpath(QFileInfo(lock).path());
  const int fd = ::open(QFile::encodeName(lock).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  checkNow(false);
  ASSERT_TRUE(spinUntil([] { return logText().contains("feed unreachable"); })) << logText().toStdString();
  EXPECT_EQ(remaining(), left) << "a script holds the lock";
  ::close(fd);
  ASSERT_TRUE(spinUntil(
      [] {
        QMutexLocker lock(&engine().stateLock);
        return !engine().state.inFlight;
      },
      60000));

  checkNow(false);
  ASSERT_TRUE(spinUntil([] { return logText().count("feed unreachable") == 2; })) << logText().toStdString();
  EXPECT_EQ(remaining(), QStringList{});
  for (const QString& p : left)
    EXPECT_TRUE(logText().contains("removed what an earlier swap left: " + p)) << p.toStdString();

  // Without the bundle, .old is the application itself.
  QDir(bundle).removeRecursively();
  QDir().mkpath(bundle + ".old");
  EXPECT_EQ(removeSwapLeftovers(bundle), QStringList{});
  EXPECT_TRUE(QFileInfo::exists(bundle + ".old"));
}

TEST_F(HandOverTest, WhatMustNotBeInstalledIsRefusedBeforeAnythingStarts) {
  QTemporaryDir elsewhere;
  QDir().mkpath(elsewhere.path() + "/Tidewick.app");
  struct Case {
    const char* name;
    std::function<QString(HandOverTest&)> staged;
    std::function<void(HandOverTest&)> arrange;
    QString error;
  };
  const std::vector<Case> cases = {
      {"a bundle outside our staging",
       [&](HandOverTest&) { return elsewhere.path() + "/Tidewick.app"; },
       {},
       elsewhere.path() + "/Tidewick.app is not a bundle in an update staging folder"},
      {"our staging root itself",
       [](HandOverTest&) {
         QString why;
         QDir().mkpath(stagingRoot(&why) + "/Tidewick.app");
         return stagingRoot(&why) + "/Tidewick.app";
       },
       {},
       ""},
      {"the preview",
       [](HandOverTest&) { return QStringLiteral("/dev/null"); },
       {},
       "a preview update cannot be installed"},
      {"not in Applications", [](HandOverTest& t) { return t.stage(); },
       [](HandOverTest& t) { t.bundle = t.home + "/Downloads/Tidewick.app"; },
       "this copy is not in /Applications or ~/Applications, so updates install only into a copy that is"},
      {"not an .app", [](HandOverTest& t) { return t.stage(); }, [](HandOverTest& t) { t.bundle.clear(); },
       "not running from an .app bundle"},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.arrange) c.arrange(*this);
    const QString staged = c.staged(*this);
    try {
      swapAndRelaunch(staged, true, false, QString("2.0"), 3);
      ADD_FAILURE() << c.name << ": handed over";
    } catch (const Error& e) {
      if (!c.error.isEmpty()) {
        EXPECT_EQ(e.description, c.error) << c.name;
      }
    }
    EXPECT_FALSE(logText().contains("swap shim started")) << c.name;
    EXPECT_FALSE(defaults().contains(Prefs::justUpdatedTo.key())) << c.name;
    QMutexLocker lock(&engine().stateLock);
    EXPECT_FALSE(engine().state.swapScheduled) << c.name;
  }
  EXPECT_TRUE(logText().isEmpty() || !logText().contains("swap shell spawned"));
}

// A build the bundle's disk cannot hold beside it is refused before the application quits: the
// staging goes at once, and the failure says what is short, on the screen too.
TEST_F(HandOverTest, ABuildTheDiskCannotHoldIsRefusedBeforeTheQuitAndItsStagingGoes) {
  const QString s = stage();
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(QFile::encodeName(apps).constData(), &fs), 0);
  const qint64 free = qint64(fs.f_bavail) * qint64(fs.f_frsize);
  // A file as large as the disk's free space and 100 MB more, taking no room itself.
  QFile big(s + "/Contents/Resources/big");
  QDir().mkpath(s + "/Contents/Resources");
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  ASSERT_TRUE(big.resize(free + 100 * 1024 * 1024));
  big.close();
  try {
    swapAndRelaunch(s, true, false, QString("2.0"), 3);
    ADD_FAILURE() << "handed over";
  } catch (const Error& e) {
    static const QRegularExpression text("^not enough disk space: (\\d+) MB needed, (\\d+) MB free on (.*)$");
    const auto m = text.match(e.description);
    ASSERT_TRUE(m.hasMatch()) << e.description.toStdString();
    EXPECT_GT(m.captured(1).toLongLong(), m.captured(2).toLongLong());
    EXPECT_EQ(m.captured(3), apps);
    EXPECT_EQ(plainFailure(e), e.description);
  }
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(s).path())) << "the staging goes at once";
  EXPECT_FALSE(logText().contains("swap shim started"));
  EXPECT_FALSE(defaults().contains(Prefs::justUpdatedTo.key())) << "no attempt is counted";
  drainMain();
  EXPECT_EQ(terminations, 0) << "the application does not quit for nothing";
}

// A bundle in a folder that cannot be written (a read-only mount): the install is refused before
// the application quits, with the reason, where the script's copy failed after each quit.
TEST(HandOverOnABadDisk, AFolderThatCannotBeWrittenIsRefusedBeforeTheQuit) {
  const auto [code, output] = baddisk::runChild("HandOverTest.DISABLED_AReadOnlyFolder", "read-only", QString());
  EXPECT_EQ(code, 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// Run only as the child of the test above.
TEST_F(HandOverTest, DISABLED_AReadOnlyFolder) {
  const QString mode = qEnvironmentVariable(baddisk::kModeVariable);
  if (mode.isEmpty()) GTEST_SKIP() << "runs only as the child of HandOverOnABadDisk";
  ASSERT_EQ(baddisk::mountSmall(apps, "1m"), "");
  installBundle("1.9", "200");
  ASSERT_EQ(baddisk::spoil(apps, mode), "");
  const QString s = stage();
  try {
    swapAndRelaunch(s, true, false, QString("2.0"), 3);
    ADD_FAILURE() << "handed over";
  } catch (const Error& e) {
    EXPECT_EQ(e.description, "the folder " + apps + " is on a read-only disk, so the update cannot be installed there");
    EXPECT_EQ(plainFailure(e), e.description);
  }
  EXPECT_FALSE(logText().contains("swap shim started")) << logText().toStdString();
  EXPECT_FALSE(defaults().contains(Prefs::justUpdatedTo.key())) << "no attempt is counted";
  drainMain();
  EXPECT_EQ(terminations, 0) << "the application does not quit for nothing";
  killSession(shimPid(logText()));
}

// A swap already scheduled has its room: asked again (the quit is re-asked) when the disk has
// since filled, the install goes on and its staging stays for the script.
TEST_F(HandOverTest, AReAskWhileASwapIsScheduledKeepsItsStagingWhateverTheDiskHolds) {
  const QString s = stage();
  swapAndRelaunch(s, true, false, QString("2.0"), 3);
  ASSERT_TRUE(logText().contains("swap shim started")) << logText().toStdString();
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(QFile::encodeName(apps).constData(), &fs), 0);
  QFile big(s + "/Contents/Resources/big");
  QDir().mkpath(s + "/Contents/Resources");
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  ASSERT_TRUE(big.resize(qint64(fs.f_bavail) * qint64(fs.f_frsize) + 100 * 1024 * 1024));
  big.close();
  try {
    swapAndRelaunch(s, true, false, QString("2.0"), 3);
  } catch (const Error& e) {
    ADD_FAILURE() << e.description.toStdString();
  }
  EXPECT_TRUE(QFileInfo::exists(s)) << "the scheduled script's staging was removed";
  QFile::remove(big.fileName());
  killSession(shimPid(logText()));
  engine().resume();
}

// The quit the install asks for leaves the script to reopen the application; any other quit
// that comes as the install starts (the person's, the session's SIGTERM), before the script is
// spawned or after, tells it not to.
TEST_F(HandOverTest, AQuitThatIsNotTheInstallsOwnTellsTheScriptNotToReopen) {
  enum class Quit { installsOwn, personsAfterTheSpawn, personsBeforeTheSpawn };
  for (const Quit quit : {Quit::installsOwn, Quit::personsAfterTheSpawn, Quit::personsBeforeTheSpawn}) {
    SCOPED_TRACE(int(quit));
    SetUp();
    terminations = 0;
    const QString s = stage();
    if (quit == Quit::personsBeforeTheSpawn) quitStep();
    swapAndRelaunch(s, true, false, QString("2.0"), 3);
    if (quit == Quit::installsOwn) drainMain();
    if (quit != Quit::personsBeforeTheSpawn) quitStep();
    else drainMain();
    EXPECT_EQ(terminations, quit == Quit::installsOwn ? 1 : 0);
    EXPECT_EQ(QFileInfo::exists(noReopenPathFor(bundle)) || logText().contains(", no relaunch"),
              quit != Quit::installsOwn);
    killSession(shimPid(logText()));
    engine().resume();
  }
}

TEST_F(HandOverTest, QuitAtQuitTimeInstallsThePendingBuildOnceWithoutRelaunch) {
  QStringList installs;
  engine().seams.install = [&](const QString& s, bool relaunch, bool, const QString& v, qint64) {
    installs << QStringLiteral("%1 %2 %3").arg(s).arg(relaunch).arg(v);
  };
  const QString s = stage();
  Appcast feed;
  feed.version = "2.0";
  feed.build = 3;
  hold(s, feed);
  installPendingOnQuitIfAny();
  installPendingOnQuitIfAny();
  EXPECT_EQ(installs, QStringList{s + " 0 2.0"});

  // Outside Applications: one refusal line, nothing installed, the build stays pending.
  hold(s, feed);
  bundle = home + "/Downloads/Tidewick.app";
  installPendingOnQuitIfAny();
  EXPECT_EQ(installs.size(), 1);
  EXPECT_TRUE(hasPendingUpdate());
  EXPECT_TRUE(logText().contains("pending install refused: " + bundle + " is not an installable location"));
}

TEST_F(HandOverTest, InstallNowHandsOverOnTheQueueAndPutsTheBuildBackWhenItFails) {
  std::atomic<int> calls{0};
  engine().seams.install = [&](const QString&, bool relaunch, bool foreground, const QString&, qint64) {
    ++calls;
    EXPECT_TRUE(relaunch);
    EXPECT_TRUE(foreground);
    throw err("posix_spawn refused");
  };
  const QString s = stage();
  Appcast feed;
  feed.version = "2.0";
  hold(s, feed);
  installPendingNow();
  ASSERT_TRUE(spinUntil([&] { return calls == 1; }));
  EXPECT_TRUE(spinUntil([] { return hasPendingUpdate(); }));
  EXPECT_TRUE(spinUntil(
      [] { return platform::Log::captured().contains("[KXUpdate] pending install failed: posix_spawn refused"); }));
}

TEST_F(HandOverTest, RelaunchIntoTheBuildOnDiskWaitsForThisProcessThenOpensIt) {
  installBundle("2.1", "7");
  relaunchIntoInstalledBuild(false);
  ASSERT_TRUE(spinUntil([&] { return terminations > 0; }));
  drainMain();
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(logText().contains("relaunching into the installed v2.1 (7), in the background"));
  EXPECT_EQ(defaults().stringValue(Prefs::justUpdatedTo.key()), "2.1");
  const qint64 pid = shimPid(logText());
  ASSERT_GT(pid, 0);
  const QString cmd = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
  EXPECT_TRUE(
      cmd.contains("KX_BACKGROUND_LAUNCH=1 /usr/bin/setsid -f " + shellQuote(bundle + "/Contents/MacOS/tidewick")))
      << cmd.toStdString();
  killSession(pid);
}

// The test application: a copy whose window refuses to close still quits for the update.
TEST(QuitForUpdate, ARefusedQuitRunsTheQuitWorkOnceAndExitsWithZeroAfterThreeSeconds) {
  QTemporaryDir dir;
  const QString out = dir.filePath("out");
  QProcess app;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KXU_TEST_OUT", out);
  env.insert("KXU_TEST_MODE", "refuse-quit");
  app.setProcessEnvironment(env);
  QElapsedTimer t;
  t.start();
  app.start(QStringLiteral(KX_TESTAPP), {});
  ASSERT_TRUE(app.waitForFinished(120000));
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0);
  EXPECT_GE(t.elapsed(), 3000);
  const QString text = readFile(out);
  EXPECT_TRUE(text.contains("close refused")) << text.toStdString();
  EXPECT_EQ(text.count("quit work"), 1) << text.toStdString();
  EXPECT_FALSE(text.contains("exit ")) << "the event loop never returned";
}

class JourneyTest : public EngineTest {
 public:
  void TearDown() override {
    for (qint64 pid : launched) ::kill(pid_t(pid), SIGKILL);
    EngineTest::TearDown();
  }
  QList<qint64> launched;
};

TEST_F(JourneyTest, AnIdleBackgroundCheckInstallsTheNewBuildWhichStartsAndSaysSo) {
  QFile::remove(logPath());
  QDir(platform::Paths::cacheFolder() + "/KXUpdate").removeRecursively();
  QDir(bundle).removeRecursively();
  const updatehost::Key key = updatehost::makeKey();
  updatehost::BundleSpec spec;
  spec.executable = QStringLiteral(KX_TESTAPP);
  spec.exchangeTool = QStringLiteral(KX_EXCHANGE);
  spec.version = "1.0";
  spec.build = "1";
  updatehost::makeBundle(apps, spec, key);

  updatehost::UpdateHost host;
  ASSERT_TRUE(host.start());
  QTemporaryDir build;
  spec.version = "2.0";
  spec.build = "3";
  updatehost::makeBundle(build.path(), spec, key);
  const QByteArray archive = updatehost::zipFolder(build.path());
  host.put("/a/tidewick-2.0.zip", archive);
  // A key of this run's own: the check signal is heard by every process on the bus, and other
  // suites' updaters listen for the standard key's.
  const QString appKeyHere = QStringLiteral("tidewick-journey-%1").arg(::getpid());
  host.put("/" + appKeyHere + "/appcast.json",
           updatehost::feed("2.0", 3, host.url("/a/tidewick-2.0.zip"), updatehost::sha256Hex(archive),
                            updatehost::signBase64(archive, key)));

  QTemporaryDir dir;
  const QString ca = dir.filePath("ca.pem"), out = dir.filePath("out");
  QFile caFile(ca);
  caFile.open(QIODevice::WriteOnly);
  caFile.write(host.certificatePem());
  caFile.close();
  QProcess v1;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KXU_TEST_OUT", out);
  env.insert("KXU_TEST_APPKEY", appKeyHere);
  env.insert("KXU_TEST_FEED", host.base());
  env.insert("KXU_TEST_KEYS", key.publicHex);
  env.insert("KXU_TEST_CA", ca);
  v1.setProcessEnvironment(env);
  v1.start(bundle + "/Contents/MacOS/tidewick", {});
  ASSERT_TRUE(spinUntil([&] { return readFile(out).contains("ready"); })) << readFile(out).toStdString();

  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(platform::Signals::post("kxupdate." + appKeyHere + ".checkForUpdates"));
  ASSERT_TRUE(v1.waitForFinished(120000)) << readFile(out).toStdString() << logText().toStdString();
  EXPECT_EQ(v1.exitCode(), 0);
  // The script reads every process's executable each time it looks for a copy: on two busy
  // cores the swap and relaunch can take minutes.
  ASSERT_TRUE(spinUntil([&] { return readFile(out).contains("justUpdated 2.0"); }, 300000))
      << readFile(out).toStdString() << "\n"
      << logText().toStdString();
  const auto started = QRegularExpression(R"(started 2\.0 \(3\) pid (\d+) background)").match(readFile(out));
  ASSERT_TRUE(started.hasMatch()) << readFile(out).toStdString();
  launched << started.captured(1).toLongLong();
  std::printf("journey: signal to the new build's engine().hooks.onJustUpdated in %lld ms\n", t.elapsed());
  // The script lets the new copy settle before it drops the previous bundle and ends.
  ASSERT_TRUE(spinUntil([&] { return logText().contains("shim: done; relaunch requested"); }, 300000))
      << logText().toStdString();

  EXPECT_EQ(platform::Bundle::readInfo(bundle + "/Contents/Info").value("CFBundleShortVersionString"), "2.0");
  EXPECT_TRUE(platform::CodeIdentity::verifySeal(bundle).ok());
  EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"Tidewick.app"});
  EXPECT_TRUE(QDir(platform::Paths::cacheFolder() + "/KXUpdate").entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
      << "no staging left";

  // The story of the update, app and shim lines in the order they happened.
  const QString log = logText();
  const QStringList order = {"app: background check requested by notification",
                             "app: check started (interactive=false",
                             "app: feed says v2.0 (3); running v1.0 (1)",
                             "app: downloading v2.0",
                             "app: sha256 matches the manifest",
                             "app: archive signature verifies",
                             "app: verified (seal, key",
                             "app: installing v2.0",
                             "app: swap shell spawned: waits for pid",
                             "app: swap shim started in its own session",
                             "app: quit requested so the staged update can install",
                             "shim: pid ",
                             "shim: installed " + bundle + " (build 3), exchanged in one step",
                             "shim: verified: a bundle is present at " + bundle};
  qsizetype at = 0;
  for (const QString& line : order) {
    const qsizetype found = log.indexOf(line, at);
    EXPECT_GE(found, 0) << "missing or out of order: " << line.toStdString() << "\n" << log.toStdString();
    if (found >= 0) at = found;
  }
  // Then the new copy starts while the script watches it settle: their lines interleave.
  const qsizetype relaunched = log.indexOf("shim: relaunched OK (attempt 1)", at);
  EXPECT_GT(relaunched, at);
  EXPECT_GT(log.indexOf("shim: done; relaunch requested", relaunched), relaunched);
  EXPECT_GT(log.indexOf("app: running v2.0 after a swap; update took ", at), at);
  const auto took = QRegularExpression(R"(update took ([0-9.]+) s)").match(log);
  if (took.hasMatch())
    std::printf("journey: update took %s s (swap start to the new build's start)\n", qPrintable(took.captured(1)));
}

// The preview switches count only when their value is exactly "1".
TEST(PreviewSwitches, OnlyOneShowsThePreview) {
  struct Case {
    const char *toast, *card, *want;
  };
  const std::vector<Case> cases = {
      {"1", "", "preview toast=1 card=0"},
      {"true", "", "preview toast=0 card=0"},
      {"", "1", "preview toast=0 card=1"},
      {"", "yes", "preview toast=0 card=0"},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KXU_TEST_OUT", dir.filePath("out"));
    env.insert("KXU_TEST_MODE", "preview");
    env.insert("KX_UPDATE_PREVIEW_TOAST", c.toast);
    env.insert("KX_UPDATE_PREVIEW_CARD", c.card);
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(KX_TESTAPP), {});
    ASSERT_TRUE(app.waitForFinished(120000));
    EXPECT_TRUE(readFile(dir.filePath("out")).contains(c.want))
        << c.toast << "/" << c.card << ": " << readFile(dir.filePath("out")).toStdString();
  }
}
