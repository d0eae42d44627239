#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <limits>
#include <vector>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <functional>
#include <future>
#include <optional>

#include "ChatDb.h"
#include "codes/MessagesDB.h"
#include "codes/checks/MessagesChecks.h"
#include "support/Fifo.h"

using namespace codes;
using Access = MessagesDB::Access;

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray scanBlob(const QByteArray& afterPlus) {
  return QByteArray("\x04\x0bstreamtyped", 13) + "NSString" + QByteArray("\x01\x94\x84\x01", 4) + "+" + afterPlus;
}

}  // namespace

TEST(MessagesDB, SelfTestRows) {
  const auto rows = messagesReaderChecks();
  EXPECT_EQ(rows.size(), 5u);
  for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name.toStdString();
}

TEST(MessagesDB, AppleDateTable) {
  const std::pair<qint64, const char*> rows[] = {
      {0, "2001-01-01T00:00:00.000Z"},
      {10000000000LL, "2317-11-21T17:46:40.000Z"},
      {10000000001LL, "2001-01-01T00:00:10.000Z"},
      {700000000, "2023-03-08T20:26:40.000Z"},
      {-86400, "2000-12-31T00:00:00.000Z"},
  };
  for (const auto& [raw, iso] : rows)
    EXPECT_EQ(MessagesDB::appleDate(raw).toString(Qt::ISODateWithMs).toStdString(), iso) << raw;
  const QDateTime d = QDateTime::fromMSecsSinceEpoch(1760000000123, Qt::UTC);
  EXPECT_EQ(MessagesDB::appleDate(ChatDb::nanoseconds(d)), d);
  // Nothing overflows at the ends of the range.
  EXPECT_TRUE(MessagesDB::appleDate(std::numeric_limits<qint64>::max()).isValid());
  EXPECT_TRUE(MessagesDB::appleDate(std::numeric_limits<qint64>::min()).isValid());
}

