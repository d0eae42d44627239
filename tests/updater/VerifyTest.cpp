// Download and verification against the update host stand-in: hostile archives and feeds.
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Fixture.h"
#include "UpdateHost.h"
#include "platform/CodeSeal.h"
#include "platform/Paths.h"
#include "support/Spin.h"
#include "updater/KXUpdateArchiveLib.h"
#include "updater/KXUpdateUnzip.h"

using namespace KXUpdate;
using updatehost::ZipEntry;

namespace {
// lstat describes a link itself and not what it points to, so a link staged in place of a file
// would show. The mask drops the file type bits and leaves 0755 or 0600 to compare; a path that
// does not exist leaves the zeroed struct and reads as 0.
int modeOf(const QString& path) {
  struct stat st {};
  ::lstat(QFile::encodeName(path).constData(), &st);
  return int(st.st_mode & 07777);
}

// Lists folders only, so a loose file beside them does not count. It is also empty when the
// KXUpdate folder was never made.
QStringList stagingFolders() {
  return QDir(platform::Paths::cacheFolder() + "/KXUpdate").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}
}  // namespace

// Each test builds a bundle, zips and signs it, publishes it on the host and lets attempt()
// download it. The one fixture key makes both the seal and the archive signature, and it is the
// only pinned key, so a test spoils one link of that chain and leaves the rest valid.
class VerifyTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    // Tests check that stagingFolders() is empty after a refusal, and a build staged by an earlier
    // test would fail them.
    QDir(platform::Paths::cacheFolder() + "/KXUpdate").removeRecursively();
    ASSERT_TRUE(host.start());
    // Without these certificates the https fetches fail, as the end of
    // AFeedThatMisbehavesReadsAsNoFeed shows.
    setExtraCertificates(host.certificates());
    engine().config.pinnedKeys = {key.publicHex};
    engine().config.feedBase = host.base();
    work = std::make_unique<QTemporaryDir>();
    // This file lies outside the staging folder. The absolute name and link cases aim straight at
    // it, and every hostile case reads it back afterwards.
    canary = home + "/canary";
    QFile c(canary);
    c.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The text reaches the disk when c is destroyed at the end of SetUp, before a test body reads
    // it.
    c.write("untouched");
  }

  // A sealed build folder holding Tidewick.app, and its archive.
  QString buildFolder(updatehost::BundleSpec spec = {}, const updatehost::Key* sealKey = nullptr) {
    // The counter gives each call its own folder, build-1 then build-2, so the many builds of one
    // test never mix.
    const QString folder = work->path() + "/build-" + QString::number(++builds);
    QDir().mkpath(folder);
    if (spec.executable.isEmpty()) spec.executable = QStringLiteral("/bin/true");
    // A spec still at 1.0 and 1 is raised to 2.5 and 400, the pair publish() writes in the feed.
    // Any other value stays, so a version of 2.4 gives an archive that disagrees with its feed.
    if (spec.version == "1.0") spec.version = "2.5";
    if (spec.build == "1") spec.build = "400";
    updatehost::makeBundle(folder, spec, sealKey ? *sealKey : key);
    return folder;
  }

  // Publishes the archive and returns the feed record the check would read.
  Appcast publish(const QByteArray& archive, const QByteArray& signature, const QString& digest = {}) {
    host.put("/a/tidewick.zip", archive);
    // With no digest given, the feed carries the hash of the very bytes served, so the digest
    // check passes. A caller that wants a mismatch passes the digest of other bytes.
    const QByteArray json = updatehost::feed("2.5", 400, host.url("/a/tidewick.zip"),
                                             digest.isEmpty() ? updatehost::sha256Hex(archive) : digest, signature);
    return *parseAppcast(json);
  }

  // Runs the download; returns the error text, or "" with `staged` set.
  QString attempt(const Appcast& feed, QString* staged = nullptr) {
    // Success returns a null QString, which compares equal to "". On an Error `staged` keeps its
    // old value, and an exception of another type is not caught here and fails the test.
    try {
      const QString s = downloadAndVerify(feed);
      if (staged) *staged = s;
      return {};
    } catch (const Error& e) {
      return e.description;
    }
  }

  updatehost::UpdateHost host;
  updatehost::Key key = updatehost::makeKey();
  // Made in SetUp and removed with the fixture, so builds and their archives do not outlive the
  // test.
  std::unique_ptr<QTemporaryDir> work;
  QString canary;
  int builds = 0;
};

