#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>

#include "platform/Defaults.h"
#include "platform/Log.h"
#include "support/BadDisk.h"
#include "support/Spin.h"
#include "support/TempHome.h"

using platform::Defaults;

namespace {
// Each test uses its own suite name: the stores live for the process.
QString uniqueSuite(const char* tag) {
  static int n = 0;
  return QStringLiteral("test.%1.%2.%3").arg(tag).arg(QCoreApplication::applicationPid()).arg(++n);
}
}  // namespace

TEST(Defaults, EveryTypeSurvivesAReload) {
  TempHome home;
  Defaults* d = Defaults::suite(uniqueSuite("types"));
  ASSERT_NE(d, nullptr);
  const QVariantMap nested{{"flag", true}, {"n", qint64(7)}, {"list", QVariantList{QString("a"), 1.5}}};
  const std::vector<std::pair<QString, QVariant>> cases = {
      {"bool", true},
      {"int", qint64(9007199254740993LL)},  // above 2^53: must not pass through a double
      {"negative", qint64(-4)},
      {"double", 2.5},
      {"text", QString("héllo")},
      {"numericText", QString("42")},
      {"data", QByteArray("\x00\x01\xff", 3)},
      {"array", QVariantList{true, QString("x"), qint64(3)}},
      {"dict", nested},
  };
  for (const auto& [k, v] : cases) ASSERT_TRUE(d->set(k, v)) << k.toStdString();
  d->reload();
  for (const auto& [k, v] : cases) {
    const QVariant back = d->object(k);
    EXPECT_EQ(back, v.typeId() == QMetaType::Int ? QVariant(qint64(v.toInt())) : v) << k.toStdString();
  }
  EXPECT_EQ(d->object("numericText").typeId(), QMetaType::QString);
  EXPECT_EQ(d->object("int").typeId(), QMetaType::LongLong);
  EXPECT_EQ(d->object("bool").typeId(), QMetaType::Bool);
}

TEST(Defaults, TextUnderABooleanKeyStaysText) {
  TempHome home;
  Defaults* d = Defaults::suite(uniqueSuite("booltext"));
  d->set("ostrelCodes", QString("yes please"));
  d->reload();
  EXPECT_FALSE(d->boolIfBool("ostrelCodes").has_value());
  EXPECT_EQ(d->stringIfString("ostrelCodes"), QString("yes please"));
  EXPECT_FALSE(d->boolValue("ostrelCodes"));
  const std::vector<std::pair<QVariant, bool>> coercions = {
      {QString("YES"), true}, {QString("true"), true}, {QString("1"), true}, {QString("0"), false},
      {QString("no"), false}, {qint64(2), true},       {0.0, false},         {true, true}};
  for (const auto& [v, want] : coercions) {
    d->set("k", v);
    EXPECT_EQ(d->boolValue("k"), want) << v.toString().toStdString();
  }
}

TEST(Defaults, UnstorableValuesAndBadSuiteNames) {
  TempHome home;
  Defaults* d = Defaults::suite(uniqueSuite("bad"));
  EXPECT_FALSE(d->set("nan", std::nan("")));
  EXPECT_FALSE(d->contains("nan"));
  for (const QString& name : {QString(""), QString("a/b"), QString(".."), QString(".")})
    EXPECT_EQ(Defaults::suite(name), nullptr) << name.toStdString();
}

TEST(Defaults, SuitesAreIsolatedAndEachIsOneObject) {
  TempHome home;
  const QString a = uniqueSuite("a"), b = uniqueSuite("b");
  Defaults::suite(a)->set("email", QString("x@y"));
  EXPECT_FALSE(Defaults::suite(b)->contains("email"));
  EXPECT_EQ(Defaults::suite(a), Defaults::suite(a));
  EXPECT_NE(Defaults::suite(a)->filePath(), Defaults::suite(b)->filePath());
}

