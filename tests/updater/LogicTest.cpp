// Feed and version rules, the installable-location rules, the pending build, the policy
// switches, the start-up bookkeeping and the log.
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "Fixture.h"
#include "platform/Bundle.h"
#include "platform/DesktopEntry.h"
#include "platform/LoginItem.h"
#include "platform/Paths.h"
#include "support/Spin.h"

using namespace KXUpdate;

namespace {
QByteArray doc(const QVariantMap& overrides) {
  QJsonObject o{{"version", "2.5"},
                {"url", "https://updates.example/tidewick-2.5.zip"},
                {"sha256", QString(64, u'a')},
                {"build", 400}};
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (it.value().isNull()) o.remove(it.key());
    else o.insert(it.key(), QJsonValue::fromVariant(it.value()));
  }
  return QJsonDocument(o).toJson();
}
}  // namespace

TEST(Feed, DocumentsReadAsThePartsOfTheRecordAllow) {
  struct Case {
    const char* name;
    QByteArray json;
    bool usable;
    std::function<void(const Appcast&)> check;
  };
  const QString longNotes = QString(1500, u'n');
  const std::vector<Case> cases = {
      {"plain", doc({}), true,
       [](const Appcast& a) {
         EXPECT_EQ(a.version, "2.5");
         EXPECT_EQ(a.build, 400);
         EXPECT_FALSE(a.notes);
         EXPECT_FALSE(a.critical);
         EXPECT_TRUE(a.signature.isEmpty());
       }},
      {"http archive", doc({{"url", "http://updates.example/a.zip"}}), false, {}},
      {"upper-case digest", doc({{"sha256", QString(64, u'A')}}), true,
       [](const Appcast& a) { EXPECT_EQ(a.sha256, QString(64, u'a')); }},
      {"63-digit digest", doc({{"sha256", QString(63, u'a')}}), false, {}},
      {"65-digit digest", doc({{"sha256", QString(65, u'a')}}), false, {}},
      {"digest not hex", doc({{"sha256", QString(64, u'g')}}), false, {}},
      {"build as text", doc({{"build", "42"}}), true, [](const Appcast& a) { EXPECT_EQ(a.build, 42); }},
      {"build 42b", doc({{"build", "42b"}}), true, [](const Appcast& a) { EXPECT_EQ(a.build, 0); }},
      {"build true", doc({{"build", true}}), true, [](const Appcast& a) { EXPECT_EQ(a.build, 0); }},
      {"build 1e300",
       "{\"version\":\"2.5\",\"url\":\"https://u.example/a.zip\",\"sha256\":\"" + QByteArray(64, 'a') +
           "\",\"build\":1e300}",
       true, [](const Appcast& a) { EXPECT_EQ(a.build, 0); }},
      {"build 1.5", doc({{"build", 1.5}}), true, [](const Appcast& a) { EXPECT_EQ(a.build, 0); }},
      {"build -3 keeps its sign", doc({{"build", -3}}), true, [](const Appcast& a) { EXPECT_EQ(a.build, -3); }},
      {"build 2^53", doc({{"build", "9007199254740992"}}), true,
       [](const Appcast& a) { EXPECT_EQ(a.build, 9007199254740992LL); }},
      {"build past 2^53", doc({{"build", "9007199254740993"}}), true, [](const Appcast& a) { EXPECT_EQ(a.build, 0); }},
      {"empty notes", doc({{"notes", ""}}), true, [](const Appcast& a) { EXPECT_FALSE(a.notes); }},
      {"a megabyte of notes", doc({{"notes", QString(1 << 20, u'n')}}), false, {}},
      {"long notes are cut", doc({{"notes", longNotes}}), true,
       [](const Appcast& a) { EXPECT_EQ(a.notes->size(), 1000); }},
      {"notes with direction controls and control characters",
       doc({{"notes", QStringLiteral("Fixes \u202Eenil\u202C\u0007 and more\nLine two")}}), true,
       [](const Appcast& a) { EXPECT_EQ(a.notes, QStringLiteral("Fixes enil  and more\nLine two")); }},
      {"plain-http notes page", doc({{"notes_url", "http://u.example/n"}}), true,
       [](const Appcast& a) { EXPECT_FALSE(a.notesURL); }},
      {"https notes page", doc({{"notes_url", "https://u.example/n"}}), true,
       [](const Appcast& a) { EXPECT_EQ(a.notesURL->host(), "u.example"); }},
      {"pubdate yesterday", doc({{"pubdate", "yesterday"}}), true, [](const Appcast& a) { EXPECT_FALSE(a.published); }},
      {"pubdate", doc({{"pubdate", "2025-03-01T09:30:00Z"}}), true,
       [](const Appcast& a) { EXPECT_EQ(a.published->toSecsSinceEpoch(), 1740821400); }},
      {"critical", doc({{"critical", true}}), true, [](const Appcast& a) { EXPECT_TRUE(a.critical); }},
      {"critical as text", doc({{"critical", "yes"}}), true, [](const Appcast& a) { EXPECT_FALSE(a.critical); }},
      {"min_glibc", doc({{"min_glibc", "2.36"}}), true, [](const Appcast& a) { EXPECT_EQ(*a.minGlibc, "2.36"); }},
      {"signature", doc({{"signature", QString::fromLatin1(QByteArray(64, 's').toBase64())}}), true,
       [](const Appcast& a) { EXPECT_EQ(a.signature, QByteArray(64, 's')); }},
      {"signature not base64", doc({{"signature", "%%%"}}), true,
       [](const Appcast& a) { EXPECT_FALSE(a.signature.isEmpty()); }},
      {"1.2-beta is a version", doc({{"version", "1.2-beta"}}), true,
       [](const Appcast& a) { EXPECT_EQ(a.version, "1.2-beta"); }},
      {"version naming a folder above", doc({{"version", "../../x"}}), false, {}},
      {"version with a slash", doc({{"version", "1/2"}}), false, {}},
      {"version with a leading dot", doc({{"version", ".2"}}), false, {}},
      {"version as a number", doc({{"version", 2.5}}), false, {}},
      // The version names the staging folder: a 10 KB one made that "File name too long" at every
      // check, with 40 KB of log.
      {"a 10 KB version", doc({{"version", QString(10 * 1024, u'9')}}), false, {}},
      {"a version of 64 characters", doc({{"version", "1." + QString(62, u'9')}}), true,
       [](const Appcast& a) { EXPECT_EQ(a.version.size(), 64); }},
      {"a version of 65 characters", doc({{"version", "1." + QString(63, u'9')}}), false, {}},
      {"version with a line break", doc({{"version", "2.5\nExec=x"}}), false, {}},
      {"no url", doc({{"url", QVariant()}}), false, {}},
      {"not JSON", "<html>", false, {}},
      {"an array", "[1,2]", false, {}},
      {"over 64 KiB", doc({{"pad", QString(70000, u'p')}}), false, {}},
  };
  for (const Case& c : cases) {
    const auto a = parseAppcast(c.json);
    EXPECT_EQ(bool(a), c.usable) << c.name;
    if (a && c.check) c.check(*a);
  }
}

