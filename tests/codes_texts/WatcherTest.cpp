#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include "BridgeClient.h"
#include "ChatDb.h"
#include "codes/CodeBridge.h"
#include "codes/CodeExtractor.h"
#include "codes/SigninCodeWatcher.h"
#include "support/Spin.h"

using namespace codes;

namespace {

struct Rig {
  QTemporaryDir tmp;
  QString folder = tmp.path() + "/Messages";
  std::unique_ptr<CodeBridge> bridge;

  Rig() {
    bridge = std::make_unique<CodeBridge>(tmp.path() + "/support/ostrel-codes.sock", admitEveryPeer());
    bridge->start();
  }
  ~Rig() { bridge->stop(); }
  QString socket() const { return bridge->path(); }
};

ChatDb::Row text(const QString& guid, const QString& body, qint64 secondsAgo, const QString& sender = "22000") {
  ChatDb::Row r;
  r.guid = guid;
  r.text = body;
  r.sender = sender;
  r.date = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
  return r;
}

// Another process writing to the database, as Messages does.
class Writer {
 public:
  explicit Writer(const QString& folder) {
    p_.start(CHATDB_WRITER, {folder});
    ok_ = p_.waitForStarted(120000) && p_.waitForReadyRead(120000) && p_.readLine().trimmed() == "ready";
  }
  ~Writer() {
    p_.closeWriteChannel();
    if (!p_.waitForFinished(5000)) p_.kill();
  }
  bool ok() const { return ok_; }
  // The writer's monotonic clock, in nanoseconds, as the insert began and at its commit.
  struct Commit {
    qint64 began = 0, at = 0;
  };
  // Commits one row and waits until the writer says it is committed.
  std::optional<Commit> insert(const QString& guid, const QString& sender, const QString& body) {
    p_.write((guid + '\t' + sender + '\t' + body + '\n').toUtf8());
    if (!p_.waitForReadyRead(120000)) return std::nullopt;
    const QList<QByteArray> reply = p_.readLine().trimmed().split(' ');
    if (reply.size() != 3 || reply[0] != guid.toUtf8()) return std::nullopt;
    return Commit{reply[2].toLongLong(), reply[1].toLongLong()};
  }

 private:
  QProcess p_;
  bool ok_ = false;
};

}  // namespace

TEST(SigninCodeWatcher, RecentCodesAndRowsFromAnotherProcessReachTheBrowser) {
  Rig rig;
  qint64 recentRow;
  {
    ChatDb db(rig.folder);
    db.insert(text("old", "Your code is 111111", 600));
    recentRow = db.insert(text("recent", "G-222222 is your Google verification code.", 60));
    db.insert(text("chat", "See you at 6?", 30, "+14045550100"));
  }  // closed: the -wal file is gone, so the watch on the folder must catch the new one

  BridgeClient client(rig.socket());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.nextOf("hello", "off"));

  std::vector<MessagesDB::Access> reports;
  SigninCodeWatcher watcher(*rig.bridge, rig.folder);
  watcher.onAccess = [&](MessagesDB::Access a) { reports.push_back(a); };
  // Both polls an hour away: a row that arrives later was brought by the file watches.
  watcher.setIntervals(3600 * 1000, 3600 * 1000);
  watcher.setEnabled(true);

  ASSERT_TRUE(client.nextOf("hello", "granted"));
  const auto recent = client.nextOf("code");
  ASSERT_TRUE(recent);
  EXPECT_EQ((*recent)["code"].toString(), "222222");
  EXPECT_EQ((*recent)["from"].toString(), "Google");
  EXPECT_EQ((*recent)["id"].toString(), CodeExtractor::id("recent", recentRow));
  EXPECT_FALSE(client.nextOf("code", {}, 300)) << "a code from ten minutes ago was offered";
  EXPECT_TRUE(spinUntil([&] { return !reports.empty(); }));
  EXPECT_EQ(reports.front(), MessagesDB::Access::granted);

  // The file watches drive the turn; how fast is for the benchmark.
  Writer writer(rig.folder);
  ASSERT_TRUE(writer.ok());
  for (const QString& code : {QStringLiteral("333444"), QStringLiteral("555666")}) {
    ASSERT_TRUE(writer.insert("new-" + code, "+14045550100", "Your Acme code is " + code + ". Don't share it."));
    const auto line = client.nextOf("code");
    ASSERT_TRUE(line) << code.toStdString();
    EXPECT_EQ((*line)["code"].toString(), code);
    EXPECT_EQ((*line)["from"].toString(), "Acme");
  }

  watcher.setEnabled(false);
  EXPECT_TRUE(client.nextOf("hello", "off"));
  // Re-enabling looks back five minutes again, but no code is sent twice.
  watcher.setEnabled(true);
  EXPECT_TRUE(client.nextOf("hello", "granted"));
  EXPECT_FALSE(client.nextOf("code", {}, 500));
}