TEST(Defaults, RemovingAKeyIsPersisted) {
  TempHome home;
  Defaults* d = Defaults::suite(uniqueSuite("remove"));
  d->set("k", true);
  d->remove("k");
  d->reload();
  EXPECT_FALSE(d->contains("k"));
}

// A writer killed mid-stream must leave a file that parses: the old one or the new one.
TEST(Defaults, KilledWriterLeavesAWholeFile) {
  TempHome home;
  const QString suite = uniqueSuite("atomic");
  const QString self = QCoreApplication::applicationFilePath();
  for (int round = 0; round < 5; ++round) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DEFAULTS_WRITER_SUITE", suite);
    child.setProcessEnvironment(env);
    child.start(self, {"--gtest_filter=DefaultsWriter.*", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForStarted(kPatienceMs));
    QThread::msleep(120 + round * 37);
    child.kill();
    child.waitForFinished();
    Defaults* d = Defaults::suite(suite);
    d->reload();
    const QString path = d->filePath();
    if (!QFile::exists(path)) continue;
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonParseError err;
    QJsonDocument::fromJson(f.readAll(), &err);
    EXPECT_EQ(err.error, QJsonParseError::NoError) << "round " << round;
    EXPECT_TRUE(d->contains("blob"));
  }
}

// Run only as the child of the test above: rewrites a large value as fast as it can.
TEST(DefaultsWriter, DISABLED_WriteForever) {
  const QString suite = qEnvironmentVariable("DEFAULTS_WRITER_SUITE");
  if (suite.isEmpty()) GTEST_SKIP();
  Defaults* d = Defaults::suite(suite);
  QByteArray big(256 * 1024, 'x');
  for (int i = 0;; ++i) {
    big[i % big.size()] = char('a' + i % 26);
    d->set("blob", big);
  }
}

namespace {

QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes a file the way an editor or another program does: a new file renamed into place.
void writeAside(const QString& path, const QByteArray& bytes) {
  QSaveFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  ASSERT_TRUE(f.commit());
}

// The entries of the settings folder whose name starts with the settings file's "unreadable" name.
QStringList movedAside(const QString& path) {
  const QFileInfo info(path);
  return QDir(info.path())
      .entryList({info.fileName() + ".unreadable-*"}, QDir::AllEntries | QDir::System | QDir::Hidden);
}

// Log lines for the length of a test.
struct LogLines {
  LogLines() { platform::Log::setCapture(true); }
  ~LogLines() { platform::Log::setCapture(false); }
  QStringList lines() const { return platform::Log::captured(); }
};

// A user's settings, typed as the store writes them.
const QByteArray kUserSettings = R"({
    "apiBase": {"string": "https://api.example.com/api/v1"},
    "mailBoxes": {"array": [{"string": "me@example.com"}]},
    "notifiedIDs": {"array": [{"string": "41"}, {"string": "42"}]},
    "ostrelCodes": {"bool": false}
})";

}  // namespace