TEST(Feed, VersionsComparePieceByPieceExactly) {
  struct Case {
    const char *a, *b;
    Order want;
  };
  const std::vector<Case> cases = {
      {"1.10", "1.9", Order::Descending},
      {"1.2", "1.2.0", Order::Same},
      {"2.0", "10", Order::Ascending},
      {"1.2-beta", "1.2", Order::Ascending},
      {"1..2", "1.2", Order::Same},
      {"+3", "3", Order::Same},
      {"-1", "0", Order::Ascending},
      {"9223372036854775807", "9223372036854775806", Order::Descending},
      {"9007199254740993", "9007199254740992", Order::Descending},
      {"9223372036854775808", "0", Order::Same},  // does not fit: counts as 0
  };
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Feed, TheMinimumSystemIsTheCLibrarysVersion) {
  const QString mine = QString::fromLatin1(gnu_get_libc_version());
  EXPECT_TRUE(osAtLeast(mine));
  EXPECT_TRUE(osAtLeast("2"));
  EXPECT_TRUE(osAtLeast("2.0.0"));
  EXPECT_FALSE(osAtLeast("99"));
  EXPECT_FALSE(osAtLeast(mine + ".1"));
}

TEST_F(EngineTest, RunningAndDiskVersionsComeFromInfo) {
  EXPECT_EQ(currentVersion().version, "2.4.1");
  EXPECT_EQ(currentVersion().build, 318);
  EXPECT_FALSE(diskVersion());
  installBundle("2.5", "400");
  ASSERT_TRUE(diskVersion());
  EXPECT_EQ(diskVersion()->version, "2.5");
  EXPECT_EQ(diskVersion()->build, 400);
  // Read fresh each time: a copy replaced on disk is seen at once.
  installBundle("2.6", "1.0");
  EXPECT_EQ(diskVersion()->version, "2.6");
  EXPECT_EQ(diskVersion()->build, 0);
  info["CFBundleVersion"] = "1.0";
  EXPECT_EQ(currentVersion().build, 0);
  EXPECT_TRUE(logText().contains("warning: CFBundleVersion is '1.0' (not an integer); comparing as build 0"));
}