TEST_F(VerifyTest, AVerifiedBuildIsStagedInAFreshPrivateFolder) {
  const QByteArray archive = updatehost::zipFolder(buildFolder());
  const Appcast feed = publish(archive, updatehost::signBase64(archive, key));
  QString first, second;
  ASSERT_EQ(attempt(feed, &first), "");
  // The same feed is downloaded twice, so version and build are equal and only the random end of
  // the folder's name can tell the two apart.
  ASSERT_EQ(attempt(feed, &second), "");
  // Every download has its own folder: a build held from the first stays whole.
  EXPECT_NE(QFileInfo(first).path(), QFileInfo(second).path());
  // Checked after the second download has finished, which is when an overwritten first build would
  // show.
  EXPECT_TRUE(platform::CodeIdentity::verifySeal(first).ok());
  const QString folder = QFileInfo(second).path();
  // The name holds the app key, the version, the build and six random characters, as in
  // KXUpdate-tidewick-linux-x86_64-2.5-400-Ab3xY9.
  EXPECT_TRUE(
      QRegularExpression("/KXUpdate/KXUpdate-tidewick-linux-x86_64-2\\.5-400-[A-Za-z0-9]{6}$").match(folder).hasMatch())
      << folder.toStdString();
  EXPECT_EQ(modeOf(platform::Paths::cacheFolder() + "/KXUpdate"), 0700);
  EXPECT_EQ(modeOf(folder), 0700);
  // The archive stays beside the unpacked bundle as update.zip, readable by its owner only. Files
  // inside the bundle get 0755 or 0644 instead, behind a folder of 0700.
  EXPECT_EQ(modeOf(folder + "/update.zip"), 0600);
  EXPECT_EQ(modeOf(second + "/Contents/MacOS/tidewick"), 0755);
  EXPECT_EQ(modeOf(second + "/Contents/Info"), 0644);
  EXPECT_TRUE(isStagedBundle(second));
  const QString log = logText();
  EXPECT_TRUE(log.contains(QStringLiteral("downloaded %1 bytes from tidewick.zip").arg(archive.size())));
  EXPECT_TRUE(log.contains("sha256 matches the manifest"));
  EXPECT_TRUE(log.contains("archive signature verifies (key " + key.publicHex.left(16)));
  // The log shows the first 16 characters of the key, then an ellipsis (U+2026), so the expected
  // text is put together the same way.
  EXPECT_TRUE(log.contains("verified (seal, key " + key.publicHex.left(16) + QChar(0x2026) +
                           ", archive signature) and staged at " + second));
}