// A key another program (or the user) adds while the store is open survives the store's next
// write, and the store reads it; a key the store set since then keeps the store's value.
TEST(DefaultsFile, AWriteMergesWhatOthersWroteMeanwhile) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/settings.json";
  auto store = Defaults::scratch(path);
  ASSERT_TRUE(store->set("notifiedIDs", QVariantList{QString("1")}));
  ASSERT_TRUE(store->set("ostrelCodes", true));

  // The user turns codes off and names a mailbox by hand; a second store stands for another writer.
  auto other = Defaults::scratch(path);
  ASSERT_TRUE(other->set("ostrelCodes", false));
  ASSERT_TRUE(other->set("mailBoxes", QVariantList{QString("me@example.com")}));
  EXPECT_EQ(store->arrayIfArray("mailBoxes"), QVariantList{QString("me@example.com")}) << "an edit is read at once";

  ASSERT_TRUE(store->set("notifiedIDs", QVariantList{QString("1"), QString("2")}));
  auto fresh = Defaults::scratch(path);
  EXPECT_EQ(fresh->arrayIfArray("mailBoxes"), QVariantList{QString("me@example.com")});
  EXPECT_EQ(fresh->boolIfBool("ostrelCodes"), false);
  EXPECT_EQ(fresh->arrayIfArray("notifiedIDs"), (QVariantList{QString("1"), QString("2")}));

  // Removing is a change of this store's too: the key stays gone, the others' keys stay.
  writeAside(path, contents(path).replace("\"ostrelCodes\"", "\"theme\": {\"string\": \"dark\"}, \"ostrelCodes\""));
  store->remove("notifiedIDs");
  fresh = Defaults::scratch(path);
  EXPECT_FALSE(fresh->contains("notifiedIDs"));
  EXPECT_EQ(fresh->stringIfString("theme"), QString("dark"));
  EXPECT_EQ(fresh->keys(), (QStringList{"mailBoxes", "ostrelCodes", "theme"}));
}

// A file that does not parse, or cannot be read as a settings file at all, is never written
// over: the user's next change first moves it aside, with one line in the log, and nothing
// hangs or reads without end.
TEST(DefaultsFile, AnUnreadableFileIsMovedAsideNeverOverwritten) {
  QByteArray big(Defaults::kMaxFileBytes + 1, ' ');
  big.replace(0, kUserSettings.size(), kUserSettings);
  struct Case {
    const char* name;
    std::function<void(const QString&)> make;
    QByteArray kept;   // the bytes of the file moved aside (none: not a regular file)
    QStringList read;  // what could be read of it, and is in the file written afresh
  };
  const QStringList all = {"apiBase", "mailBoxes", "notifiedIDs", "ostrelCodes"};
  const Case cases[] = {
      {"trailing comma",
       [](const QString& p) { writeAside(p, QByteArray(kUserSettings).replace("false}", "false},")); },
       QByteArray(kUserSettings).replace("false}", "false},"), all},
      {"truncated", [](const QString& p) { writeAside(p, kUserSettings.left(120)); }, kUserSettings.left(120),
       QStringList{"apiBase"}},
      {"over the size cap", [&big](const QString& p) { writeAside(p, big); }, big, {}},
      {"a link to /dev/zero", [](const QString& p) { ASSERT_TRUE(QFile::link("/dev/zero", p)); }, {}, {}},
      {"a pipe", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); }, {}, {}},
      {"a folder", [](const QString& p) { ASSERT_TRUE(QDir().mkpath(p)); }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString path = dir.path() + "/settings.json";
    c.make(path);
    LogLines log;
    auto store = Defaults::scratch(path);
    EXPECT_EQ(store->keys(), c.read);
    {
      const Defaults::UsersChange mine;
      ASSERT_TRUE(store->set("email", QString("me@example.com")));
    }

    const QStringList aside = movedAside(path);
    ASSERT_EQ(aside.size(), 1);
    const QString kept = dir.path() + "/" + aside.first();
    if (!c.kept.isEmpty()) {
      EXPECT_EQ(contents(kept), c.kept) << "the user's file is kept byte for byte";
    }
    if (QFileInfo(kept).isSymLink()) {
      EXPECT_EQ(QFileInfo(kept).symLinkTarget(), "/dev/zero");
    }
    EXPECT_EQ(log.lines().filter(aside.first()).size(), 1) << log.lines().join('\n').toStdString();

    auto fresh = Defaults::scratch(path);
    QStringList written = c.read + QStringList{"email"};
    written.sort();
    EXPECT_EQ(fresh->keys(), written);
    EXPECT_TRUE(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
  }
}