namespace {
qint64 monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
}  // namespace

// A commit is seen by the early turns that follow its file events, not at the quarter-second
// turn. The first file event comes before the commit is visible, so a turn taken at once would
// miss it. The quick turn and both polls are put an hour away: only the early turns can bring
// the rows. How fast they are is the benchmark's to measure; the median is recorded here only to
// be read.
// The early turns go on for some 160 ms after the last file event, the commit frame's write. A
// writer put off the processor for longer between that write and the update of the shared index
// that makes the commit visible leaves them nothing to find: there the quarter-second turn is
// the bound by design. Such a commit is excused and fetched by a recheck; every other must come
// by the early turns.
TEST(SigninCodeWatcher, RowsFromAnotherProcessArriveBeforeTheQuarterSecondTurn) {
  constexpr int kHour = 3600 * 1000;
  Rig rig;
  { ChatDb db(rig.folder); }
  BridgeClient client(rig.socket());
  ASSERT_TRUE(client.nextOf("hello", "off"));
  SigninCodeWatcher watcher(*rig.bridge, rig.folder, {}, kHour);
  watcher.setIntervals(kHour, kHour);
  watcher.setEnabled(true);
  ASSERT_TRUE(client.nextOf("hello", "granted"));
  Writer writer(rig.folder);
  ASSERT_TRUE(writer.ok());
  constexpr qint64 kHeldUpNs = 100 * 1000 * 1000;
  std::vector<double> ms;
  int heldUp = 0;
  for (int i = 0; i < 10; ++i) {
    const QString code = QString::number(400000 + i);
    const auto committed = writer.insert("fast-" + code, "22000", "Your code is " + code);
    ASSERT_TRUE(committed) << i;
    if (committed->at - committed->began > kHeldUpNs) {
      ++heldUp;
      watcher.recheck();
    }
    const auto line = client.nextOf("code");
    const qint64 got = monotonicNs();
    ASSERT_TRUE(line) << "row " << i << " was not read by the turns its commit set off";
    ASSERT_EQ((*line)["code"].toString(), code);
    ms.push_back(double(got - committed->at) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  RecordProperty("median_commit_to_code_ms", QString::number(ms[ms.size() / 2], 'f', 1).toStdString());
  if (heldUp > 0) std::printf("%d of 10 commits were held up in the writer and fetched by a recheck\n", heldUp);
  EXPECT_LT(heldUp, 10) << "no commit was quick enough to test the early turns";
}

TEST(SigninCodeWatcher, MissingAccessIsAnnouncedAndRecheckRecovers) {
  Rig rig;
  QDir().mkpath(rig.folder);
  {
    QFile f(rig.folder + "/chat.db");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(8192, '\x5a'));
  }
  BridgeClient client(rig.socket());
  ASSERT_TRUE(client.nextOf("hello", "off"));
  std::vector<MessagesDB::Access> reports;
  SigninCodeWatcher watcher(*rig.bridge, rig.folder);
  watcher.onAccess = [&](MessagesDB::Access a) { reports.push_back(a); };
  watcher.setEnabled(true);
  EXPECT_TRUE(client.nextOf("hello", "needs-full-disk-access"));
  ASSERT_TRUE(spinUntil([&] { return !reports.empty(); }));
  EXPECT_EQ(reports.back(), MessagesDB::Access::needsFullDiskAccess);

  QFile::remove(rig.folder + "/chat.db");
  auto db = std::make_unique<ChatDb>(rig.folder);
  db->insert(text("after", "Your code is 777888", 5));
  watcher.recheck();
  EXPECT_TRUE(client.nextOf("hello", "granted"));
  const auto line = client.nextOf("code");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["code"].toString(), "777888");
  ASSERT_TRUE(spinUntil([&] { return reports.back() == MessagesDB::Access::granted; }));

  // The folder goes away: Messages is off for this account.
  db.reset();
  QDir(rig.folder).removeRecursively();
  watcher.recheck();
  EXPECT_TRUE(client.nextOf("hello", "off"));
}