TEST_F(VerifyTest, HostileArchivesAreRefusedWithTheirTextAndNothingOutsideStagingChanges) {
  const updatehost::Key foreign = updatehost::makeKey();
  // `error` is only the beginning of the thrown text, so a varying tail such as the digest got is
  // left out. `logged` may stand anywhere in the log, and empty means that it is not checked.
  struct Case {
    const char* name;
    std::function<Appcast(VerifyTest&)> make;
    QString error;
    QString logged;
  };
  // Sealed, hashed and signed with the pinned key, so a refusal can only come from what the spec
  // itself says.
  auto plain = [](VerifyTest& t, updatehost::BundleSpec spec = {}) {
    const QByteArray a = updatehost::zipFolder(t.buildFolder(spec));
    return t.publish(a, updatehost::signBase64(a, t.key));
  };
  // These hand-made archives carry a matching digest and a valid signature. They pass both checks
  // and reach the unpacking, which is what has to refuse them.
  auto entries = [](VerifyTest& t, const QList<ZipEntry>& list) {
    const QByteArray a = updatehost::zip(list);
    return t.publish(a, updatehost::signBase64(a, t.key));
  };
  const std::vector<Case> cases = {
      {"one byte changed",
       [](VerifyTest& t) {
         QByteArray a = updatehost::zipFolder(t.buildFolder());
         const QString digest = updatehost::sha256Hex(a);
         // Flips the lowest bit of the middle byte. The signature is made after the change and is
         // valid, while the digest is from before it, so only the digest can refuse this archive.
         a[a.size() / 2] = char(a[a.size() / 2] ^ 1);
         return t.publish(a, updatehost::signBase64(a, t.key), digest);
       },
       "sha256 mismatch (got ", ""},
      {"changed after signing",
       [](VerifyTest& t) {
         QByteArray a = updatehost::zipFolder(t.buildFolder());
         // The reverse of the case above: the signature is from before the change, and publish()
         // hashes the changed bytes, so the digest matches and only the signature fails.
         const QByteArray sig = updatehost::signBase64(a, t.key);
         a[a.size() / 2] = char(a[a.size() / 2] ^ 1);
         return t.publish(a, sig);
       },
       "archive signature invalid", ""},
      {"unsigned", [](VerifyTest& t) { return t.publish(updatehost::zipFolder(t.buildFolder()), {}); },
       "archive not signed", ""},
      {"signed by a foreign key",
       [&foreign](VerifyTest& t) {
         const QByteArray a = updatehost::zipFolder(t.buildFolder());
         return t.publish(a, updatehost::signBase64(a, foreign));
       },
       "archive signature invalid", ""},
      {"10,000 entries",
       [&entries](VerifyTest& t) {
         QList<ZipEntry> list;
         for (int i = 0; i < 10000; ++i)
           list << ZipEntry{QStringLiteral("Tidewick.app/f%1").arg(i), ZipEntry::File, "x"};
         return entries(t, list);
       },
       "unzip failed", "unzip refused: the archive holds more than 4096 entries"},
      {"1 GiB inside",
       [&entries](VerifyTest& t) {
         // The entry carries 4096 bytes but announces 1 << 30, that is 1,073,741,824.
         return entries(t, {ZipEntry{"Tidewick.app/big", ZipEntry::File, QByteArray(4096, '\0'), 0644, 1LL << 30}});
       },
       "unzip failed", "unzip refused: the archive unpacks to more than the allowed size"},
      {"climbs out",
       [&entries](VerifyTest& t) {
         return entries(t, {ZipEntry{"../../canary", ZipEntry::File, "owned"}});
       },
       "unzip failed", "unzip refused: an entry climbs out of the archive"},
      {"absolute name",
       [&entries, this](VerifyTest& t) {
         return entries(t, {ZipEntry{canary, ZipEntry::File, "owned"}});
       },
       "unzip failed", "unzip refused: an entry has an absolute or empty name"},
      {"link",
       [&entries, this](VerifyTest& t) {
         // The link comes first and the file below it second. If the link were unpacked, the
         // second entry's path would lead through it, so the refusal must fall on the link.
         return entries(t, {ZipEntry{"Tidewick.app", ZipEntry::Link, canary.toUtf8()},
                            ZipEntry{"Tidewick.app/x", ZipEntry::File, "owned"}});
       },
       "unzip failed", "unzip refused: an entry is neither a file nor a folder: Tidewick.app"},
      {"duplicate",
       [&entries](VerifyTest& t) {
         return entries(
             t, {ZipEntry{"Tidewick.app/a", ZipEntry::File, "1"}, ZipEntry{"Tidewick.app/a", ZipEntry::File, "2"}});
       },
       "unzip failed", "unzip refused: an entry appears twice: Tidewick.app/a"},
      {"nested bundle",
       [](VerifyTest& t) {
         const QString f = t.buildFolder();
         QDir().mkpath(f + "/Folder");
         // The bundle is whole and sealed but one level down. Only the top of the archive is
         // searched for an .app.
         QDir().rename(f + "/Tidewick.app", f + "/Folder/Tidewick.app");
         const QByteArray a = updatehost::zipFolder(f);
         return t.publish(a, updatehost::signBase64(a, t.key));
       },
       "no .app in the archive", ""},
      {"other identifier",
       [&plain](VerifyTest& t) {
         updatehost::BundleSpec s;
         s.identifier = "com.example.other";
         return plain(t, s);
       },
       "different app in the feed (com.example.other is not com.quorvane.tidewick); keeping this one", ""},
      {"version mismatch",
       [&plain](VerifyTest& t) {
         updatehost::BundleSpec s;
         s.version = "2.4";
         return plain(t, s);
       },
       "the archive holds v2.4 (400), not the feed's v2.5 (400); keeping this one", ""},
      {"build mismatch",
       [&plain](VerifyTest& t) {
         updatehost::BundleSpec s;
         s.build = "399";
         return plain(t, s);
       },
       "the archive holds v2.5 (399), not the feed's v2.5 (400); keeping this one", ""},
      {"seal with an extra file",
       [](VerifyTest& t) {
         const QString f = t.buildFolder();
         // The file is added after sealing and before zipping. Digest and archive signature cover
         // it and pass, so the seal's own list of files is the only thing that can notice it.
         QFile x(f + "/Tidewick.app/Contents/MacOS/payload");
         x.open(QIODevice::WriteOnly);
         x.write("x");
         x.close();
         const QByteArray a = updatehost::zipFolder(f);
         return t.publish(a, updatehost::signBase64(a, t.key));
       },
       "code signature invalid", "seal check: unlisted: Contents/MacOS/payload"},
      {"seal with a missing file",
       [](VerifyTest& t) {
         const QString f = t.buildFolder();
         QFile::remove(f + "/Tidewick.app/Contents/MacOS/tidewick");
         const QByteArray a = updatehost::zipFolder(f);
         return t.publish(a, updatehost::signBase64(a, t.key));
       },
       "code signature invalid", "seal check: missing: Contents/MacOS/tidewick"},
      {"seal with a changed file",
       [](VerifyTest& t) {
         const QString f = t.buildFolder();
         QFile x(f + "/Tidewick.app/Contents/Info");
         // Appending leaves the file in its place under its name, so it is neither missing nor
         // unlisted and only its content gives it away.
         x.open(QIODevice::Append);
         x.write("Extra=1\n");
         x.close();
         const QByteArray a = updatehost::zipFolder(f);
         return t.publish(a, updatehost::signBase64(a, t.key));
       },
       "code signature invalid", "seal check: changed: Contents/Info"},
      {"unsealed",
       [](VerifyTest& t) {
         const QString folder = t.work->path() + "/unsealed";
         updatehost::BundleSpec s;
         s.executable = "/bin/true";
         s.version = "2.5";
         s.build = "400";
         // An empty Key leaves the bundle without a seal, while the archive around it is still
         // signed with the pinned key.
         updatehost::makeBundle(folder, s, updatehost::Key{});
         const QByteArray a = updatehost::zipFolder(folder);
         return t.publish(a, updatehost::signBase64(a, t.key));
       },
       "code signature invalid", "seal check: no seal"},
      {"sealed by a foreign key",
       [&foreign](VerifyTest& t) {
         // The seal is intact and the archive signature is by the pinned key; only the seal's
         // signer is wrong. A valid archive signature therefore does not stand in for a pinned
         // seal.
         const QByteArray a = updatehost::zipFolder(t.buildFolder({}, &foreign));
         return t.publish(a, updatehost::signBase64(a, t.key));
       },
       "wrong signer (key " + foreign.publicHex.left(16) + QChar(0x2026) + " is not pinned)", ""},
      {"no main executable",
       [&plain](VerifyTest& t) {
         updatehost::BundleSpec s;
         // The name leads out of the bundle, so it must not count as the bundle's main executable
         // even where such a file exists.
         s.exeName = "../../bin/sh";
         return plain(t, s);
       },
       "the archive's bundle has no main executable", ""},
  };
  for (const Case& c : cases) {
    const Appcast feed = c.make(*this);
    // The message is built only on failure and then downloads again, so the text shown comes from
    // a second run.
    EXPECT_TRUE(attempt(feed).startsWith(c.error)) << c.name << ": " << attempt(feed).toStdString();
    if (!c.logged.isEmpty()) {
      EXPECT_TRUE(logText().contains(c.logged)) << c.name;
    }
    QFile f(canary);
    f.open(QIODevice::ReadOnly);
    EXPECT_EQ(f.readAll(), "untouched") << c.name;
    // A refused download removes its own folder. The cases share one cache folder, so anything
    // left by one would also fail the cases after it.
    EXPECT_TRUE(stagingFolders().isEmpty()) << c.name << ": " << stagingFolders().join(' ').toStdString();
  }
}