TEST_F(EngineTest, InstallableLocationsAreApplicationsFoldersOutsideOtherBundles) {
  QTemporaryDir dir;
  const QString real = dir.path() + "/real-home";
  QDir().mkpath(real + "/Applications");
  ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(dir.path() + "/home-link").constData()),
            0);
  struct Case {
    QString path;
    QString home;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/Applications/Utilities/Tidewick.app", home, true},
      {home + "/Applications/Tidewick.app", home, true},
      {"~/Applications/Tidewick.app", home, true},
      {home + "/Applications/Sub/Tidewick.app", home, true},
      {"/APPLICATIONS/Tidewick.app", home, true},
      {"/Applications/Tidewick.APP", home, false},
      {"/Applications/Other.app/Contents/Library/Tidewick.app", home, false},
      {home + "/Downloads/Tidewick.app", home, false},
      {home + "/Applications/../Downloads/Tidewick.app", home, false},
      {"/opt/tidewick/bin/tidewick", home, false},
      {"", home, false},
      // Home reached through a link: both sides resolved.
      {dir.path() + "/home-link/Applications/Tidewick.app", real, true},
      {real + "/Applications/Tidewick.app", dir.path() + "/home-link", true},
  };
  for (const Case& c : cases) EXPECT_EQ(installsInPlace(c.path, c.home), c.want) << c.path.toStdString();
}

TEST_F(EngineTest, OnlyABundleThisAccountOwnsInAFolderNoOneElseWritesIsReplaceable) {
  ASSERT_EQ(::geteuid(), 0u) << "the ownership cases need to hand files to another account";
  struct Case {
    const char* name;
    int folderMode;
    uid_t folderOwner, bundleOwner;
    bool link;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ours", 0755, 0, 0, false, true},
      {"group-writable folder", 0775, 0, 0, false, false},
      {"world-writable folder", 0777, 0, 0, false, false},
      {"folder of another account", 0755, 65534, 0, false, false},
      {"bundle of another account", 0755, 0, 65534, false, false},
      {"bundle is a link", 0755, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/Applications";
    QDir().mkpath(folder);
    const QString b = folder + "/Tidewick.app";
    if (c.link) {
      QDir().mkpath(dir.path() + "/elsewhere.app");
      ::symlink(QFile::encodeName(dir.path() + "/elsewhere.app").constData(), QFile::encodeName(b).constData());
    } else {
      QDir().mkpath(b);
      ::chown(QFile::encodeName(b).constData(), c.bundleOwner, c.bundleOwner);
    }
    ::chmod(QFile::encodeName(folder).constData(), mode_t(c.folderMode));
    ::chown(QFile::encodeName(folder).constData(), c.folderOwner, c.folderOwner);
    EXPECT_EQ(replaceable(b), c.want) << c.name;
  }
}

// With a home other accounts can write, another account could rename ~/Applications and put a
// program of its own in its place: neither the login item nor the updater trusts a copy below
// it. A folder others may write that is sticky, as /tmp is, keeps what is ours in it ours.
TEST_F(EngineTest, AHomeOthersCanWriteIsBeyondTrustForTheLoginItemAndTheUpdater) {
  bundle = apps + "/Tidewick 2.app";
  installBundle();
  const QString program = bundle + "/Contents/MacOS/tidewick";
  QFile f(program);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/bin/sh\n");
  f.close();
  for (const QString& p : {bundle, bundle + "/Contents", bundle + "/Contents/MacOS", program})
    ::chmod(QFile::encodeName(p).constData(), 0755);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(home).constData(), &st), 0);
  const mode_t before = st.st_mode & 07777;
  ASSERT_TRUE(replaceable(bundle));
  ASSERT_EQ(platform::LoginItem::changeableByOthers(program), std::nullopt);

  QFile::remove(platform::LoginItem::entryPath());
  ::chmod(QFile::encodeName(home).constData(), 0777);
  EXPECT_FALSE(replaceable(bundle));
  EXPECT_EQ(platform::LoginItem::changeableByOthers(program).value_or("none"), home);
  EXPECT_EQ(platform::LoginItem::registerProgram(QFile::encodeName(program)).value_or("registered"),
            platform::LoginItem::changeableSentence(home));
  EXPECT_FALSE(QFileInfo::exists(platform::LoginItem::entryPath()));

  ::chmod(QFile::encodeName(home).constData(), 01777);
  EXPECT_TRUE(replaceable(bundle));
  EXPECT_EQ(platform::LoginItem::changeableByOthers(program), std::nullopt);
  ::chmod(QFile::encodeName(home).constData(), before);
}