TEST(MessagesDB, AccessStates) {
  QTemporaryDir tmp;
  const QString folder = tmp.path() + "/Messages";
  EXPECT_EQ(MessagesDB::access(folder), Access::noMessages);  // no folder
  QDir().mkpath(folder);
  EXPECT_EQ(MessagesDB::access(folder), Access::noMessages);  // a folder without a database
  writeFile(folder + "/chat.db", QByteArray(4096, 'x'));
  EXPECT_EQ(MessagesDB::access(folder), Access::needsFullDiskAccess);  // garbage
  EXPECT_FALSE(MessagesDB::cursor(QDateTime::currentDateTimeUtc(), folder));
  EXPECT_FALSE(MessagesDB::incoming(0, 10, folder));
  QFile::remove(folder + "/chat.db");
  QDir().mkpath(folder + "/chat.db");
  EXPECT_EQ(MessagesDB::access(folder), Access::needsFullDiskAccess);  // not a file
  QDir(folder + "/chat.db").removeRecursively();
  { ChatDb db(folder); }
  EXPECT_EQ(MessagesDB::access(folder), Access::granted);  // empty, but readable
  EXPECT_EQ(MessagesDB::cursor(QDateTime::currentDateTimeUtc(), folder), 0);
  // A message table without the columns the reads name: every read fails, so it is not granted.
  QFile::remove(folder + "/chat.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(folder + "/chat.db").constData(), &db), SQLITE_OK);
    sqlite3_exec(db,
                 "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT); CREATE TABLE handle (ROWID INTEGER "
                 "PRIMARY KEY, id TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  EXPECT_FALSE(MessagesDB::incoming(0, 10, folder));
  EXPECT_NE(MessagesDB::access(folder), Access::granted);
}

// Something other than a file where chat.db belongs is never opened: a FIFO would hold the
// open until a writer came, and the caller's thread with it.
TEST(MessagesDB, AFifoInPlaceOfTheDatabaseIsNotOpened) {
  QTemporaryDir tmp;
  const QString folder = tmp.path() + "/Messages";
  QDir().mkpath(folder);
  Fifo fifo(folder + "/chat.db");
  ASSERT_TRUE(fifo.made());
  auto reads = std::async(std::launch::async, [&] {
    return std::tuple(MessagesDB::access(folder), MessagesDB::cursor(QDateTime::currentDateTimeUtc(), folder),
                      MessagesDB::incoming(0, 10, folder));
  });
  const auto [access, cursor, rows] = reads.get();
  EXPECT_FALSE(fifo.rescued()) << "a read waited on the FIFO";
  EXPECT_EQ(access, Access::needsFullDiskAccess);
  EXPECT_FALSE(cursor);
  EXPECT_FALSE(rows);
}

// A database that another program holds locked for writing is busy: not unreadable, and no
// rows, so callers keep what they knew and try again.
TEST(MessagesDB, ALockedDatabaseIsBusy) {
  QTemporaryDir tmp;
  const QString folder = tmp.path() + "/Messages";
  ChatDb db(folder);
  ChatDb::Row r;
  r.guid = "one";
  r.text = "hello there";
  r.sender = "1";
  db.insert(r);
  db.exec("PRAGMA journal_mode=DELETE");
  db.exec("BEGIN EXCLUSIVE");
  EXPECT_EQ(MessagesDB::access(folder), Access::busy);
  EXPECT_FALSE(MessagesDB::cursor(QDateTime::currentDateTimeUtc(), folder));
  EXPECT_FALSE(MessagesDB::incoming(0, 10, folder));
  db.exec("COMMIT");
  EXPECT_EQ(MessagesDB::access(folder), Access::granted);
  ASSERT_TRUE(MessagesDB::incoming(0, 10, folder));
}

TEST(MessagesDB, IncomingFiltersAndRecoversBodies) {
  QTemporaryDir tmp;
  const QString folder = tmp.path() + "/Messages";
  ChatDb db(folder);
  const QDateTime when = QDateTime::fromSecsSinceEpoch(1760000000, Qt::UTC);
  auto row = [&](const char* guid, std::optional<QString> text, std::optional<QByteArray> body = {},
                 std::optional<QString> sender = QStringLiteral("69877")) {
    ChatDb::Row r;
    r.guid = guid;
    r.text = text;
    r.body = body;
    r.sender = sender;
    r.date = when;
    return r;
  };
  QByteArray broken = AttributedBody::archive("Scanned body");
  broken[0] = 9;  // an unknown stream version: only the scan can read it
  const qint64 first = db.insert(row("g1", "  plain text kept as is \n"));
  auto mine = row("g2", "sent by me");
  mine.fromMe = true;
  db.insert(mine);
  auto group = row("g3", "in a named group");
  group.room = "chat123";
  db.insert(group);
  db.insert(row("g4", " \n ", AttributedBody::archive("  From the archive \n")));
  db.insert(row("g5", std::nullopt, broken));
  db.insert(row("g6", "  ", QByteArray("garbage")));
  db.insert(row("g7", "  "));
  db.insert(row("g8", "no handle", {}, std::nullopt));
  ChatDb::Row legacy = row("", "legacy seconds");
  legacy.guid = "g9";
  legacy.rawDate = 700000000;
  db.insert(legacy);

  const auto got = MessagesDB::incoming(0, 100, folder);
  ASSERT_TRUE(got);
  QStringList guids, texts;
  for (const auto& t : *got) {
    guids << t.guid;
    texts << t.text;
  }
  EXPECT_EQ(guids, QStringList({"g1", "g4", "g5", "g6", "g7", "g8", "g9"}));
  EXPECT_EQ(texts, QStringList({"  plain text kept as is \n", "From the archive", "Scanned body", "", "  ", "no handle",
                                "legacy seconds"}));
  EXPECT_EQ(got->at(0).rowid, first);
  EXPECT_EQ(got->at(0).sender, "69877");
  EXPECT_EQ(got->at(0).date, when);
  EXPECT_EQ(got->at(5).sender, "");
  EXPECT_EQ(got->at(6).date, MessagesDB::appleDate(700000000));

  const auto after = MessagesDB::incoming(got->at(1).rowid, 2, folder);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2);
  EXPECT_EQ(after->at(0).guid, "g5");
  EXPECT_EQ(after->at(1).guid, "g6");
}

TEST(MessagesDB, CursorSitsBeforeTheFirstRecentMessage) {
  QTemporaryDir tmp;
  const QString folder = tmp.path() + "/Messages";
  ChatDb db(folder);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  ChatDb::Row r;
  r.sender = "1";
  r.guid = "old";
  r.date = now.addSecs(-600);
  db.insert(r);
  r.guid = "recent";
  r.date = now.addSecs(-100);
  const qint64 recent = db.insert(r);
  EXPECT_EQ(MessagesDB::cursor(now.addSecs(-300), folder), recent - 1);
  // Nothing that recent: the cursor is the newest row, so only later texts are read.
  EXPECT_EQ(MessagesDB::cursor(now.addSecs(60), folder), recent);
  EXPECT_TRUE(MessagesDB::incoming(recent, 10, folder)->isEmpty());
}

// Row ids at the ends of the 64-bit range: no arithmetic on them overflows, the cursor never
// lands past the newest row, and the newest row id is read as it stands.
TEST(MessagesDB, RowIdsAtTheEndsOfTheRange) {
  struct Case {
    const char* name;
    std::vector<qint64> rows;  // in the order inserted, all received now
    qint64 cursor;             // before the first row received in the last five minutes
    qint64 last;
  };
  constexpr qint64 lo = std::numeric_limits<qint64>::min(), hi = std::numeric_limits<qint64>::max();
  const Case cases[] = {
      {"the lowest row id first", {lo, 5}, 0, 5},
      {"only the lowest row id", {lo}, 0, lo},
      {"the highest row id", {7, hi}, 6, hi},
      {"a negative row id", {-3, 2}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir tmp;
    const QString folder = tmp.path() + "/Messages";
    ChatDb db(folder);
    for (const qint64 id : c.rows)
      db.exec(QString("INSERT INTO message (ROWID, guid, text, handle_id, service, date, is_from_me)"
                      " VALUES (%1, 'g%1', 'hello', 0, 'SMS', %2, 0)")
                  .arg(id)
                  .arg(ChatDb::nanoseconds(QDateTime::currentDateTimeUtc()))
                  .toUtf8()
                  .constData());
    EXPECT_EQ(MessagesDB::cursor(QDateTime::currentDateTimeUtc().addSecs(-300), folder), c.cursor);
    EXPECT_EQ(MessagesDB::lastRow(folder), c.last);
    // Nothing that recent: the newest row, never past it.
    EXPECT_EQ(MessagesDB::cursor(QDateTime::currentDateTimeUtc().addSecs(60), folder), std::max<qint64>(0, c.last));
  }
}

// "?", "#" and "%" in the folder's path must not change which file opens.
TEST(MessagesDB, PathCharactersCannotRedirectTheOpen) {
  QTemporaryDir tmp;
  // Decoys where a misread URI would land: the path cut at "?" or "#", or "%41" decoded.
  {
    ChatDb decoy(tmp.path() + "/decoy");
    ChatDb::Row dr;
    dr.guid = "decoy";
    dr.text = "decoy";
    decoy.insert(dr);
    decoy.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  for (const char* at : {"/x", "/h"}) ASSERT_TRUE(QFile::copy(tmp.path() + "/decoy/chat.db", tmp.path() + at));
  QDir().mkpath(tmp.path() + "/pA/Messages");
  ASSERT_TRUE(QFile::copy(tmp.path() + "/decoy/chat.db", tmp.path() + "/pA/Messages/chat.db"));
  for (const char* name : {"x?y", "h#z", "p%41"}) {
    const QString folder = tmp.path() + "/" + name + "/Messages";
    ChatDb real(folder);
    ChatDb::Row r;
    r.guid = QStringLiteral("real");
    r.text = "real";
    r.sender = "1";
    real.insert(r);
    const auto got = MessagesDB::incoming(0, 10, folder);
    ASSERT_TRUE(got) << name;
    ASSERT_EQ(got->size(), 1) << name;
    EXPECT_EQ(got->front().text, "real") << name;
    const QByteArray uri = MessagesDB::uri(folder);
    EXPECT_TRUE(uri.startsWith("file:///")) << uri.constData();
    EXPECT_TRUE(uri.endsWith("/chat.db?mode=ro")) << uri.constData();
  }
}

// A WAL database copied without its -shm into a folder we cannot write: readable, not
// "needs access". Root ignores permissions, so then the reads run as another user.
TEST(MessagesDB, WalWithoutShmInReadOnlyFolderIsReadable) {
  QTemporaryDir tmp;
  ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0755), 0);
  const QString live = tmp.path() + "/live", copy = tmp.path() + "/copy";
  ChatDb db(live);
  ChatDb::Row r;
  r.sender = "1";
  r.guid = "checkpointed";
  r.text = "in the main file";
  db.insert(r);
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  db.exec("PRAGMA wal_autocheckpoint=0");
  r.guid = "in-wal";
  r.text = "only in the wal";
  db.insert(r);
  QDir().mkpath(copy);
  ASSERT_TRUE(QFile::copy(live + "/chat.db", copy + "/chat.db"));
  ASSERT_TRUE(QFile::copy(live + "/chat.db-wal", copy + "/chat.db-wal"));
  for (const char* f : {"/chat.db", "/chat.db-wal"}) ::chmod(QFile::encodeName(copy + f).constData(), 0444);
  ::chmod(QFile::encodeName(copy).constData(), 0555);

  auto check = [&]() -> int {
    if (MessagesDB::access(copy) != Access::granted) return 1;
    const auto got = MessagesDB::incoming(0, 10, copy);
    if (!got || got->isEmpty() || got->front().guid != "checkpointed") return 2;
    if (QFile::exists(copy + "/chat.db-shm")) return 3;
    return 0;
  };
  int result;
  if (::geteuid() == 0) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(9);
      ::_exit(check());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    result = WEXITSTATUS(status);
  } else {
    result = check();
  }
  ::chmod(QFile::encodeName(copy).constData(), 0755);
  EXPECT_EQ(result, 0);
}