TEST_F(VerifyTest, OfTwoBundlesTheFirstByNameIsTaken) {
  const QString f = buildFolder();
  updatehost::BundleSpec other;
  // Zebra.app is sealed with the pinned key but has another identifier, so choosing it would end
  // in the "different app" error and not in a staged build.
  other.name = "Zebra.app";
  other.executable = "/bin/true";
  other.identifier = "com.example.zebra";
  updatehost::makeBundle(f, other, key);
  // The seal lists paths from inside the bundle, such as Contents/Info, so renaming the bundle's
  // folder does not break it.
  QDir().rename(f + "/Tidewick.app", f + "/Aardvark.app");
  const QByteArray a = updatehost::zipFolder(f);
  QString staged;
  ASSERT_EQ(attempt(publish(a, updatehost::signBase64(a, key)), &staged), "");
  EXPECT_TRUE(staged.endsWith("/Aardvark.app"));
}

TEST_F(VerifyTest, ADownloadThatDoesNotArriveWholeFails) {
  const QByteArray archive = updatehost::zipFolder(buildFolder());
  struct Case {
    const char* name;
    // What the host does wrong with the request. The archive itself is good and signed in each
    // case, so the delivery alone causes the failure.
    updatehost::Script script;
  };
  updatehost::PlainRedirect plain;
  ASSERT_TRUE(plain.start());
  const std::vector<Case> cases = {
      {"404", {.status = 404}},
      {"cut short", {.cutAfter = 200}},
      {"announces 600 MiB", {.announce = 600LL << 20}},
      {"redirected to plain http", {.redirectTo = (plain.base() + "/a/tidewick.zip").toStdString()}},
  };
  // Each failure ends the download when it shows, not the download's time-out.
  engine().config.downloadTimeoutSeconds = 60;
  for (const Case& c : cases) {
    // Removes the script of the case before, which would otherwise still be set on the same path.
    host.clearScripts();
    host.script("/a/tidewick.zip", c.script);
    EXPECT_EQ(attempt(publish(archive, updatehost::signBase64(archive, key))), "download failed") << c.name;
    // That line is what a time-out logs. Its absence shows that the failure itself ended the
    // download, well before the 60 seconds.
    EXPECT_FALSE(logText().contains("gave up on tidewick.zip")) << c.name;
    EXPECT_TRUE(stagingFolders().isEmpty()) << c.name;
  }
}