TEST_F(EngineTest, ThePendingBuildIsClaimedOnceAndANewerHeldBuildWins) {
  auto staging = [](const QString& tag) {
    QString why;
    const QString root = stagingRoot(&why);
    const QString b = root + "/KXUpdate-tidewick-linux-x86_64-" + tag + "/Tidewick.app";
    QDir().mkpath(b);
    return b;
  };
  const QString first = staging("2.5-400-aaaaaa"), second = staging("2.6-500-bbbbbb"),
                third = staging("2.6-500-cccccc");
  Appcast feed;
  feed.version = "2.5";
  feed.build = 400;
  feed.notes = "Notes";
  hold(first, feed);
  EXPECT_TRUE(hasPendingUpdate());
  const auto c = claimPending();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->staged, first);
  EXPECT_EQ(*c->version, "2.5");
  EXPECT_FALSE(claimPending());
  returnPending(first);
  EXPECT_TRUE(hasPendingUpdate());

  // A newer build replaces the held one, whose folder this process superseded.
  feed.version = "2.6";
  hold(second, feed);
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(first).path()));
  const auto c2 = claimPending();
  hold(third, feed);
  // Handing back a build after a newer one became pending: the newer stays, the old goes.
  returnPending(c2->staged);
  EXPECT_EQ(claimPending()->staged, third);
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(second).path()));

  // Once this process's swap is scheduled, nothing new is held.
  {
    QMutexLocker lock(&engine().stateLock);
    engine().state.swapScheduled = true;
  }
  hold(first, feed);
  EXPECT_FALSE(hasPendingUpdate());
}

// Each engine stands alone: one made after another starts from the built-in configuration with
// nothing pending, and a report the first queued for the main thread but had not delivered when
// it ended reaches no hook of the next.
TEST(Engine, EndsWithItsStateAndItsUndeliveredReports) {
  QStringList earlier, later;
  {
    KXUpdate::Engine first;
    useEngine(&first);
    first.hooks.onStatus = [&](const QString& s) { earlier << s; };
    first.config.retryDelayMs = 5;
    hold("/nowhere/Tidewick.app", Appcast{"2.5", 400});
    status("queued before the end");
    flushLog();
    EXPECT_TRUE(hasPendingUpdate());
  }
  KXUpdate::Engine second;
  useEngine(&second);
  second.hooks.onStatus = [&](const QString& s) { later << s; };
  drainMain();
  EXPECT_FALSE(hasPendingUpdate());
  EXPECT_EQ(second.config.retryDelayMs, 300 * 1000);
  EXPECT_TRUE(second.config.appKey.isEmpty());
  status("the second's own");
  drainMain();
  EXPECT_TRUE(earlier.isEmpty());
  EXPECT_EQ(later, QStringList{"the second's own"});
  second.stop();
  flushLog();
  useEngine(nullptr);
}