namespace {
// Tidewick's own settings beside the user's, in the order a person editing the file meets them.
const QByteArray kWholeFile = R"({
    "apiBase": {"string": "https://api.example.com/api/v1"},
    "readMessages": {"bool": true},
    "loginItemPushedAt": {"string": "2026-01-02T03:04:05Z"},
    "messagesCursor": {"integer": "41"},
    "ostrelCodes": {"bool": false},
    "mailBoxes": {"array": [{"string": "me@example.com"}, {"string": "work@example.com"}]}
}
)";

// The files a person's edit by hand, a crash or a full disk leave, each with what can still be
// read of it and where the reading stopped.
struct Damage {
  const char* name;
  QByteArray bytes;
  QStringList read;  // the keys read, each with the value the whole file has
  QString where;
};
std::vector<Damage> damages() {
  const QStringList all = {"apiBase",        "loginItemPushedAt", "mailBoxes",
                           "messagesCursor", "ostrelCodes",       "readMessages"};
  return {
      {"a trailing comma", QByteArray(kWholeFile).replace("}]}\n}", "}]},\n}"), all, "line 8, column 2"},
      {"a missing closing brace", kWholeFile.left(kWholeFile.lastIndexOf('}')), all, "line 8, column 1"},
      {"one mistyped value", QByteArray(kWholeFile).replace("false}", "flase}"),
       QStringList{"apiBase", "loginItemPushedAt", "mailBoxes", "messagesCursor", "readMessages"}, "line 6, column 31"},
      {"garbage",
       QByteArray("\x89PNG\r\n\x1a\n") + QByteArray(3, '\0') + "\rIHDR{\"ostrelCodes\": {\"bool\": true}}",
       {},
       "line 1, column 2"},
      {"a file cut in the middle", kWholeFile.left(kWholeFile.indexOf("false}") + 3),
       QStringList{"apiBase", "loginItemPushedAt", "messagesCursor", "readMessages"}, "line 6, column 30"},
  };
}
}  // namespace