// A feed that does not arrive reads as no feed; one that arrives and cannot be used says why.
TEST_F(VerifyTest, AFeedThatMisbehavesReadsAsNoFeed) {
  const QString path = "/" + engine().config.appKey + "/appcast.json";
  const QString url = host.url("/a/x.zip");
  // Nothing is served at the archive's url in this test, because reading a feed does not download
  // what it names. The digest only has to have the right form, 64 hexadecimal digits.
  const QByteArray good = updatehost::feed("2.5", 400, url, QString(64, u'a'), "c2ln");
  updatehost::PlainRedirect plain;
  ASSERT_TRUE(plain.start());
  struct Case {
    const char* name;
    QByteArray body;
    updatehost::Script script;
    bool usable;
    QString unusable = {};  // how the reason begins; empty: the feed did not arrive
  };
  // Padding with spaces keeps the JSON valid, so 70 * 1024 = 71,680 extra bytes can fail on size
  // alone, and 400 of them make sure that a cut at 200 falls inside the body. chopped(1) takes off
  // the closing brace so that one more field can be added.
  const std::vector<Case> cases = {
      {"good", good, {}, true},
      // One number no double holds, in a field nobody reads, costs only its own value.
      {"1e400 in a field nobody reads", good.chopped(1) + R"(,"released_ms":1e400})", {}, true},
      {"status 500", good, {.status = 500}, false},
      {"cut after 200 bytes", good + QByteArray(400, ' '), {.cutAfter = 200}, false},
      {"over 64 KiB", good + QByteArray(70 * 1024, ' '), {}, false, "it is larger than 64 KB"},
      {"announces too much", good, {.announce = 1 << 20}, false, "it is larger than 64 KB"},
      {"redirected to plain http", good, {.redirectTo = (plain.base() + path).toStdString()}, false},
      {"not JSON", "<html>hello</html>", {}, false, "it is not JSON ("},
      {"a list", "[1, 2]", {}, false, "it is not a JSON object"},
      {"a version of 10 KB",
       updatehost::feed(QString(10240, u'9'), 400, url, QString(64, u'a'), "c2ln"),
       {},
       false,
       "its version is 10240 characters long, more than 64"},
      {"a version with a slash",
       updatehost::feed("2.5/..", 400, url, QString(64, u'a'), "c2ln"),
       {},
       false,
       "its version holds a \"/\""},
      {"a plain http archive",
       updatehost::feed("2.5", 400, plain.base() + "/a/x.zip", QString(64, u'a'), "c2ln"),
       {},
       false,
       "its url is missing or not an https address"},
      {"a digest of 63 digits",
       updatehost::feed("2.5", 400, url, QString(63, u'a'), "c2ln"),
       {},
       false,
       "its sha256 is not 64 hexadecimal digits"},
  };
  for (const Case& c : cases) {
    host.clearScripts();
    host.put(path, c.body, "application/json");
    // A status of 0, a negative cutAfter or announce and an empty redirect mean unset. With all
    // four unset no script is installed and the host serves the body plainly.
    if (c.script.status || c.script.cutAfter >= 0 || c.script.announce >= 0 || !c.script.redirectTo.empty())
      host.script(path, c.script);
    // Starts with a text of its own so that the check for "" proves fetchAppcast clears the reason
    // and does not merely leave it alone.
    QString why = "stale";
    EXPECT_EQ(bool(fetchAppcast(&why)), c.usable) << c.name;
    // The usable feeds take this branch too: success must leave no reason behind, just like a feed
    // that never arrived.
    if (c.unusable.isEmpty()) {
      EXPECT_EQ(why, "") << c.name;
    } else {
      EXPECT_TRUE(why.startsWith(c.unusable)) << c.name << ": " << why.toStdString();
    }
  }
  // A certificate nobody trusts.
  host.clearScripts();
  host.put(path, good, "application/json");
  setExtraCertificates({});
  QString why;
  EXPECT_FALSE(fetchAppcast(&why));
  EXPECT_EQ(why, "");
  // With trust restored, the same host and feed work again, so the certificate was the only cause
  // of the failure above.
  setExtraCertificates(host.certificates());
  EXPECT_TRUE(fetchAppcast());
}