TEST_F(EngineTest, PolicySwitchesReadAbsentKeysAsTheirDefaults) {
  EXPECT_TRUE(autoEnabled());
  EXPECT_TRUE(fullyAutomatic());
  EXPECT_FALSE(installsWithoutAsking());
  defaults().set(Prefs::autoDownload.key(), false);
  EXPECT_FALSE(fullyAutomatic());
  setFullyAutomatic(false);
  for (const auto* s : {&Prefs::autoCheck, &Prefs::autoDownload, &Prefs::autoInstall})
    EXPECT_EQ(s->stored(), false) << s->key().toStdString();
  setFullyAutomatic(true);
  EXPECT_TRUE(fullyAutomatic());
  defaults().set(Prefs::silentWhenActive.key(), true);
  EXPECT_TRUE(installsWithoutAsking());
  defaults().set(Prefs::autoInstall.key(), false);
  EXPECT_FALSE(installsWithoutAsking());
}

TEST_F(EngineTest, StartSettlesWhatTheLastSwapDid) {
  engine().config.firstCheckDelayMs = 3600 * 1000;
  QDir().mkpath(bundle);
  struct Case {
    const char* name;
    QString target;
    std::optional<qint64> targetBuild;
    QString failVersion;
    qint64 failCount;
    bool took;
    std::optional<qint64> countAfter;
  };
  const std::vector<Case> cases = {
      {"landed", "2.4.1", 318, "2.4.1", 2, true, std::nullopt},
      {"landed, stamped before builds were", "2.4.1", std::nullopt, "", 0, true, std::nullopt},
      {"same version, build did not land", "2.4.1", 319, "", 0, false, 1},
      {"another version failed before", "2.5", 400, "2.3", 5, false, 1},
      {"third failure in a row", "2.5", 400, "2.5", 2, false, 3},
  };
  for (const Case& c : cases) {
    defaults().clear();
    defaults().set(Prefs::justUpdatedTo.key(), c.target);
    if (c.targetBuild) defaults().set(Prefs::justUpdatedBuild.key(), *c.targetBuild);
    defaults().set(Prefs::justUpdatedAt.key(), double(QDateTime::currentSecsSinceEpoch() - 4));
    if (!c.failVersion.isEmpty()) {
      defaults().set(Prefs::swapFailVersion.key(), c.failVersion);
      defaults().set(Prefs::swapFailCount.key(), c.failCount);
    }
    QStringList just, statuses;
    engine().hooks.onJustUpdated = [&](const QString& v) { just << v; };
    engine().hooks.onStatus = [&](const QString& s) { statuses << s; };
    start();
    drainMain();
    EXPECT_FALSE(defaults().contains(Prefs::justUpdatedTo.key())) << c.name;
    EXPECT_FALSE(defaults().contains(Prefs::justUpdatedBuild.key())) << c.name;
    EXPECT_FALSE(defaults().contains(Prefs::justUpdatedAt.key())) << c.name;
    if (c.took) {
      EXPECT_EQ(just, QStringList{c.target}) << c.name;
      EXPECT_FALSE(defaults().contains(Prefs::swapFailVersion.key())) << c.name;
      EXPECT_TRUE(logText().contains(
          QRegularExpression("running v" + QRegularExpression::escape(c.target) +
                             R"( after a swap; update took \d+\.\d s \(swap start to this launch\))")))
          << c.name;
    } else {
      EXPECT_TRUE(just.isEmpty()) << c.name;
      EXPECT_EQ(defaults().stringValue(Prefs::swapFailVersion.key()), c.target) << c.name;
      EXPECT_EQ(defaults().integerValue(Prefs::swapFailCount.key()), *c.countAfter) << c.name;
      EXPECT_EQ(
          statuses.contains(QStringLiteral("v%1 could not be installed after 3 attempts. Automatic retries are paused")
                                .arg(c.target)),
          *c.countAfter == 3)
          << c.name;
    }
  }
}