TEST(AttributedBody, ArchiveRoundTripsThroughBothReaders) {
  for (const QString& text : {QStringLiteral("hello"), QStringLiteral("Ünïcödé 🙂 code 482913"),
                              QString(200, 'a'), QString(40000, 'b')}) {
    const QByteArray blob = AttributedBody::archive(text);
    EXPECT_EQ(AttributedBody::unarchive(blob), text);
    EXPECT_EQ(AttributedBody::scan(blob), text);
  }
}

TEST(AttributedBody, ScanTable) {
  const std::pair<QByteArray, std::optional<QString>> rows[] = {
      {scanBlob(QByteArray("\x05hello", 6)), "hello"},
      {scanBlob(QByteArray("\x81\x05\x00hello", 8)), "hello"},
      {scanBlob(QByteArray("\x82\x05\x00\x00\x00hello", 10)), "hello"},
      {QByteArray("no marker here +\x05hello"), std::nullopt},
      {scanBlob(QByteArray("\x00hello", 6)), std::nullopt},                   // zero length
      {scanBlob(QByteArray("\x06hello", 6)), std::nullopt},                   // runs past the end
      {scanBlob(QByteArray("\x82\xff\xff\xff\xffhello", 10)), std::nullopt},  // huge length
      {scanBlob(QByteArray("\x82\x05", 2)), std::nullopt},                    // length bytes missing
      {scanBlob(QByteArray("\x81", 1)), std::nullopt},
      {scanBlob(QByteArray()), std::nullopt},                   // nothing after "+"
      {scanBlob(QByteArray("\x02\xc3\x28", 3)), std::nullopt},  // invalid UTF-8
      {QByteArray("NSString"), std::nullopt},
  };
  for (const auto& [blob, want] : rows) EXPECT_EQ(AttributedBody::scan(blob), want) << blob.toHex().constData();
}

