// The check cycle against the stand-in host with a recording installer, and the held-install
// retry.
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <random>

#include "EndlessReply.h"
#include "Fixture.h"
#include "UpdateHost.h"
#include "platform/Paths.h"
#include "support/BadDisk.h"
#include "support/EndlessHold.h"
#include "support/PeakMemory.h"
#include "support/Spin.h"

using namespace KXUpdate;

namespace {
const QString kDot = QStringLiteral(" ") + QChar(0x00B7) + QStringLiteral(" ");
const QString kEll = QString(QChar(0x2026));

// A host that sends an archive without end, in chunks of about `chunk` bytes, and no length.
std::unique_ptr<EndlessReply> endlessArchive(size_t chunk) {
  return std::make_unique<EndlessReply>(
      EndlessReply::Body{200, "PK", std::string(4096, 'x'), chunk, int64_t{1} << 30, "application/zip"});
}

// The most a loopback connection holds in flight: the receiving socket's buffer and the sending
// one's, at the most the kernel lets them grow to.
int64_t socketBuffers() {
  int64_t total = 0;
  for (const char* file : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    QFile f(QString::fromLatin1(file));
    if (f.open(QIODevice::ReadOnly)) total += f.readAll().simplified().split(' ').value(2).toLongLong();
  }
  return total;
}

// A feed record whose archive is that host's.
Appcast feedOf(const EndlessReply& server) {
  Appcast feed;
  feed.version = "2.5";
  feed.build = 400;
  feed.url = QUrl(QString::fromStdString(server.origin() + "/a/t.zip"));
  feed.sha256 = QString(64, u'0');
  feed.signature = QByteArray(64, '\0');
  return feed;
}

bool idle() {
  QMutexLocker lock(&engine().stateLock);
  return !engine().state.inFlight;
}
}  // namespace

class CheckTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    QFile::remove(logPath());
    QDir(platform::Paths::cacheFolder() + "/KXUpdate").removeRecursively();
    installBundle("2.4.1", "318");
    ::chmod(QFile::encodeName(apps).constData(), 0755);
    statuses.clear();
    alerts.clear();
    installs.clear();
    questions.clear();
    pending.clear();
    newer.clear();
    answerWith.reset();
    pendingAnswer = nullptr;
    installFails = false;
    host = std::make_unique<updatehost::UpdateHost>();
    ASSERT_TRUE(host->start());
    setExtraCertificates(host->certificates());
    engine().config.pinnedKeys = {key.publicHex};
    engine().config.feedBase = host->base();
    publish("2.5", 400);
    engine().seams.alert = [this](const QString& title, const QString& message) { alerts << title + " | " + message; };
    engine().seams.install = [this](const QString& staged, bool relaunch, bool foreground, const QString& v, qint64 b) {
      if (installFails) throw err("posix_spawn refused");
      QMutexLocker lock(&installsMutex);
      installs << QStringLiteral("%1 (%2) relaunch=%3 front=%4").arg(v).arg(b).arg(relaunch).arg(foreground);
      lastStaged = staged;
    };
    engine().seams.confirm = [this](const QString& v, qint64 b, std::function<void(bool)> answer) {
      questions << QStringLiteral("%1 (%2)").arg(v).arg(b);
      if (answerWith) answer(*answerWith);
      else pendingAnswer = answer;
    };
    engine().hooks.onStatus = [this](const QString& s) { statuses << s; };
    engine().hooks.onPendingUpdate = [this](const QString& v) { pending << v; };
    engine().hooks.onNewerBuildInstalled = [this](const QString& v) { newer << v; };
  }

  void publish(const QString& version, qint64 build, const QVariantMap& extra = {}, const QString& digest = {},
               updatehost::BundleSpec spec = {}) {
    QTemporaryDir dir;
    if (spec.executable.isEmpty()) spec.executable = "/bin/true";
    spec.version = version;
    spec.build = QString::number(build);
    updatehost::makeBundle(dir.path(), spec, key);
    const QByteArray archive = updatehost::zipFolder(dir.path());
    host->put("/a/t.zip", archive);
    host->put("/" + engine().config.appKey + "/appcast.json",
              updatehost::feed(version, build, host->url("/a/t.zip"),
                               digest.isEmpty() ? updatehost::sha256Hex(archive) : digest,
                               updatehost::signBase64(archive, key), extra));
  }

  void check(bool interactive) {
    checkNow(interactive);
    ASSERT_TRUE(spinUntil(idle));
    drainMain();  // the hooks the check queued on the main thread
  }

  // The status lines with the clock time taken out.
  QStringList lines() const {
    QStringList out;
    for (QString s : statuses) out << s.replace(QRegularExpression(R"(^checked \d{1,2}:\d\d(am|pm))"), "checked T");
    return out;
  }

  std::unique_ptr<updatehost::UpdateHost> host;
  updatehost::Key key = updatehost::makeKey();
  QStringList statuses, alerts, installs, questions, pending, newer;
  std::optional<bool> answerWith;
  std::function<void(bool)> pendingAnswer;
  std::atomic<bool> installFails = false;
  QString lastStaged;
  QMutex installsMutex;
  int installCount() {
    QMutexLocker lock(&installsMutex);
    return int(installs.size());
  }
};