TEST_F(EngineTest, StartStaysOffWithoutKeyFeedOrInstallableCopy) {
  struct Case {
    const char* name;
    std::function<void(EngineTest&)> arrange;
    bool settles;
  };
  const std::vector<Case> cases = {
      {"no app key", [](EngineTest&) { engine().config.appKey.clear(); }, false},
      {"no pinned key", [](EngineTest&) { engine().config.pinnedKeys.clear(); }, false},
      {"feed over plain http", [](EngineTest&) { engine().config.feedBase = "http://127.0.0.1:1"; }, false},
      {"KX_UPDATE_OFF=1", [](EngineTest&) { qputenv("KX_UPDATE_OFF", "1"); }, false},
      {"KX_UPDATE_OFF=true", [](EngineTest&) { qputenv("KX_UPDATE_OFF", "true"); }, true},
      {"KX_UPDATE_OFF=0", [](EngineTest&) { qputenv("KX_UPDATE_OFF", "0"); }, true},
      {"in Downloads", [](EngineTest& t) { t.bundle = t.home + "/Downloads/Tidewick.app"; }, false},
      // Whoever starts the program sets HOME: like the login gate, the updater goes by the
      // account record's home, which is not this test's.
      {"in the Applications of a HOME the account record does not name",
       [](EngineTest&) { engine().seams.home = nullptr; }, false},
      {"outside a bundle", [](EngineTest& t) { t.bundle.clear(); }, false},
  };
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_TRUE(account && QDir(account->pw_dir).canonicalPath() != QDir(home).canonicalPath());
  for (const Case& c : cases) {
    SetUp();
    engine().config.firstCheckDelayMs = 3600 * 1000;
    QDir().mkpath(bundle);
    c.arrange(*this);
    QDir().mkpath(bundle);
    defaults().set(Prefs::justUpdatedTo.key(), "2.4.1");
    start();
    qunsetenv("KX_UPDATE_OFF");
    EXPECT_EQ(!defaults().contains(Prefs::justUpdatedTo.key()), c.settles) << c.name;
  }
}

TEST_F(EngineTest, LogLinesAreAppendedWithTimeAndTheFolderComesBack) {
  trace("first line");
  trace("two\nlines");
  const QString text = logText();
  EXPECT_TRUE(text.contains(QRegularExpression(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d app: first line\n)")));
  EXPECT_TRUE(text.contains(" app: two\nlines\n"));
  EXPECT_TRUE(logText().startsWith(text.left(10)));
  QDir(QFileInfo(logPath()).path()).removeRecursively();
  trace("after the folder went");
  EXPECT_TRUE(logText().contains(" app: after the folder went\n"));
  EXPECT_EQ(logPath(), platform::Paths::stateFolder() + "/updater.log");
  EXPECT_TRUE(platform::Log::captured().contains("[KXUpdate] first line"));
}

// The swap script appends to the same file and never trims it, so the application starts a log
// grown past its limit afresh as it opens it; a link in its place is never written through, nor
// anything else that is not a plain file.
TEST_F(EngineTest, TheLogIsStartedAfreshPastItsLimitAndNeverWrittenThroughALink) {
  const QString log = logPath();
  const QString elsewhere = QFileInfo(log).path() + "/elsewhere";
  const QByteArray theirs = "a file of someone else's\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool appended;              // the line is in the log afterwards
    qint64 keptBefore;          // bytes of the old log kept before it (when appended)
    QByteArray elsewhereAfter;  // what the link's target holds afterwards; empty: it does not exist
  };
  const auto fill = [&](qint64 bytes) {
    return [&, bytes] {
      QFile f(log);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(bytes, 'x'));
    };
  };
  const std::vector<Case> cases = {
      {"at the limit", fill(kLogLimit), true, kLogLimit, {}},
      {"past the limit", fill(kLogLimit + 1), true, 0, {}},
      {"a link to another file",
       [&] {
         QFile f(elsewhere);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write(theirs);
         ASSERT_TRUE(QFile::link(elsewhere, log));
       },
       false, 0, theirs},
      {"a link to nothing", [&] { ASSERT_TRUE(QFile::link(elsewhere, log)); }, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(log);
    QFile::remove(elsewhere);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(log).path()));
    c.plant();
    trace("after planting");
    flushLog();
    QFile f(elsewhere);
    EXPECT_EQ(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), c.elsewhereAfter);
    if (c.appended) {
      const QString text = logText();
      EXPECT_TRUE(text.endsWith(" app: after planting\n")) << text.right(80).toStdString();
      EXPECT_EQ(text.count('x'), c.keptBefore);
    } else {
      EXPECT_TRUE(QFileInfo(log).isSymLink());
    }
  }
  QFile::remove(log);
  QFile::remove(elsewhere);
}