// A file the user broke by hand, or a crash cut short, holds the user's choices all the same: it
// is read as far as it can be and never written over. Each key it may hold but that could not be
// read is unsure; Tidewick's own writes meanwhile wait in memory and are not reported as on disk,
// nor is a batch's end, whose steps stay beside the file. Fixed by hand while the store runs, the
// file is read at once and the held writes go onto it; a change the user makes instead keeps the
// file aside and writes one with every value read and the held writes.
TEST(DefaultsFile, ADamagedFileIsReadAsFarAsItCanBe) {
  QTemporaryDir wholeDir;
  writeAside(wholeDir.filePath("whole.json"), kWholeFile);
  const auto whole = Defaults::scratch(wholeDir.filePath("whole.json"));
  ASSERT_EQ(whole->keys().size(), 6);
  for (const Damage& d : damages()) {
    for (const bool repaired : {true, false}) {
      SCOPED_TRACE(std::string(d.name) + (repaired ? ", then repaired by hand" : ", then a change in Settings"));
      QTemporaryDir dir;
      const QString path = dir.filePath("settings.json");
      writeAside(path, d.bytes);
      LogLines log;
      auto store = Defaults::scratch(path);
      store->watch();
      // What runs: every value read, as the whole file has it; the rest unsure.
      EXPECT_EQ(store->keys(), d.read);
      for (const QString& key : whole->keys()) {
        EXPECT_EQ(store->unsure(key), !d.read.contains(key)) << key.toStdString();
        if (d.read.contains(key)) {
          EXPECT_EQ(store->object(key), whole->object(key)) << key.toStdString();
        }
      }
      const std::optional<Defaults::Unreadable> why = store->unreadable();
      ASSERT_TRUE(why.has_value());
      EXPECT_EQ(why->where, d.where) << why->where.toStdString();
      const QString note = store->unreadableNote().value_or(QString());
      for (const QString& part : {path, d.where, why->why, QStringLiteral("settings.json.unreadable-")})
        EXPECT_TRUE(note.contains(part)) << part.toStdString() << " in: " << note.toStdString();
      EXPECT_EQ(log.lines().filter(path).filter(d.where).size(), 1) << log.lines().join('\n').toStdString();

      // Tidewick's own writes and a batch's end: held, not reported as written, never on disk.
      EXPECT_FALSE(store->set("eventsSince", qint64(99)));
      ASSERT_TRUE(store->notePending("steps", 5, 7));
      EXPECT_FALSE(store->settlePending("steps", 8));
      EXPECT_EQ(contents(path), d.bytes) << "the user's file is left byte for byte";
      EXPECT_TRUE(QFileInfo::exists(path + ".steps.pending")) << "the batch's end is not on disk";
      EXPECT_EQ(store->writeFailure(), std::nullopt) << "holding is no failure of the disk";
      EXPECT_EQ(store->integerIfInteger("eventsSince"), 99) << "held in memory for this run";

      if (repaired) {
        // Fixed by hand while the store runs: read at once, the held writes go onto it.
        writeAside(path, kWholeFile);
        ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(path + ".steps.pending"); }));
        EXPECT_FALSE(store->unreadable().has_value());
        auto fresh = Defaults::scratch(path);
        for (const QString& key : whole->keys()) EXPECT_EQ(fresh->object(key), whole->object(key)) << key.toStdString();
        EXPECT_EQ(fresh->integerIfInteger("eventsSince"), 99);
        EXPECT_EQ(fresh->integerIfInteger("steps"), 8);
        EXPECT_FALSE(store->unsure("ostrelCodes"));
        EXPECT_TRUE(movedAside(path).isEmpty());
        continue;
      }
      // The user changes a setting: the file is kept aside as it was, and the new one holds every
      // value read and Tidewick's own.
      {
        const Defaults::UsersChange mine;
        EXPECT_TRUE(store->set("email", QString("me@example.com")));
      }
      const QStringList aside = movedAside(path);
      ASSERT_EQ(aside.size(), 1);
      EXPECT_EQ(contents(dir.filePath(aside.first())), d.bytes);
      EXPECT_FALSE(store->unreadable().has_value());
      EXPECT_FALSE(QFileInfo::exists(path + ".steps.pending")) << "the batch's end is on disk now";
      auto fresh = Defaults::scratch(path);
      QStringList keys = d.read + QStringList{"email", "eventsSince", "steps"};
      keys.sort();
      EXPECT_EQ(fresh->keys(), keys);
      for (const QString& key : d.read) EXPECT_EQ(fresh->object(key), whole->object(key)) << key.toStdString();
      EXPECT_EQ(fresh->integerIfInteger("steps"), 8);
    }
  }
}

// The note names a repair that works: where the settings folder belongs to another user (a start
// with sudo leaves it so) no change in Settings can move the file aside, so it names the owner's
// command first; otherwise a change in Settings starts afresh.
TEST(DefaultsFile, TheNoteNamesARepairThatWorks) {
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another ? "a folder of another owner" : "the user's own folder");
    QTemporaryDir dir;
    // A name a shell would expand, were it not quoted.
    const QString folder = dir.filePath("prefs $(touch x) it's");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/settings.json";
    writeAside(path, QByteArray(kUserSettings).replace("false}", "false},"));
    if (another) {
      ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), ::geteuid() + 4242, ::getegid()), 0);
    }
    const QString note = Defaults::scratch(path)->unreadableNote().value_or(QString());
    const QString quoted = "'" + QString(folder).replace("'", R"('\'')") + "'";
    EXPECT_EQ(note.contains("sudo chown -R \"$(id -un)\": " + quoted), another) << note.toStdString();
    EXPECT_EQ(note.contains("change a setting here"), !another) << note.toStdString();
  }
}