TEST_F(CheckTest, EachOutcomeReportsItsLineHookAndDialog) {
  struct Case {
    const char* name;
    bool interactive;
    std::function<void(CheckTest&)> arrange;
    QStringList statuses;
    QStringList alerts;
    QStringList installs;
    QStringList pending = {};
    QStringList newer = {};
    QStringList questions = {};
    QString log = {};  // a line the updater log holds afterwards
  };
  const QString upToDate = "checked T" + kDot + "up to date" + kDot + "build 318 is the newest published";
  const QString down = "downloading v2.5" + kEll, inst = "installing v2.5" + kEll;
  const std::vector<Case> cases = {
      {"same build",
       true,
       [](CheckTest& t) { t.publish("2.4.1", 318); },
       {upToDate},
       {"You're up to date | Build 318 (v2.4.1) is the newest published build."},
       {}},
      {"published build behind",
       true,
       [](CheckTest& t) { t.publish("2.4.1", 317); },
       {"checked T" + kDot + "build 318 is newer than the published build 317"},
       {"This computer is ahead of the update feed | This computer runs build 318. The newest published build is 317, "
        "so other "
        "computers will not see build 318 until it is published."},
       {}},
      {"older version, higher build", false, [](CheckTest& t) { t.publish("2.4.0", 400); }, {upToDate}, {}, {}},
      {"publication date in the line",
       false,
       [](CheckTest& t) {
         t.publish("2.4.1", 318, {{"pubdate", "2025-03-03T09:30:00"}});
       },
       {upToDate + ", published Mar 3, 9:30am"},
       {},
       {}},
      {"same version, newer build",
       false,
       [](CheckTest& t) { t.publish("2.4.1", 319); },
       {"downloading v2.4.1" + kEll, "installing v2.4.1" + kEll},
       {},
       {"2.4.1 (319) relaunch=1 front=0"}},
      {"the copy on disk is already newer",
       false,
       [](CheckTest& t) { t.installBundle("2.5", "400"); },
       {"checked T" + kDot + "a newer build is installed (v2.5); relaunch to use it"},
       {},
       {},
       {},
       {"2.5 (400)"}},
      {"paused version, background",
       false,
       [](CheckTest&) {
         defaults().set(Prefs::swapFailVersion.key(), "2.5");
         defaults().set(Prefs::swapFailCount.key(), 3);
       },
       {"checked T" + kDot + "v2.5 could not be installed. Automatic retries are paused"},
       {},
       {}},
      {"paused version, interactive asks",
       true,
       [](CheckTest& t) {
         defaults().set(Prefs::swapFailVersion.key(), "2.5");
         defaults().set(Prefs::swapFailCount.key(), 3);
         t.answerWith = true;
       },
       {down, inst},
       {},
       {"2.5 (400) relaunch=1 front=1"},
       {},
       {},
       {"2.5 (400)"}},
      {"needs a newer system",
       true,
       [](CheckTest& t) {
         t.publish("2.5", 400, {{"min_glibc", "99"}});
       },
       {"checked T" + kDot + "v2.5 needs glibc 99"},
       {"Update needs a newer system | v2.5 requires glibc 99."},
       {}},
      {"download off",
       false,
       [](CheckTest&) { defaults().set(Prefs::autoDownload.key(), false); },
       {"checked T" + kDot + "v2.5 available"},
       {},
       {},
       {"2.5"}},
      {"install off",
       false,
       [](CheckTest&) { defaults().set(Prefs::autoInstall.key(), false); },
       {down, "v2.5 ready to install"},
       {},
       {},
       {"2.5"}},
      {"user working",
       false,
       [](CheckTest&) { engine().hooks.shouldDeferInstall = [] { return true; }; },
       {down, "v2.5 ready. Installs on its own when you're not using the app"},
       {},
       {},
       {"2.5"}},
      {"user working, silent installs",
       false,
       [](CheckTest&) {
         engine().hooks.shouldDeferInstall = [] { return true; };
         defaults().set(Prefs::silentWhenActive.key(), true);
       },
       {down, inst},
       {},
       {"2.5 (400) relaunch=1 front=0"}},
      {"interactive, silent installs: no question, not in front",
       true,
       [](CheckTest&) { defaults().set(Prefs::silentWhenActive.key(), true); },
       {down, inst},
       {},
       {"2.5 (400) relaunch=1 front=0"}},
      {"interactive, Install and Relaunch",
       true,
       [](CheckTest& t) { t.answerWith = true; },
       {down, inst},
       {},
       {"2.5 (400) relaunch=1 front=1"},
       {},
       {},
       {"2.5 (400)"}},
      {"interactive, Later",
       true,
       [](CheckTest& t) { t.answerWith = false; },
       {down, "v2.5 ready to install"},
       {},
       {},
       {"2.5"},
       {},
       {"2.5 (400)"}},
      {"interactive, no answer",
       true,
       [](CheckTest&) { engine().config.confirmTimeoutSeconds = 1; },
       {down, "v2.5 ready to install"},
       {},
       {},
       {"2.5"},
       {},
       {"2.5 (400)"}},
      {"wrong digest",
       true,
       [](CheckTest& t) { t.publish("2.5", 400, {}, QString(64, u'0')); },
       {down,
        "checked T" + kDot +
            "v2.5 failed: The update could not be installed. Try again in a moment; Tidewick keeps working as it is."},
       {"Update failed | The update could not be installed. Try again in a moment; Tidewick keeps working as it is."},
       {}},
      {"hand-over fails",
       false,
       [](CheckTest& t) { t.installFails = true; },
       {down, inst,
        "checked T" + kDot +
            "v2.5 failed: The update could not be installed. Try again in a moment; Tidewick keeps working as it is."},
       {},
       {}},
      {"feed unreachable",
       true,
       [](CheckTest& t) { t.host->remove("/" + engine().config.appKey + "/appcast.json"); },
       {"checked T" + kDot + "feed unreachable"},
       {"Couldn't reach the update feed | No update was applied. FEED may be unreachable from this network; the app "
        "keeps working as-is."},
       {}},
      {"a feed reached but unusable: a version of 10 KB",
       true,
       [](CheckTest& t) {
         t.host->put("/" + engine().config.appKey + "/appcast.json",
                     updatehost::feed(QString(10240, u'2'), 400, t.host->url("/a/t.zip"), QString(64, u'0'), "c2ln"));
       },
       {"checked T" + kDot + "feed unusable"},
       {"Couldn't use the update feed | No update was applied. FEED answered, but with an update feed this copy "
        "cannot use; the app keeps working as-is. The updater log at LOG says why."},
       {},
       {},
       {},
       {},
       "app: feed unusable: its version is 10240 characters long, more than 64"},
      {"a feed reached but unusable, background",
       false,
       [](CheckTest& t) {
         t.host->put("/" + engine().config.appKey + "/appcast.json", R"({"version": "2.5", "url": "https://x/t.zip"})");
       },
       {"checked T" + kDot + "feed unusable"},
       {},
       {},
       {},
       {},
       {},
       "app: feed unusable: its sha256 is missing or not text"},
      {"outside Applications",
       true,
       [](CheckTest& t) { t.bundle = t.home + "/Downloads/Tidewick.app"; },
       {},
       {"Updates install into Applications | This copy runs from " + QDir::homePath() +
        "/Downloads/Tidewick.app. Updates install only "
        "into a copy in /Applications or ~/Applications, so open that copy to update."},
       {}},
      {"a copy this account cannot change",
       true,
       [](CheckTest& t) { ::chmod(QFile::encodeName(t.apps).constData(), 0777); },
       {},
       {"Updates install into Applications | This copy runs from " + QDir::homePath() +
        "/Applications/Tidewick.app, which this "
        "account cannot change. Updates install only into a copy in /Applications or ~/Applications that this account "
        "owns and no "
        "other account can change."},
       {}},
      {"a build without an update address",
       true,
       [](CheckTest&) { engine().config.appKey.clear(); },
       {},
       {"Updates are off in this build | This build of Tidewick was made without an update address, so it does not "
        "update "
        "itself. Install a newer build to update it."},
       {}},
      {"after the swap was scheduled",
       true,
       [](CheckTest&) {
         QMutexLocker lock(&engine().stateLock);
         engine().state.swapScheduled = true;
       },
       {"an update is already installing"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange(*this);
    check(c.interactive);
    EXPECT_EQ(lines(), c.statuses) << c.name;
    QStringList expectedAlerts = c.alerts;
    expectedAlerts.replaceInStrings("FEED", engine().config.feedBase);
    expectedAlerts.replaceInStrings("LOG", logPath());
    EXPECT_EQ(alerts, expectedAlerts) << c.name;
    if (!c.log.isEmpty()) {
      EXPECT_TRUE(logText().contains(c.log)) << c.name << "\n" << logText().toStdString();
    }
    EXPECT_EQ(installs, c.installs) << c.name;
    EXPECT_EQ(pending, c.pending) << c.name;
    EXPECT_EQ(newer, c.newer) << c.name;
    EXPECT_EQ(questions, c.questions) << c.name;
    TearDown();
  }
}

// A build whose program does not start here (a library the loader cannot find, a crash or a hang
// before main) is refused before the application is asked to quit for it, and the person is told
// why; the swap would only have given up after the quit, at every check.
TEST_F(CheckTest, ABuildThatDoesNotStartIsRefusedBeforeTheQuitAndSaysWhy) {
  struct Case {
    const char* name;
    bool interactive;
    QString program;
    const char* resource;  // a file in the build that makes its program fail before main
    QString why;           // empty: it starts, and installs
  };
  const std::vector<Case> cases = {
      {"missing library", false, QStringLiteral(KX_NEEDSLIB), nullptr, "it exited with 127 as it started"},
      {"crash before main", true, QStringLiteral(KX_TESTAPP), "crash-before-main",
       "it ended by signal 11 as it started"},
      {"hang before main", false, QStringLiteral(KX_TESTAPP), "hang-before-main",
       "it did not answer --version within 2 seconds"},
      {"control: a program that starts", false, QStringLiteral(KX_TESTAPP), nullptr, ""},
  };
  const QString plain =
      "The new build does not start on this computer, so it was not installed; Tidewick keeps working as it is.";
  for (const Case& c : cases) {
    SetUp();
    // Only the hang waits out the limit, so only it gets a short one: a crash under the sanitizers
    // on a loaded machine can take longer than that to end, with the report it writes first.
    engine().config.probeSeconds = QString(c.why).contains("did not answer") ? 2 : 30;
    answerWith = true;
    updatehost::BundleSpec spec;
    spec.executable = c.program;
    if (c.resource) spec.extraFiles[QStringLiteral("Contents/Resources/") + c.resource] = "";
    publish("2.5", 400, {}, {}, spec);
    check(c.interactive);
    if (c.why.isEmpty()) {
      EXPECT_EQ(installs, QStringList{"2.5 (400) relaunch=1 front=0"}) << c.name << "\n" << logText().toStdString();
    } else {
      EXPECT_EQ(lines(), (QStringList{"downloading v2.5" + kEll, "checked T" + kDot + "v2.5 failed: " + plain}))
          << c.name;
      EXPECT_EQ(alerts, c.interactive ? QStringList{"Update failed | " + plain} : QStringList{}) << c.name;
      EXPECT_TRUE(installs.isEmpty()) << c.name;
      EXPECT_TRUE(questions.isEmpty()) << c.name << ": asked to install a build that does not start";
      EXPECT_TRUE(logText().contains("update to v2.5 failed: the new build does not start: " + c.why))
          << c.name << "\n"
          << logText().toStdString();
      EXPECT_FALSE(hasPendingUpdate()) << c.name;
      QString ignored;
      EXPECT_TRUE(QDir(stagingRoot(&ignored)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty()) << c.name;
    }
    TearDown();
  }
}

TEST_F(CheckTest, TheDetailsGoToTheLogAndHeldBuildsKeepTheirMetadata) {
  publish("2.5", 400, {{"notes", "Faster."}, {"notes_url", "https://tidewick.example/notes"}, {"critical", true}},
          QString(64, u'0'));
  check(true);
  EXPECT_TRUE(logText().contains(QRegularExpression("update to v2\\.5 failed: sha256 mismatch \\(got [0-9a-f]{12}" +
                                                    kEll + ", manifest 000000000000" + kEll + "\\)")));
  EXPECT_TRUE(logText().contains("check started (interactive=true, feed " + engine().config.feedBase + "/" +
                                 engine().config.appKey + ")"));
  EXPECT_TRUE(defaults().contains(Prefs::lastCheck.key()));
  EXPECT_TRUE(
      QDir(platform::Paths::cacheFolder() + "/KXUpdate").entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());

  publish("2.5", 400, {{"notes", "Faster."}, {"notes_url", "https://tidewick.example/notes"}, {"critical", true}});
  defaults().set(Prefs::autoInstall.key(), false);
  check(false);
  QMutexLocker lock(&engine().stateLock);
  EXPECT_EQ(engine().state.pendingVersion, "2.5");
  EXPECT_EQ(engine().state.pendingMetaNotes, "Faster.");
  EXPECT_EQ(engine().state.pendingMetaNotesURL->toString(), "https://tidewick.example/notes");
  EXPECT_TRUE(engine().state.pendingMetaCritical);
}

TEST_F(CheckTest, ASecondRequestWhileOneRunsIsRefusedAndAThrowClearsTheFlag) {
  host->script("/" + engine().config.appKey + "/appcast.json", {.delayMs = 800});
  answerWith = false;
  checkNow(true);
  checkNow(true);
  ASSERT_TRUE(spinUntil(idle));
  drainMain();
  EXPECT_TRUE(alerts.contains(
      "Already checking for updates | A check started a moment ago is still running. If it finds a newer "
      "build, it will offer to install it."));
  host->clearScripts();

  // A check that ends by an unexpected throw leaves no flag behind.
  engine().seams.confirm = [](const QString&, qint64, std::function<void(bool)> answer) { answer(true); };
  engine().seams.install = [](const QString&, bool, bool, const QString&, qint64) { throw std::runtime_error("boom"); };
  check(true);
  EXPECT_TRUE(idle());
  EXPECT_TRUE(logText().contains("check ended by an unexpected error: boom"));
  alerts.clear();
  host->remove("/" + engine().config.appKey + "/appcast.json");
  check(true);
  EXPECT_EQ(alerts.size(), 1);  // it ran
}

TEST_F(CheckTest, AnAnswerAfterTheWaitChangesNothing) {
  engine().config.confirmTimeoutSeconds = 1;
  check(true);
  ASSERT_TRUE(pendingAnswer);
  pendingAnswer(true);
  engine().updateQueue().sync([] {});
  drainMain();
  EXPECT_TRUE(installs.isEmpty());
  EXPECT_TRUE(hasPendingUpdate());
}

// The held-install retry, with the retry five milliseconds instead of five minutes.
TEST_F(CheckTest, TheHeldInstallRetry) {
  engine().config.retryDelayMs = 5;
  std::atomic<int> asked{0};
  // Read on the update queue while the test changes it: one hook, and the answer in an atomic.
  std::atomic<bool> working{true};
  engine().hooks.shouldDeferInstall = [&] {
    ++asked;
    return working.load();
  };
  auto holdOne = [this] {
    QString why;
    const QString b = stagingRoot(&why) + "/KXUpdate-tidewick-linux-x86_64-2.5-400-retry/Tidewick.app";
    QDir().mkpath(b);
    Appcast feed;
    feed.version = "2.5";
    feed.build = 400;
    hold(b, feed);
  };
  auto armed = [] {
    QMutexLocker lock(&engine().stateLock);
    return engine().state.liveWorkRetryArmed;
  };
  // The retry has run and ended: it clears the flag first, and the queue then finishes it.
  auto settled = [&] {
    if (!spinUntil([&] { return !armed(); })) return false;
    engine().updateQueue().sync([] {});
    drainMain();
    return true;
  };

  // Armed twice, runs once; silent off and the user working: re-arms without claiming.
  holdOne();
  armLiveWorkRetry();
  armLiveWorkRetry();
  ASSERT_TRUE(spinUntil([&] { return asked >= 3; }));
  EXPECT_TRUE(hasPendingUpdate());
  EXPECT_TRUE(installs.isEmpty());

  // The user stopped: installs in the background.
  working = false;
  ASSERT_TRUE(spinUntil([&] { return installCount() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(installs.first(), "2.5 (400) relaunch=1 front=0");
  EXPECT_TRUE(lines().contains("installing v2.5" + kEll + " (no longer in use)"));
  EXPECT_FALSE(armed());

  // Automatic install off: ends without re-arming although a build waits.
  holdOne();
  defaults().set(Prefs::autoInstall.key(), false);
  armLiveWorkRetry();
  ASSERT_TRUE(settled());
  EXPECT_FALSE(armed());
  EXPECT_TRUE(hasPendingUpdate());
  defaults().remove(Prefs::autoInstall.key());

  // Silent installs: installs at its first run and never asks.
  {
    QMutexLocker lock(&installsMutex);
    installs.clear();
  }
  asked = 0;
  working = true;
  defaults().set(Prefs::silentWhenActive.key(), true);
  armLiveWorkRetry();
  ASSERT_TRUE(spinUntil([&] { return installCount() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(asked, 0);

  // Three failed hand-overs in a row: the build stays, one status line, no more retries.
  holdOne();
  installFails = true;
  statuses.clear();
  armLiveWorkRetry();
  ASSERT_TRUE(spinUntil(
      [&] { return lines().contains("v2.5 could not start installing; it installs at the next check or on quit"); }));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(armed());
  EXPECT_TRUE(hasPendingUpdate());
  EXPECT_EQ(platform::Log::captured().count("[KXUpdate] held install failed: posix_spawn refused"), 3);
}

// The quit comes while the install question is open, whatever the machine's load: the question
// itself asks for it.
TEST_F(CheckTest, QuitAnswersAnOpenQuestionWithLater) {
  engine().seams.confirm = [this](const QString& v, qint64 b, std::function<void(bool)>) {
    questions << QStringLiteral("%1 (%2)").arg(v).arg(b);
    engine().stop();
  };
  check(true);
  EXPECT_EQ(questions, QStringList{"2.5 (400)"});
  EXPECT_TRUE(installs.isEmpty());
  EXPECT_TRUE(lines().contains("v2.5 ready to install"));
}

// An update host writing an endless feed from a thread of its own: the fetch gives nothing and
// memory stays near its cap (the engine's network thread and Qt's own reader both run apart
// from the main thread; only a bounded read buffer lets the cap keep up).
TEST_F(EngineTest, AnEndlessFeedIsCutOffWithMemoryNearTheCap) {
  constexpr int64_t MiB = 1024 * 1024;
  for (const size_t chunk : {size_t{1} << 20, size_t{64} << 10}) {
    for (const bool busy : {true, false}) {
      SCOPED_TRACE(std::to_string(chunk >> 10) + " KB chunks" + (busy ? ", the network queue busy" : ""));
      const auto server = endlessReply(
          {200, R"({"items":[)", R"({"version":"9.9"},)", chunk, 1 << 30, "application/json; charset=utf-8"},
          busy ? engine().networkQueue().context() : nullptr, 64 * MiB);
      ASSERT_TRUE(server->start());
      PeakMemory peak;
      ASSERT_TRUE(peak.available()) << "the kernel's peak resident memory cannot be reset here";
      const QUrl url(QString::fromStdString(server->origin() + "/tidewick-linux-x86_64/appcast.json"));
      EXPECT_FALSE(syncFetch(QNetworkRequest(url), kMaxFeedBytes, 120));
      engine().networkQueue().sync([] {});
      EXPECT_LT(peak.growthBytes(), 12 * MiB) << "sent " << server->sent() / MiB << " MB";
      printPeak("feed in " + std::to_string(chunk >> 10) + " KB chunks" + (busy ? ", the network queue busy" : ""),
                peak, *server);
    }
  }
}

// An update host that sends an archive without end: the download is cut at the cap and the
// connection closed there, with memory far below the cap, whatever the cap (a small one here, so
// the case runs on a loaded machine), and nothing of it is left in the staging.
TEST_F(EngineTest, AnEndlessArchiveIsCutAtTheCapWithMemoryFarBelowIt) {
  constexpr int64_t MiB = 1024 * 1024;
  constexpr int64_t cap = 64 * MiB;
  engine().config.archiveCapBytes = cap;
  auto server = endlessArchive(size_t{1} << 20);
  ASSERT_TRUE(server->start());
  const Appcast feed = feedOf(*server);
  PeakMemory peak;
  ASSERT_TRUE(peak.available()) << "the kernel's peak resident memory cannot be reset here";
  try {
    downloadAndVerify(feed);
    ADD_FAILURE() << "an endless archive was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.description, "download failed");
  }
  engine().networkQueue().sync([] {});
  EXPECT_LT(peak.growthBytes(), 16 * MiB) << "sent " << server->sent() / MiB << " MB";
  // The server writes until the connection goes: past the cap, no more than the two sockets hold.
  server->waitSent(int64_t{1} << 30);
  EXPECT_LT(server->sent(), cap + socketBuffers() + 2 * MiB) << "the connection stayed open past the cap";
  printPeak("archive, 64 MB cap", peak, *server);
  QString why;
  EXPECT_TRUE(QDir(stagingRoot(&why)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

// A cache with no room for the update: full, or with room for the archive but not for what it
// unpacks to. The check says how much room it needs, as the copy step does, and the next check
// does not download the archive again until there is that much room.
TEST(CheckOnABadDisk, ACacheWithoutRoomSaysSoAndDownloadsAgainOnlyOnceThereIsRoom) {
  for (const char* mode : {"full", "archive-only"}) {
    SCOPED_TRACE(mode);
    const auto [code, output] = baddisk::runChild("CheckTest.DISABLED_ACacheWithoutRoom", mode, QString());
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  }
}

// Run only as the child of the test above.
TEST_F(CheckTest, DISABLED_ACacheWithoutRoom) {
  const QString mode = qEnvironmentVariable(baddisk::kModeVariable);
  if (mode.isEmpty()) GTEST_SKIP() << "runs only as the child of CheckOnABadDisk";
  constexpr qint64 MiB = 1024 * 1024;
  // A build of about 2 MB that does not compress.
  {
    QTemporaryDir dir;
    updatehost::BundleSpec spec;
    spec.executable = "/bin/true";
    spec.version = "2.5";
    spec.build = "400";
    QByteArray noise(2 * MiB, '\0');
    std::mt19937 random(47);
    for (char& c : noise) c = char(random());
    spec.extraFiles["Contents/Resources/noise"] = noise;
    updatehost::makeBundle(dir.path(), spec, key);
    const QByteArray archive = updatehost::zipFolder(dir.path());
    ASSERT_GT(archive.size(), 2 * MiB);
    host->put("/a/t.zip", archive);
    host->put("/" + engine().config.appKey + "/appcast.json",
              updatehost::feed("2.5", 400, host->url("/a/t.zip"), updatehost::sha256Hex(archive),
                               updatehost::signBase64(archive, key)));
  }
  QString why;
  const QString root = stagingRoot(&why);
  ASSERT_FALSE(root.isEmpty()) << why.toStdString();
  ASSERT_EQ(baddisk::mountSmall(root, "8m"), "");
  ASSERT_EQ(baddisk::spoil(root, "full", mode == "full" ? 0 : 3 * MiB), "");
  const QRegularExpression noRoom(QStringLiteral("^not enough disk space: (\\d+) MB needed, (\\d+) MB free on %1$")
                                      .arg(QRegularExpression::escape(root)));

  check(false);
  ASSERT_FALSE(lines().isEmpty());
  const QString failed = QStringLiteral("checked T") + kDot + "v2.5 failed: ";
  ASSERT_TRUE(lines().last().startsWith(failed)) << lines().join('\n').toStdString();
  const auto said = noRoom.match(lines().last().mid(failed.size()));
  ASSERT_TRUE(said.hasMatch()) << lines().last().toStdString();
  EXPECT_GT(said.captured(1).toLongLong(), said.captured(2).toLongLong());
  EXPECT_TRUE(QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty()) << "nothing of it stays";
  const int downloads = host->count("/a/t.zip");
  EXPECT_EQ(downloads, 1);

  // No room yet: the archive is not asked for again.
  statuses.clear();
  check(false);
  EXPECT_EQ(host->count("/a/t.zip"), downloads);
  ASSERT_FALSE(lines().isEmpty());
  EXPECT_TRUE(lines().last().startsWith(QStringLiteral("checked T") + kDot + "v2.5 waits for disk space: "))
      << lines().join('\n').toStdString();
  EXPECT_TRUE(installs.isEmpty());

  // With room again it is downloaded, and installs.
  ASSERT_TRUE(QFile::remove(root + "/filler"));
  statuses.clear();
  check(false);
  EXPECT_EQ(host->count("/a/t.zip"), downloads + 1);
  EXPECT_EQ(installs, QStringList{"2.5 (400) relaunch=1 front=0"}) << lines().join('\n').toStdString();

  if (mode == "full") {
    // A reply that announces no length: the write that finds the disk full says so the same way.
    ASSERT_EQ(baddisk::spoil(root, "full"), "");
    auto endless = endlessArchive(size_t{64} << 10);
    ASSERT_TRUE(endless->start());
    const Appcast feed = feedOf(*endless);
    try {
      downloadAndVerify(feed);
      ADD_FAILURE() << "downloaded onto a full disk";
    } catch (const Error& e) {
      EXPECT_TRUE(noRoom.match(e.description).hasMatch()) << e.description.toStdString();
      EXPECT_EQ(plainFailure(e), e.description);
    }
  }
}

// An install folder this account cannot write (a read-only mount) is found before the download:
// the check says why and fetches nothing, at every check while it stays so, and goes ahead once
// the folder can be written again.
TEST(CheckOnABadDisk, AnInstallFolderThatCannotBeWrittenIsRefusedBeforeTheDownload) {
  const auto [code, output] = baddisk::runChild("CheckTest.DISABLED_AReadOnlyInstallFolder", "read-only", QString());
  EXPECT_EQ(code, 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// Run only as the child of the test above.
TEST_F(CheckTest, DISABLED_AReadOnlyInstallFolder) {
  const QString mode = qEnvironmentVariable(baddisk::kModeVariable);
  if (mode.isEmpty()) GTEST_SKIP() << "runs only as the child of CheckOnABadDisk";
  answerWith = false;
  ASSERT_EQ(baddisk::mountSmall(apps, "1m"), "");
  installBundle("2.4.1", "318");
  ASSERT_EQ(baddisk::spoil(apps, mode), "");
  const QString refused = "the folder " + apps + " is on a read-only disk, so the update cannot be installed there";
  for (const bool interactive : {false, true, false}) {
    SCOPED_TRACE(interactive ? "interactive" : "background");
    statuses.clear();
    alerts.clear();
    check(interactive);
    EXPECT_EQ(host->count("/a/t.zip"), 0) << "downloaded for a folder it cannot install into";
    EXPECT_EQ(lines(), QStringList{"checked T" + kDot + "v2.5 failed: " + refused});
    EXPECT_EQ(alerts, interactive ? QStringList{"Update failed | " + refused} : QStringList{});
    EXPECT_TRUE(installs.isEmpty());
  }
  EXPECT_TRUE(logText().contains("app: update to v2.5 not downloaded: " + refused)) << logText().toStdString();

  ASSERT_EQ(baddisk::mend(apps), "");
  statuses.clear();
  check(false);
  EXPECT_EQ(host->count("/a/t.zip"), 1);
  EXPECT_EQ(installs, QStringList{"2.5 (400) relaunch=1 front=0"}) << lines().join('\n').toStdString();
}

// A build that did not stay up here (a rollback put the previous one back, and noted it) is not
// installed again by itself, within three checks, silently or at quit; a check says so, and a
// check the person asks for says so in a dialog. A newer build in the feed installs as usual.
TEST_F(CheckTest, ABuildThatDidNotStayUpIsNotInstalledAgainByItself) {
  const QString refused =
      "checked T" + kDot + "v2.5 (400) did not stay up when it was installed, so it is not installed again";
  for (const bool silent : {true, false}) {
    const char* mode = silent ? "silent" : "at quit";
    SetUp();
    // As the rollback notes it: the build's identity, its build and its version.
    const QString list = QFileInfo(lockPathFor(QStringLiteral("/"))).path() + "/did-not-stay-up";
    QDir().mkpath(QFileInfo(list).path());
    QFile f(list);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray(64, 'c') + " 400 2.5\n");
    f.close();
    if (silent) defaults().set(Prefs::silentWhenActive.key(), true);
    // At quit: the person is working, so a build is held for the quit.
    else engine().hooks.shouldDeferInstall = [] { return true; };
    for (int i = 0; i < 3; ++i) check(false);
    installPendingOnQuitIfAny();
    EXPECT_EQ(installCount(), 0) << mode << ": " << installs.join(", ").toStdString();
    EXPECT_FALSE(hasPendingUpdate()) << mode;
    EXPECT_EQ(lines().count(refused), 3) << mode << ": " << lines().join('\n').toStdString();
    check(true);
    EXPECT_EQ(installCount(), 0) << mode;
    EXPECT_EQ(alerts, QStringList{"This update did not stay up | Tidewick v2.5 (400) was installed before, but it did "
                                  "not stay up, so the previous version was put back. It is not installed again; a "
                                  "newer build installs as usual."})
        << mode;
    // A newer build.
    publish("2.5", 401);
    check(false);
    if (!silent) {
      EXPECT_TRUE(hasPendingUpdate()) << mode;
      installPendingOnQuitIfAny();
    }
    EXPECT_EQ(installs, QStringList{silent ? "2.5 (401) relaunch=1 front=0" : "2.5 (401) relaunch=0 front=0"})
        << mode << ": " << lines().join('\n').toStdString();
    QFile::remove(list);
  }
}