// Every truncation, and random damage, of a real-shaped body: never a crash or an overread
// (the sanitizer build watches), and never a text that was not in the blob whole.
TEST(AttributedBody, TruncatedAndDamagedBodies) {
  const QString text = QStringLiteral("Your code is 482913");
  const QByteArray blob = AttributedBody::archive(text);
  const qsizetype textEnd = blob.indexOf(text.toUtf8()) + text.toUtf8().size();
  for (qsizetype n = 0; n < blob.size(); ++n) {
    const QByteArray cut = blob.left(n);
    const auto got = AttributedBody::text(cut);
    if (n < textEnd) {
      EXPECT_FALSE(got) << n;
    } else {
      EXPECT_EQ(got, text) << n;
    }
  }
  QRandomGenerator rng(7);
  for (int i = 0; i < 3000; ++i) {
    QByteArray damaged = blob;
    for (int k = 0; k < 3; ++k) damaged[rng.bounded(int(damaged.size()))] = char(rng.bounded(256));
    const auto got = AttributedBody::text(damaged);
    if (got) {
      EXPECT_LE(got->size(), damaged.size());
    }
  }
}

// The user's WAL database gets nothing written beside it by the reads, while rows a writer adds
// are still read: those only in its -wal while it runs, and those it checkpointed when it ends.
TEST(MessagesDB, AWalDatabaseGetsNothingWrittenBesideItAndNewRowsAreRead) {
  QTemporaryDir tmp;
  const QString folder = tmp.path() + "/Messages";
  const auto beside = [&] {
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden);
    names.removeAll("chat.db");
    return names;
  };
  const auto row = [](const QString& guid) {
    ChatDb::Row r;
    r.guid = guid;
    r.text = "text " + guid;
    r.sender = "1";
    return r;
  };
  std::optional<ChatDb> writer;
  writer.emplace(folder);
  writer->insert(row("first"));
  writer.reset();  // the last connection checkpoints and removes its -wal and -shm
  ASSERT_EQ(beside(), QStringList());

  struct Step {
    const char* name;
    std::function<void()> change;
    QStringList guids;    // what the reads answer after the change
    QStringList besides;  // what the reads leave beside chat.db: the writer's own files only
  };
  const Step steps[] = {
      {"nobody writes", [] {}, {"first"}, {}},
      {"a writer adds a row and stays",
       [&] {
         writer.emplace(folder);
         writer->insert(row("second"));
       },
       {"first", "second"},
       {"chat.db-shm", "chat.db-wal"}},
      {"the writer ends", [&] { writer.reset(); }, {"first", "second"}, {}},
      {"another writer comes and goes",
       [&] {
         writer.emplace(folder);
         writer->insert(row("third"));
         writer.reset();
       },
       {"first", "second", "third"},
       {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(MessagesDB::access(folder), Access::granted);
    const auto got = MessagesDB::incoming(0, 10, folder);
    ASSERT_TRUE(got);
    QStringList guids;
    for (const auto& t : *got) guids << t.guid;
    EXPECT_EQ(guids, s.guids);
    EXPECT_EQ(MessagesDB::lastRow(folder), qint64(s.guids.size()));
    EXPECT_EQ(MessagesDB::cursor(QDateTime::currentDateTimeUtc().addSecs(60), folder), qint64(s.guids.size()));
    QStringList left = beside();
    left.sort();
    EXPECT_EQ(left, s.besides);
  }
}