TEST_F(VerifyTest, ASilentHostIsGivenUpAfterTheTimeOutPlusTwoSeconds) {
  const QString path = "/" + engine().config.appKey + "/appcast.json";
  host.put(path, "{}");
  host.script(path, {.silent = true});
  // The fetch is given up two seconds after this value, so 1 makes it 3 s, the number the log line
  // names.
  engine().config.feedTimeoutSeconds = 1;
  QElapsedTimer t;
  t.start();
  // The host stays silent for a minute and then answers: the line below shows the fetch
  // ended at its own deadline, three seconds in by its own count and not before by the clock.
  EXPECT_FALSE(fetchAppcast());
  // The bound is 100 ms short of three seconds, which leaves room for the two clocks to differ
  // slightly.
  EXPECT_GE(t.elapsed(), 2900);
  EXPECT_TRUE(logText().contains("gave up on appcast.json after 3 s; the request was cancelled"));
}

TEST(Unzip, WritesOnlyPlainFilesWithTheirOwnModesWhateverTheUmask) {
  QTemporaryDir dir;
  const QByteArray a = updatehost::zip(
      {ZipEntry{"B.app", ZipEntry::Folder, {}, 0700}, ZipEntry{"B.app/run", ZipEntry::File, "#!/bin/sh\n", 0700},
       ZipEntry{"B.app/deep/er/data", ZipEntry::File, "d", 0666}, ZipEntry{"./B.app/dot", ZipEntry::File, "d", 0600}});
  // This umask would turn 0755 into 0700 and 0644 into 0600 if the unpack left the modes to file
  // creation. It holds for the whole process, so it is put back right after the call.
  const mode_t old = ::umask(077);
  QString why;
  // An EXPECT and not an ASSERT: an ASSERT would leave the test on failure before the umask is
  // restored.
  EXPECT_TRUE(unzip(a, dir.path(), &why)) << why.toStdString();
  ::umask(old);
  EXPECT_EQ(modeOf(dir.filePath("B.app")), 0755);
  EXPECT_EQ(modeOf(dir.filePath("B.app/run")), 0755);
  // No entry names this folder. It is made on the way to deep/er/data and must get the same mode
  // as a listed one.
  EXPECT_EQ(modeOf(dir.filePath("B.app/deep")), 0755);
  // Modes are reduced to two: the 0666 here and the 0600 of "dot" both become 0644, and the 0700
  // of "run" becomes 0755. The "./" before the last entry's name is dropped.
  EXPECT_EQ(modeOf(dir.filePath("B.app/deep/er/data")), 0644);
  EXPECT_EQ(modeOf(dir.filePath("B.app/dot")), 0644);
}