// A database that another program holds locked says nothing about access: browsers hear no
// change and the listener is told nothing. The turn that waits out the lock runs before the
// switch-off queued after it, so the next hello shows whether it announced anything.
TEST(SigninCodeWatcher, ALockedDatabaseChangesNoState) {
  Rig rig;
  ChatDb db(rig.folder);
  // A rollback journal, where a writer's lock keeps readers out; set while no one else reads.
  db.exec("PRAGMA journal_mode=DELETE");
  BridgeClient client(rig.socket());
  ASSERT_TRUE(client.nextOf("hello", "off"));
  std::vector<MessagesDB::Access> reports;
  SigninCodeWatcher watcher(*rig.bridge, rig.folder);
  watcher.onAccess = [&](MessagesDB::Access a) { reports.push_back(a); };
  watcher.setEnabled(true);
  ASSERT_TRUE(client.nextOf("hello", "granted"));
  db.exec("BEGIN EXCLUSIVE");
  watcher.recheck();
  watcher.setEnabled(false);
  const auto hello = client.nextOf("hello");
  db.exec("COMMIT");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["messages"].toString(), "off") << "the locked database was announced";
  QCoreApplication::processEvents();
  for (MessagesDB::Access a : reports) EXPECT_EQ(a, MessagesDB::Access::granted);
}

// On a loaded machine the bridge may drop the stand-in as it would a browser: its reader left
// unscheduled past the one-second send limit, or the peer check meeting a newer process of this
// user whose files it cannot see. The stand-in connects again, as a browser does, until it is
// admitted, and the replay brings back every row offered so far: the rows' dates step by a
// millisecond, so the replay, oldest first, is in row order too. Each connection therefore sees
// the rows from the first one on, in order, and the rows seen on any of them are weighed against
// the turns that ran.
TEST(SigninCodeWatcher, ABurstIsReadThreeHundredATurnInRowOrder) {
  constexpr int kRows = 700;
  Rig rig;
  {
    const QDateTime first = QDateTime::currentDateTimeUtc().addSecs(-60);
    ChatDb db(rig.folder);
    db.exec("BEGIN");
    for (int i = 0; i < kRows; ++i) {
      ChatDb::Row row = text(QStringLiteral("b%1").arg(i), QStringLiteral("Your code is %1").arg(100000 + i), 0);
      row.date = first.addMSecs(i);
      db.insert(row);
    }
    db.exec("COMMIT");
  }
  auto client = std::make_unique<BridgeClient>(rig.socket());
  ASSERT_TRUE(client->nextOf("hello", "off"));
  SigninCodeWatcher watcher(*rig.bridge, rig.folder);
  // Each turn reports its access probe before it reads. Besides the rechecks below, the slow
  // poll may start a turn of its own at any moment, so the rows read are weighed against the
  // turns that really ran.
  int turns = 0;
  watcher.onAccess = [&turns](MessagesDB::Access) { ++turns; };
  watcher.setEnabled(true);

  int at = 0;  // the row this connection's next code line must carry
  int reconnects = 0;
  // The row of the next code line within `ms`; a dropped connection is made again.
  auto nextRow = [&](int ms) -> std::optional<int> {
    const QDeadlineTimer patience(kPatienceMs);
    while (true) {
      if (const auto line = client->nextOf("code", {}, ms)) return (*line)["code"].toString().toInt() - 100000;
      if (!client->dropped()) return std::nullopt;
      if (patience.hasExpired()) {
        ADD_FAILURE() << "not admitted again after " << reconnects << " reconnects";
        return std::nullopt;
      }
      client.reset();
      client = std::make_unique<BridgeClient>(rig.socket());
      ++reconnects;
      at = 0;
      if (!client->nextOf("hello", "granted") && !client->dropped()) {
        ADD_FAILURE() << "no hello after connecting again";
        return std::nullopt;
      }
    }
  };
  int read = 0;  // rows seen on any connection: always the first ones
  auto row = nextRow(kPatienceMs);
  while (row) {
    ASSERT_EQ(*row, at) << "rows out of order";
    read = std::max(read, ++at);
    QCoreApplication::processEvents();  // the report of the turn that sent this row is already queued
    ASSERT_LE(read, SigninCodeWatcher::rowsPerTurn * turns) << "more than 300 rows in one turn";
    if (read == kRows) break;
    // A replay still short of the rows seen before, or a turn that has not sent all it may.
    if (at < read || read < SigninCodeWatcher::rowsPerTurn * turns) {
      row = nextRow(kPatienceMs);
      ASSERT_TRUE(row) << "a turn read fewer than 300 rows: " << read << " in " << turns << " turns (at " << at << ", "
                       << reconnects << " reconnects, dropped " << client->dropped() << ")";
      continue;
    }
    // The turns so far have read all they may; a row too many would follow within a moment.
    row = nextRow(200);
    if (row) continue;
    watcher.recheck();
    row = nextRow(kPatienceMs);
  }
  EXPECT_EQ(read, kRows);
  RecordProperty("reconnects", reconnects);
}