// A file system that refuses the exchange flag of a rename (NFS answers EINVAL): the user's change
// still keeps the damaged file aside, byte for byte and without replacing anything, and writes
// the store afresh. Runs as a child whose renames with that flag the kernel refuses so.
TEST(DefaultsFile, TheMoveAsideWorksWhereTheExchangeFlagIsRefused) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto [code, output] =
      baddisk::runChild(QStringLiteral("DefaultsOnABadDisk.DISABLED_TheExchangeFlagIsRefused"), "einval", dir.path());
  EXPECT_EQ(code, 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// Run only as the child of the test above.
TEST(DefaultsOnABadDisk, DISABLED_TheExchangeFlagIsRefused) {
  const QString folder = qEnvironmentVariable(baddisk::kFolderVariable);
  if (folder.isEmpty())
    GTEST_SKIP() << "runs only as the child of DefaultsFile.TheMoveAsideWorksWhereTheExchangeFlagIsRefused";
  // renameat2 answers EINVAL, as a file system without the flag does; nothing else changes.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
  ASSERT_EQ(::syscall(__NR_renameat2, AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE), -1);
  ASSERT_EQ(errno, EINVAL);

  const QString file = folder + "/settings.json";
  const QByteArray broken = QByteArray(kUserSettings).replace("false}", "false},");
  writeAside(file, broken);
  auto store = Defaults::scratch(file);
  const Defaults::UsersChange mine;
  EXPECT_TRUE(store->set("readMessages", true));
  EXPECT_EQ(store->writeFailure(), std::nullopt);
  const QStringList aside = movedAside(file);
  ASSERT_EQ(aside.size(), 1);
  EXPECT_EQ(contents(folder + "/" + aside.first()), broken);
  auto fresh = Defaults::scratch(file);
  EXPECT_EQ(fresh->keys(), (QStringList{"apiBase", "mailBoxes", "notifiedIDs", "ostrelCodes", "readMessages"}));
}

// A file that stops parsing while the store is open: what the store last read stays in use and
// is what the user's next change writes, and the broken version is kept aside.
TEST(DefaultsFile, AFileBrokenWhileOpenKeepsWhatWasRead) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/settings.json";
  writeAside(path, kUserSettings);
  auto store = Defaults::scratch(path);
  ASSERT_EQ(store->boolIfBool("ostrelCodes"), false);
  writeAside(path, kUserSettings.left(kUserSettings.size() - 3));
  EXPECT_EQ(store->stringIfString("apiBase"), QString("https://api.example.com/api/v1"));
  {
    const Defaults::UsersChange mine;
    ASSERT_TRUE(store->set("eventsSince", 12.5));
  }
  EXPECT_EQ(movedAside(path).size(), 1);
  auto fresh = Defaults::scratch(path);
  EXPECT_EQ(fresh->keys(), (QStringList{"apiBase", "eventsSince", "mailBoxes", "notifiedIDs", "ostrelCodes"}));
  EXPECT_EQ(fresh->boolIfBool("ostrelCodes"), false) << "a user's off switch is never turned back on";
}

// An entry that is not a typed value is logged and written back as it stands.
TEST(DefaultsFile, AnEntryOfTheWrongShapeIsLoggedAndKept) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/settings.json";
  writeAside(path, R"({"mailBoxes": ["me@example.com"], "email": {"string": "a@b"}, "n": {"integer": "x"}})");
  LogLines log;
  auto store = Defaults::scratch(path);
  EXPECT_EQ(store->keys(), QStringList{"email"});
  EXPECT_EQ(log.lines().filter("\"mailBoxes\"").size(), 1) << log.lines().join('\n').toStdString();
  EXPECT_EQ(log.lines().filter("\"n\"").size(), 1);
  ASSERT_TRUE(store->set("email", QString("c@d")));
  const QJsonObject written = QJsonDocument::fromJson(contents(path)).object();
  EXPECT_EQ(written["mailBoxes"], QJsonArray{"me@example.com"});
  EXPECT_EQ(written["n"], (QJsonObject{{"integer", "x"}}));
  // Written back, and the file changed by another writer: the same entry is not logged again.
  ASSERT_TRUE(store->set("eventsSince", 1.0));
  writeAside(path, contents(path).replace("\"email\"", "\"theme\": {\"string\": \"dark\"}, \"email\""));
  EXPECT_EQ(store->stringIfString("theme"), QString("dark"));
  EXPECT_EQ(log.lines().filter("\"mailBoxes\"").size(), 1) << log.lines().join('\n').toStdString();
  // Setting such a key replaces it with the typed value.
  ASSERT_TRUE(store->set("mailBoxes", QVariantList{QString("me@example.com")}));
  EXPECT_EQ(Defaults::scratch(path)->arrayIfArray("mailBoxes"), QVariantList{QString("me@example.com")});
  EXPECT_TRUE(movedAside(path).isEmpty());
}