TEST(Unzip, CountsTheBytesItWritesNotWhatEntriesAnnounce) {
  QTemporaryDir dir;
  // Two entries under the cap each, together over it.
  const QByteArray a = updatehost::zip({ZipEntry{"B.app/a", ZipEntry::File, QByteArray(700, 'a')},
                                        ZipEntry{"B.app/b", ZipEntry::File, QByteArray(700, 'b')}});
  QString why;
  // Two entries are well within ten, so only the byte cap can refuse: 700 fits in 1000, but 700 +
  // 700 = 1400 does not.
  EXPECT_FALSE(unzip(a, dir.path(), &why, {.maxEntries = 10, .maxBytes = 1000}));
  EXPECT_EQ(why, "the archive unpacks to more than the allowed size");
  EXPECT_FALSE(unzip("not a zip at all", dir.path(), &why));
}

TEST(Unzip, NeverWritesThroughALinkInTheStagingFolder) {
  QTemporaryDir dir, outside;
  ASSERT_EQ(
      ::symlink(QFile::encodeName(outside.path()).constData(), QFile::encodeName(dir.filePath("B.app")).constData()),
      0);
  const QByteArray a = updatehost::zip({ZipEntry{"B.app/x", ZipEntry::File, "x"}});
  QString why;
  EXPECT_FALSE(unzip(a, dir.path(), &why));
  // The refusal alone is not enough: x must not have been written through the link before unzip
  // gave up.
  EXPECT_FALSE(QFileInfo::exists(outside.filePath("x")));
}

// The unpack opens the library itself when it first runs: where it is missing, or is not the
// library it should be, the refusal names what is wrong instead of a crash at the first call.
TEST(Unzip, AMissingOrWrongArchiveLibraryIsNamed) {
  struct Case {
    const char* soname;
    QString says;
  };
  // The first name cannot be loaded at all. The second is a real library that loads but has no
  // archive functions, so the failure moves on to the symbol lookup.
  for (const Case& c :
       {Case{"libarchive-absent.so.13", "updates cannot be unpacked: libarchive-absent.so.13 could not be loaded ("},
        Case{"libm.so.6", "updates cannot be unpacked: libm.so.6 lacks archive_read_new"}}) {
    QString why;
    EXPECT_EQ(loadArchiveLib(c.soname, &why), nullptr) << c.soname;
    EXPECT_TRUE(why.startsWith(c.says)) << why.toStdString();
  }
  QString why;
  // The failed loads above must not keep the engine's own library from being found.
  EXPECT_NE(archiveLib(&why), nullptr) << why.toStdString();
}