namespace {
int openDescriptors() { return int(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size()); }
}  // namespace

// Garbage and good databases, watchers made, switched and dropped: no descriptor stays open.
TEST(SigninCodeWatcher, NoDescriptorLeaks) {
  Rig rig;
  const QString garbage = rig.tmp.path() + "/Garbage";
  QDir().mkpath(garbage);
  {
    QFile f(garbage + "/chat.db");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("SQLite format 3");
  }
  {
    ChatDb db(rig.folder);
    db.insert(text("one", "Your code is 123987", 5));
  }
  // A browser admitted: both of the bridge's threads have started and hold their descriptors
  // before the count is taken.
  BridgeClient client(rig.socket());
  ASSERT_TRUE(client.nextOf("hello"));
  const int before = openDescriptors();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(MessagesDB::access(garbage), MessagesDB::Access::needsFullDiskAccess);
    EXPECT_FALSE(MessagesDB::incoming(0, 10, garbage));
    EXPECT_TRUE(MessagesDB::incoming(0, 10, rig.folder));
    SigninCodeWatcher watcher(*rig.bridge, i % 2 ? rig.folder : garbage);
    watcher.setEnabled(true);
    watcher.setFast(true);
    watcher.recheck();
    if (i % 3 == 0) watcher.setEnabled(false);
  }
  EXPECT_EQ(openDescriptors(), before);
}

// With a browser connected the poll runs every 2 s: access that comes back without any file
// event or recheck is seen by the fast poll. The slow one is an hour away, so any grant at all
// was the fast pace's; the clock, started before the pace was set, shows it was not at once.
TEST(SigninCodeWatcher, FastPacePollsEveryTwoSeconds) {
  Rig rig;
  QDir().mkpath(rig.folder);
  {
    QFile f(rig.folder + "/chat.db");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, '\x01'));
  }
  BridgeClient client(rig.socket());
  ASSERT_TRUE(client.nextOf("hello", "off"));
  SigninCodeWatcher watcher(*rig.bridge, rig.folder);
  watcher.setIntervals(3600 * 1000, SigninCodeWatcher::fastIntervalMs);
  watcher.setEnabled(true);
  QElapsedTimer t;
  t.start();
  watcher.setFast(true);
  ASSERT_TRUE(client.nextOf("hello", "needs-full-disk-access"));
  QFile::remove(rig.folder + "/chat.db");
  ChatDb db(rig.folder);
  ASSERT_TRUE(client.nextOf("hello", "granted"));
  EXPECT_GT(t.elapsed(), 1000);
}

// A turn falls due while the watcher is being destroyed (the texts keep coming): it must find
// the watcher closing and do nothing, not rebuild its file watches on a queue that is going.
// The destroying thread is starved on one core, as a loaded machine starves it, so that turns
// come due while its teardown waits to run. The thread keeping that core busy is at the lowest
// ordinary priority: it still outranks the idle-class destroyer, which then waits a scheduler
// tick or more after each wake-up, but it yields the core to the other suites running beside.
TEST(SigninCodeWatcher, ATurnDueDuringDestructionDoesNothing) {
  Rig rig;
  { ChatDb db(rig.folder); }
  std::atomic<bool> writing{true};
  std::thread messages([&] {
    ChatDb db(rig.folder);
    for (int i = 0; writing; ++i) db.insert(text(QStringLiteral("w%1").arg(i), QStringLiteral("Hi %1").arg(i), 5));
  });
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  std::atomic<bool> done{false};
  std::thread hog([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    setpriority(PRIO_PROCESS, gettid(), 19);
    while (!done) {
    }
  });
  for (int i = 0; i < 20; ++i) {
    // A quick turn a millisecond after each file event: one is nearly always due.
    auto watcher = std::make_unique<SigninCodeWatcher>(*rig.bridge, rig.folder, SigninCodeWatcher::Clock{}, 1);
    watcher->setEnabled(true);
    // Destroyed by a thread that gets the hogged core only when the hog yields it.
    std::thread destroyer([&] {
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      const sched_param idle{0};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
      watcher.reset();
    });
    destroyer.join();
  }
  done = true;
  hog.join();
  writing = false;
  messages.join();
}