// A key moved many times in one batch: its steps never touch the settings file, and a run that
// ended inside the batch hands its last step to the next run, unless the key changed since the
// batch began (that change stands) or the steps cannot be read.
TEST(DefaultsFile, StepsOfABatchThatNeverEndedAreTakenUpOnceByTheNextRun) {
  struct Case {
    const char* name;
    std::function<void(const QString& folder, Defaults& other)> meanwhile;
    std::optional<qint64> expected;
  };
  const auto spoilSteps = [](const QString& folder, Defaults&) {
    for (const QString& name : QDir(folder).entryList(QDir::Files))
      if (name != "steps.json") {
        QFile f(folder + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("twelve\n");
      }
  };
  const Case cases[] = {
      {"nothing else happened", [](const QString&, Defaults&) {}, 12},
      {"the key was set since", [](const QString&, Defaults& o) { o.set("cursor", qint64(40)); }, 40},
      {"the key was removed since", [](const QString&, Defaults& o) { o.remove("cursor"); }, std::nullopt},
      {"the steps do not read", spoilSteps, 5},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    const QString file = dir.filePath("steps.json");
    {
      auto run = Defaults::scratch(file);
      ASSERT_TRUE(run->set("cursor", qint64(5)));
      ASSERT_TRUE(run->set("other", QString("kept")));
      struct stat before {
      }, after{};
      ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &before), 0);
      ASSERT_TRUE(run->notePending("cursor", 5, 9));
      ASSERT_TRUE(run->notePending("cursor", 5, 12));
      ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &after), 0);
      EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
      EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << c.name;
      EXPECT_EQ(before.st_size, after.st_size) << c.name;
      c.meanwhile(dir.path(), *Defaults::scratch(file));
    }  // the run ends without settling
    auto next = Defaults::scratch(file);
    next->recoverPending("cursor");
    EXPECT_EQ(next->integerIfInteger("cursor"), c.expected) << c.name;
    EXPECT_EQ(next->stringIfString("other"), QString("kept")) << c.name;
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList("steps.json")) << c.name;
    // Taken up once: a value set after that is not undone by a second look.
    next->set("cursor", qint64(3));
    Defaults::scratch(file)->recoverPending("cursor");
    EXPECT_EQ(Defaults::scratch(file)->integerIfInteger("cursor"), 3) << c.name;
  }

  // A batch that ends stores its last step and leaves nothing beside the settings.
  QTemporaryDir dir;
  const QString file = dir.filePath("steps.json");
  auto run = Defaults::scratch(file);
  ASSERT_TRUE(run->set("cursor", qint64(5)));
  ASSERT_TRUE(run->notePending("cursor", 5, 9));
  ASSERT_TRUE(run->settlePending("cursor", 11));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList("steps.json"));
  auto next = Defaults::scratch(file);
  next->recoverPending("cursor");
  EXPECT_EQ(next->integerIfInteger("cursor"), 11);
}