// A bundle named by a relative path is still the archive's top folder: the path that leads to
// it is not written into the entries' names, where the engine would not find the bundle.
TEST(SealTool, ZipsABundleNamedByARelativePathAsItsOwnTopFolder) {
  QTemporaryDir dir;
  updatehost::BundleSpec spec;
  spec.executable = "/bin/true";
  const QString app = updatehost::makeBundle(dir.path(), spec, updatehost::Key{});
  auto zip = [](const QString& bundle, const QString& out, const QString& from) {
    QProcess p;
    p.setWorkingDirectory(from);
    p.start(QStringLiteral(KX_SEAL), {"zip", bundle, out});
    p.waitForFinished(120000);
    QFile f(out);
    // Any failure gives empty bytes. That is why the first result is asserted not empty: two
    // failed runs would otherwise compare equal.
    return p.exitCode() == 0 && f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const QByteArray absolute = zip(app, dir.filePath("absolute.zip"), dir.path());
  ASSERT_FALSE(absolute.isEmpty());
  const QFileInfo folder(dir.path());
  // Runs from the parent folder, so the bundle is named by two parts, the temporary folder and
  // Tidewick.app. Equal bytes show that the first part did not get into the entries' names.
  EXPECT_EQ(zip(folder.fileName() + "/Tidewick.app", dir.filePath("relative.zip"), folder.path()), absolute);
}

// What tidewick-seal releases is what the engine accepts: seal, zip, archive signature, feed.
TEST_F(VerifyTest, AReleaseMadeByTheSealToolInstallsThroughTheEngine) {
  QTemporaryDir dir;
  updatehost::BundleSpec spec;
  spec.executable = "/bin/true";
  spec.version = "2.5";
  spec.build = "400";
  // Left unsealed, because the release command below has to add the seal itself.
  const QString app = updatehost::makeBundle(dir.path(), spec, updatehost::Key{});
  ::chmod(QFile::encodeName(app + "/Contents/Info").constData(), 0664);  // the tool sets the modes
  const QString keyFile = dir.filePath("release.pem");
  auto run = [](const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(KX_SEAL), args);
    p.waitForFinished(120000);
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed());
  };
  const auto made = run({"keygen", keyFile});
  ASSERT_EQ(made.first, 0);
  EXPECT_EQ(modeOf(keyFile), 0600);
  // keygen prints the public key. Pinning it replaces the fixture's key, so from here on the
  // engine accepts only what this new key signed.
  engine().config.pinnedKeys = {made.second};
  EXPECT_EQ(run({"keygen", keyFile}).first, 1) << "never overwrites a key";
  const QString out = dir.filePath("dist");
  ASSERT_EQ(run({"release", app, keyFile, out, engine().config.appKey, host.base()}).first, 0);
  // The release sealed the bundle in place, so the source folder itself now verifies, and with
  // another key it must not.
  EXPECT_EQ(run({"verify", app, made.second}).first, 0);
  EXPECT_EQ(run({"verify", app, QString(64, u'0')}).first, 1);

  QFile zip(out + "/Tidewick-2.5-400.zip");
  ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
  // Served under the path the feed is expected to name, app key and then file name. The url check
  // below ties the two together.
  host.put("/" + engine().config.appKey + "/Tidewick-2.5-400.zip", zip.readAll());
  QFile feedFile(out + "/appcast.json");
  ASSERT_TRUE(feedFile.open(QIODevice::ReadOnly));
  const auto feed = parseAppcast(feedFile.readAll());
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->url.toString(), host.base() + "/" + engine().config.appKey + "/Tidewick-2.5-400.zip");
  QString staged;
  EXPECT_EQ(attempt(*feed, &staged), "");
  EXPECT_TRUE(staged.endsWith("/Tidewick.app"));
}

// The quit comes once the host holds the request, however long the request took to get there.
// Neither the host nor the feed's time-out ends the fetch: only the quit can.
TEST_F(VerifyTest, QuitEndsAFetchAtOnce) {
  const QString path = "/" + engine().config.appKey + "/appcast.json";
  host.put(path, "{}");
  host.script(path, {.held = true});
  engine().config.feedTimeoutSeconds = 3600;
  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  bool answered = false;
  std::thread quitter([&] {
    // Stopping earlier could end the fetch before it reached the host, and the test would then not
    // show that a waiting request is ended.
    host.waitForRequest(path, kPatienceMs);
    engine().stop();
    std::unique_lock lock(m);
    // Only a hang bound: a fetch the quit did not end is answered by the host after the patience.
    if (!cv.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return returned; })) {
      answered = true;
      host.release();
    }
  });
  EXPECT_FALSE(fetchAppcast());
  {
    std::lock_guard lock(m);
    returned = true;
  }
  cv.notify_all();
  // Joining first makes it sound to read `answered` without the lock, since the thread that writes
  // it has ended.
  quitter.join();
  EXPECT_FALSE(answered) << "the fetch waited for the host after the quit";
  EXPECT_FALSE(logText().contains("gave up on appcast.json"));
}