TEST_F(EngineTest, UsersSeeOneSentenceThatNamesTheApplication) {
  EXPECT_EQ(plainFailure(err("download failed")),
            "The update could not be installed. Try again in a moment; Tidewick keeps working as it is.");
  info.remove("CFBundleName");
  bundle = apps + "/Tide Wick.app";
  EXPECT_EQ(appDisplayName(), "Tide Wick");
  info["CFBundleName"] = "";
  EXPECT_EQ(appDisplayName(), "the app");
  EXPECT_TRUE(QRegularExpression(R"(^\d{1,2}:\d\d(am|pm)$)").match(timeStamp()).hasMatch())
      << timeStamp().toStdString();
}

// A bundle moved to a new name, in a folder whose name holds what the format quotes or escapes
// ("50% off" reads as a field code unless its "%" is doubled): the entries this application owns
// name the new program, the desktop's own validator takes the autostart entry, and the login
// item still reads as on.
TEST_F(EngineTest, AfterARenameTheOwnedDesktopEntriesNameTheNewExecutable) {
  const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
  ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is missing; scripts/setup installs it";
  const QString autostart = platform::LoginItem::entryPath();
  const QString scheme = QDir::homePath() + "/data/applications/com.quorvane.tidewick.desktop";
  auto write = [](const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text.toUtf8());
  };
  auto read = [](const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  };
  const auto exec = [](const QString& exe, const QString& fieldCode = {}) {
    return platform::DesktopEntry::execValue({QFile::encodeName(exe)}, fieldCode).value_or("(refused)");
  };
  for (const QString& folder : {QStringLiteral("Apps"), QStringLiteral("50% off")}) {
    SCOPED_TRACE(folder.toStdString());
    const QString above = apps + "/" + folder;
    const QString oldExe = above + "/Tidewick Old.app/Contents/MacOS/tidewick";
    const QString newBundle = above + "/Tide wick $new.app";
    const QString newExe = newBundle + "/Contents/MacOS/tidewick";
    QDir().mkpath(newBundle + "/Contents/MacOS");
    write(newExe, "#!/bin/sh\n");
    for (const QString& p : {above, newBundle, newBundle + "/Contents", newBundle + "/Contents/MacOS", newExe})
      ::chmod(QFile::encodeName(p).constData(), 0755);
    // The autostart entry as the login item writes it; the scheme entry with its field code and a
    // TryExec, a plain path. GLib looks for a program before it reads "%%" as "%", so no scheme
    // entry names one with "%" in its path.
    const QString oldAutostart = "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=" +
                                 *platform::LoginItem::execFor(QFile::encodeName(oldExe)) + "\nX-Other=1\n";
    const QString oldScheme = "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=" + exec(oldExe, "%u") +
                              "\nTryExec=" + platform::DesktopEntry::escaped(oldExe) +
                              "\nMimeType=x-scheme-handler/tidewick;\n";
    // A moved copy that other accounts can change keeps its place in the menu but never starts
    // at login: the autostart entry is the login item's, under the login item's rule.
    const bool schemeEntry = !folder.contains(u'%');
    QFile::remove(scheme);
    for (const QString& place : {newBundle + "/Contents/MacOS", newExe}) {
      write(autostart, oldAutostart);
      if (schemeEntry) write(scheme, oldScheme);
      ::chmod(QFile::encodeName(place).constData(), 0777);
      refreshDesktopEntries("com.quorvane.tidewick", newExe);
      EXPECT_EQ(read(autostart), oldAutostart) << place.toStdString();
      EXPECT_TRUE(logText().contains("it stays so, since other accounts can change " + place))
          << logText().toStdString();
      ::chmod(QFile::encodeName(place).constData(), 0755);
    }
    write(autostart, oldAutostart);
    if (schemeEntry) write(scheme, oldScheme);
    const QStringList changed = refreshDesktopEntries("com.quorvane.tidewick", newExe);
    const QStringList expected = schemeEntry ? QStringList{autostart, scheme} : QStringList{autostart};
    EXPECT_EQ(changed, expected);
    EXPECT_TRUE(read(autostart).contains("\nExec=" + *platform::LoginItem::execFor(QFile::encodeName(newExe)) +
                                         "\nX-Other=1\n"))
        << read(autostart).toStdString();
    EXPECT_EQ(platform::LoginItem::status(QFile::encodeName(newExe)), platform::LoginItem::Status::enabled);
    QProcess validate;
    validate.start(validator, {autostart});
    ASSERT_TRUE(validate.waitForFinished(120000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString()
                                      << read(autostart).toStdString();
    if (schemeEntry) {
      EXPECT_TRUE(read(scheme).contains("\nExec=" + exec(newExe, "%u") +
                                        "\nTryExec=" + platform::DesktopEntry::escaped(newExe) + "\nMimeType="))
          << read(scheme).toStdString();
    }
  }

  // An entry naming a program that exists, or one outside an application folder, stays.
  const QString newExe = apps + "/Apps/Tide wick $new.app/Contents/MacOS/tidewick";
  write(autostart, "[Desktop Entry]\nExec=/bin/true --login\n");
  write(scheme, "[Desktop Entry]\nExec=/usr/bin/tidewick-gone %u\n");
  EXPECT_TRUE(refreshDesktopEntries("com.quorvane.tidewick", newExe).isEmpty());
  EXPECT_TRUE(refreshDesktopEntries("../evil", newExe).isEmpty());
}

// A program outside any application folder (installed by a package or cmake) says which
// program it is, not an empty place.
TEST_F(EngineTest, AProgramOutsideABundleNamesItselfWhenTheUpdaterStaysOff) {
  engine().seams.bundlePath = [] { return QString(); };
  start();
  const QString log = logText();
  EXPECT_TRUE(log.contains("running " + platform::Bundle::executable() + ", which is not in an application folder"))
      << log.toStdString();
  EXPECT_FALSE(log.contains("running from ,")) << log.toStdString();
}

// What an interrupted swap, a script that stood down or a quit during the install question left
// goes at the next start and the next check, however young; a folder a swap script holds, the
// build this process holds, and another application's folder stay.
TEST_F(EngineTest, StartAndCheckRemoveOurStagingNoSwapHolds) {
  engine().config.firstCheckDelayMs = 3600 * 1000;
  QDir().mkpath(bundle);
  QString why;
  const QString root = stagingRoot(&why);
  const QString prefix = root + "/KXUpdate-tidewick-linux-x86_64-2.5-400-";
  const QString old = prefix + "oldone", young = prefix + "young1", held = prefix + "held01",
                pending = prefix + "pend01", other = root + "/KXUpdate-someone-else-1-1-abcdef";
  for (const QString& f : {old, young, held, pending, other}) QDir().mkpath(f + "/Tidewick.app");
  const timespec twoDaysAgo{QDateTime::currentSecsSinceEpoch() - 2 * 24 * 3600, 0};
  const timespec times[2] = {twoDaysAgo, twoDaysAgo};
  for (const QString& f : {old, other}) ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(f).constData(), times, 0), 0);
  // A swap script holds its staging with a shared lock for as long as it runs.
  QProcess script;
  script.start("/bin/sh", {"-c", "exec 8>>\"$0\" && /usr/bin/flock -s 8 && exec /usr/bin/sleep infinity",
                           held + "/" + kStagingHold});
  ASSERT_TRUE(script.waitForStarted());
  ASSERT_TRUE(spinUntil([&] { return stagingHeld(held); }));
  Appcast feed;
  feed.version = "2.5";
  feed.build = 400;
  hold(pending + "/Tidewick.app", feed);
  start();
  ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(old) && !QFileInfo::exists(young); }));
  EXPECT_TRUE(QFileInfo::exists(held)) << "a swap script installs from it";
  EXPECT_TRUE(QFileInfo::exists(pending)) << "the build this process holds";
  EXPECT_TRUE(QFileInfo::exists(other)) << "not ours";
  // A check clears what was left since, and the script's folder once it has ended.
  script.kill();
  script.waitForFinished();
  QDir().mkpath(young + "/Tidewick.app");
  engine().updateQueue().sync([] { runCheck(false); });
  EXPECT_FALSE(QFileInfo::exists(young));
  EXPECT_FALSE(QFileInfo::exists(held));
  EXPECT_TRUE(QFileInfo::exists(pending));
}

// A new build ends its own trial once it has stayed up a while, and the swap script that opened it
// waits for it that same while: one value for both.
TEST_F(EngineTest, TheScriptWaitsForANewBuildToSettleAsLongAsTheBuildItselfDoes) {
  engine().config.settleSeconds = 77;
  ShimInputs in;
  in.installedPath = bundle;
  const QString script = swapScript(in);
  EXPECT_TRUE(script.contains("; SETTLE=77;")) << script.left(script.indexOf("\n\n")).toStdString();
}