// A settings folder on a full disk and on a read-only one: the write fails and says why, in the
// log and in words for the view; the value holds for this run and the file keeps what it had.
// Runs as a child with a mount namespace of its own (see BadDisk.h).
TEST(DefaultsFile, AFailedWriteIsLoggedAndNamed) {
  struct Case {
    const char* test;
    const char* mode;
  };
  for (const Case c : {Case{"DISABLED_AWriteFails", "full"}, Case{"DISABLED_AWriteFails", "read-only"},
                       Case{"DISABLED_AnUnreadableFileCannotBeMovedAside", "read-only"}}) {
    SCOPED_TRACE(std::string(c.test) + " " + c.mode);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto [code, output] = baddisk::runChild(QStringLiteral("DefaultsOnABadDisk.") + c.test, c.mode, dir.path());
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  }
}

// Run only as the child of the test above: a file that cannot be read on a disk that cannot be
// written stays as it is, and the write's failure is told once, with the move's own reason.
TEST(DefaultsOnABadDisk, DISABLED_AnUnreadableFileCannotBeMovedAside) {
  const QString folder = qEnvironmentVariable(baddisk::kFolderVariable);
  if (folder.isEmpty()) GTEST_SKIP() << "runs only as the child of DefaultsFile.AFailedWriteIsLoggedAndNamed";
  ASSERT_EQ(baddisk::mountSmall(folder), "");
  const QString file = folder + "/settings.json";
  const QByteArray broken = QByteArray(kUserSettings).replace("false}", "false},");
  writeAside(file, broken);
  ASSERT_EQ(baddisk::spoil(folder, qEnvironmentVariable(baddisk::kModeVariable)), "");

  LogLines log;
  auto store = Defaults::scratch(file);
  const Defaults::UsersChange mine;
  EXPECT_FALSE(store->set("readMessages", false));
  EXPECT_EQ(store->writeFailure(), QString("the settings folder is read-only"));
  const QStringList told = log.lines().filter(file);
  EXPECT_EQ(told.size(), 2) << "one line for the unreadable file, one for the failed write:\n"
                            << told.join('\n').toStdString();
  EXPECT_EQ(told.filter("could not be written").size(), 1) << told.join('\n').toStdString();
  EXPECT_EQ(contents(file), broken) << "the user's file is kept byte for byte";
}

// Run only as the child of the test above.
TEST(DefaultsOnABadDisk, DISABLED_AWriteFails) {
  const QString mode = qEnvironmentVariable(baddisk::kModeVariable);
  const QString folder = qEnvironmentVariable(baddisk::kFolderVariable);
  if (mode.isEmpty()) GTEST_SKIP() << "runs only as the child of DefaultsFile.AFailedWriteIsLoggedAndNamed";
  ASSERT_EQ(baddisk::mountSmall(folder), "");
  const QString file = folder + "/settings.json";
  ASSERT_TRUE(Defaults::scratch(file)->set("readMessages", true));
  ASSERT_EQ(baddisk::spoil(folder, mode), "");
  const QString why = mode == "full" ? "the disk is full" : "the settings folder is read-only";

  LogLines log;
  auto store = Defaults::scratch(file);
  const Defaults::UsersChange mine;
  EXPECT_FALSE(store->set("readMessages", false));
  EXPECT_EQ(store->writeFailure(), why);
  EXPECT_TRUE(log.lines().join('\n').contains("could not be written: " + why)) << log.lines().join('\n').toStdString();
  EXPECT_FALSE(store->boolValue("readMessages")) << "the change holds for this run";
  EXPECT_TRUE(Defaults::scratch(file)->boolValue("readMessages")) << "the file keeps what it had";
  if (mode == "full") {
    ASSERT_TRUE(QFile::remove(folder + "/filler"));
    EXPECT_TRUE(store->set("readMessages", false));
    EXPECT_FALSE(store->writeFailure());
    EXPECT_FALSE(Defaults::scratch(file)->boolValue("readMessages"));
  }
}
