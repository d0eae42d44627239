#include <gtest/gtest.h>

#include <httplib.h>
#include <limits>

#include <sys/inotify.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <thread>

#include "ModelHarness.h"
#include "codes/CodeBridge.h"
#include "codes_texts/BridgeClient.h"
#include "codes_texts/ChatDb.h"
#include "core/API.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/LoginItem.h"
#include "platform/Paths.h"
#include "platform/Profile.h"
#include "platform/QuitPath.h"
#include "platform/ScopedOverride.h"
#include "platform/Settings.h"
#include "support/Fifo.h"
#include "support/Spin.h"
#include "support/TempHome.h"
#include "system/LoginItemGate.h"

namespace {
const char* kIngest = "/api/v1/packages/ingest";

// A delivery text from a known carrier short code, and one from a person.
ChatDb::Row delivery(const QString& guid, const QString& text = "Your parcel is on its way") {
  ChatDb::Row r;
  r.guid = guid;
  r.text = text;
  r.sender = "69877";
  return r;
}
ChatDb::Row personal(const QString& guid) {
  ChatDb::Row r;
  r.guid = guid;
  r.text = "See you at the game tonight";
  r.sender = "+14045550199";
  return r;
}

class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs scripts/with-desktop";
    fresh();
  }
  // A new service, profile state and Messages folder (for each case of a table).
  void fresh() {
    h.reset();
    QDir(folder()).removeRecursively();
    h = std::make_unique<ModelHarness>();
  }
  void TearDown() override {
    h.reset();
    QDir(folder()).removeRecursively();
  }
  static QString folder() { return platform::Paths::messagesFolder(); }

  // A signed-in model with delivery texts switched on; nothing scans until a test asks.
  AppModel* scanner() {
    Profile::defaults().set(Settings::readMessages.key(), true);
    AppModel* m = h->makeModel();
    EXPECT_TRUE(h->signIn(*m));
    h->service.clearRequests();
    return m;
  }
  void scan(AppModel* m) {
    QCoro::waitFor(m->scanMessages());
    ASSERT_TRUE(ModelHarness::settle(*m));
  }
  std::vector<QJsonObject> ingested() const {
    std::vector<QJsonObject> out;
    for (const auto& r : h->service.requests())
      if (r.method == "POST" && r.path == kIngest)
        out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object());
    return out;
  }
  // Whether the task ends within the hang bound.
  static bool finishes(QCoro::Task<> task) {
    bool done = false;
    auto note = [](QCoro::Task<> t, bool* d) -> QCoro::Task<> {
      co_await std::move(t);
      *d = true;
    }(std::move(task), &done);
    return spinUntil([&] { return done; });
  }
  static std::optional<qint64> cursor() { return Profile::defaults().integerIfInteger(Settings::messagesCursor.key()); }

  std::unique_ptr<ModelHarness> h;
};
}  // namespace

// --- code bridge ------------------------------------------------------------------------------

TEST_F(Local, BridgeServesFromTheProfileAndAClientIsSeen) {
  AppModel* m = h->makeModel(std::make_unique<codes::CodeBridge>(platform::Paths::codeSocketPath(), admitEveryPeer()));
  m->startCodes();
  const QString socket = platform::Paths::codeSocketPath();
  EXPECT_TRUE(platform::Paths::isUnder(socket, Profile::dir()));
  EXPECT_TRUE(QFileInfo(socket).exists());
  EXPECT_FALSE(m->codes().codesBridgeError());
  EXPECT_FALSE(m->ostrelConnected());
  {
    BridgeClient browser(socket);
    ASSERT_TRUE(browser.connected());
    EXPECT_TRUE(browser.nextOf("hello"));
    EXPECT_TRUE(spinUntil([&] { return m->ostrelConnected(); }));
  }
  EXPECT_TRUE(spinUntil([&] { return !m->ostrelConnected(); }));
  m->codes().stopCodes();
  EXPECT_FALSE(QFileInfo(socket).exists());
}

TEST_F(Local, ASecondCopyReportsTheBridgeError) {
  AppModel* first = h->makeModel();
  first->startCodes();
  ASSERT_FALSE(first->codes().codesBridgeError());
  AppModel* second = h->makeModel();
  second->startCodes();
  ASSERT_TRUE(second->codes().codesBridgeError());
  EXPECT_EQ(*second->codes().codesBridgeError(), "another copy of Tidewick is serving codes");
  // The first keeps its socket.
  EXPECT_TRUE(QFileInfo(platform::Paths::codeSocketPath()).exists());
  first->codes().stopCodes();
}

// A folder where the socket goes: the model keeps what to do about it beside the sentence,
// since quitting and reopening would only meet the folder again.
TEST_F(Local, AFolderAtTheSocketPathIsReportedWithWhatToDo) {
  const QString socket = platform::Paths::codeSocketPath();
  ASSERT_TRUE(QDir().mkpath(socket));
  AppModel* m = h->makeModel();
  m->startCodes();
  EXPECT_EQ(m->codes().codesBridgeError().value_or("none"), "a folder sits at " + socket);
  EXPECT_EQ(m->codes().codesBridgeRemedy(),
            "Move or delete the folder at " + socket + ", then quit and reopen Tidewick.");
  m->codes().stopCodes();
  EXPECT_TRUE(QDir().rmdir(socket));
}

// Each step runs in its place, whichever subsystem joined first, and the list runs once
// however often it is asked.
TEST(QuitStep, StepsRunInTheirOrderOnceHoweverOftenAsked) {
  using platform::QuitPath::Step;
  QStringList ran;
  platform::QuitPath::reset();
  platform::QuitPath::join(Step::InstallUpdate, [&] { ran << "install"; });
  platform::QuitPath::join(Step::StopCodeBridge, [&] { ran << "bridge"; });
  platform::QuitPath::join(Step::Quitting, [&] { ran << "quitting"; });
  platform::QuitPath::join(Step::InstallUpdate, [&] { ran << "install 2"; });
  EXPECT_FALSE(platform::QuitPath::ran());
  platform::QuitPath::run();
  platform::QuitPath::run();
  EXPECT_EQ(ran, (QStringList{"quitting", "bridge", "install", "install 2"}));
  EXPECT_TRUE(platform::QuitPath::ran());
  platform::QuitPath::reset();
  EXPECT_FALSE(platform::QuitPath::ran());
  platform::QuitPath::run();
  EXPECT_EQ(ran.size(), 4);
}

// The application's quit step in a process of its own: quitting, or a termination signal,
// removes the socket and logs "quitting" once.
TEST(QuitStep, QuitAndSignalsRemoveTheSocket) {
  for (const char* how : {"quit", "TERM", "INT", "HUP"}) {
    QTemporaryDir profile;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TIDEWICK_PROFILE_DIR", profile.path());
    env.insert("TIDEWICK_LOG_STDERR", "1");
    p.setProcessEnvironment(env);
    p.start(QUIT_HELPER, {QString::fromLatin1(how)});
    ASSERT_TRUE(p.waitForStarted(kPatienceMs));
    ASSERT_TRUE(spinUntil([&] { return p.canReadLine(); })) << how;
    const QString socket = QString::fromUtf8(p.readLine()).trimmed();
    ASSERT_TRUE(socket.startsWith(profile.path())) << socket.toStdString();
    EXPECT_TRUE(QFileInfo(socket).exists()) << how;
    if (QString(how) == "quit") {
      p.write("quit\n");
      ASSERT_TRUE(p.waitForBytesWritten(120000)) << how;
    } else {
      const int sig = QString(how) == "TERM" ? SIGTERM : QString(how) == "INT" ? SIGINT : SIGHUP;
      ::kill(pid_t(p.processId()), sig);
    }
    ASSERT_TRUE(p.waitForFinished(120000)) << how;
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << how;
    EXPECT_EQ(p.exitCode(), 0) << how;
    EXPECT_FALSE(QFileInfo(socket).exists()) << how;
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(err.count("quitting"), 1) << how << ": " << err.toStdString();
  }
}

// --- Messages access and the scan ---------------------------------------------------------------

TEST_F(Local, AccessFollowsTheDatabase) {
  AppModel* m = h->makeModel();
  struct Case {
    const char* name;
    std::function<void()> make;
    AppModel::MessagesAccess access;
  };
  const Case cases[] = {
      {"no folder", [] {}, AppModel::MessagesAccess::noMessages},
      {"a folder without chat.db", [] { QDir().mkpath(folder()); }, AppModel::MessagesAccess::noMessages},
      {"a damaged chat.db",
       [] {
         QDir().mkpath(folder());
         QFile f(folder() + "/chat.db");
         f.open(QIODevice::WriteOnly);
         f.write(QByteArray(4096, 'x'));
       },
       AppModel::MessagesAccess::needsFullDiskAccess},
      {"a readable chat.db", [] { ChatDb db(folder()); }, AppModel::MessagesAccess::granted},
  };
  for (const Case& c : cases) {
    QDir(folder()).removeRecursively();
    c.make();
    m->messagesChanged();
    ASSERT_TRUE(ModelHarness::settle(*m)) << c.name;
    EXPECT_EQ(m->messagesAccess(), c.access) << c.name;
  }
}

// The main thread never waits on chat.db. A database that another program holds locked makes
// every statement wait up to 2 s and says nothing about access: the state stays as it was and
// no row is lost. A FIFO in its place would hold an open until a writer came: it is not opened.
TEST_F(Local, ChatDbIsNeverWaitedOnFromTheMainThread) {
  AppModel* m = scanner();
  {
    ChatDb db(folder());
    db.insert(delivery("before"));
    m->messagesChanged();
    ASSERT_TRUE(ModelHarness::settle(*m));
    ASSERT_EQ(m->messagesAccess(), AppModel::MessagesAccess::granted);
    ASSERT_EQ(ingested().size(), 1u);
    h->service.clearRequests();
    const qint64 held = db.insert(delivery("held"));
    db.exec("PRAGMA journal_mode=DELETE");
    db.exec("BEGIN EXCLUSIVE");
    int turns = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start();
    m->messagesChanged();  // the probe, then a scan, each waiting out the lock
    ASSERT_TRUE(ModelHarness::settle(*m, 60000));
    ticker.stop();
    EXPECT_GE(turns, 20) << "the event loop stood still while the lock was waited on";
    EXPECT_EQ(m->messagesAccess(), AppModel::MessagesAccess::granted);
    EXPECT_TRUE(ingested().empty());
    db.exec("COMMIT");
    scan(m);
    const auto bodies = ingested();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["external_id"].toString(), "messages:held");
    EXPECT_EQ(cursor(), held);
  }
  QDir(folder()).removeRecursively();
  QDir().mkpath(folder());
  Fifo fifo(folder() + "/chat.db");
  ASSERT_TRUE(fifo.made());
  m->messagesChanged();
  ASSERT_TRUE(ModelHarness::settle(*m, 120000));
  EXPECT_FALSE(fifo.rescued()) << "chat.db was opened as a FIFO";
  EXPECT_EQ(m->messagesAccess(), AppModel::MessagesAccess::needsFullDiskAccess);
}

TEST_F(Local, ScanSendsExactBodiesAndMovesTheCursor) {
  ChatDb db(folder());
  db.insert(delivery("g-1", "UPS: your parcel is on its way"));
  db.insert(personal("g-2"));
  // No guid: named by its row. A zero date reads as the first moment of 2001.
  ChatDb::Row noGuid = delivery("", "Your parcel was delivered today");
  noGuid.rawDate = qint64(0);
  const qint64 c = db.insert(noGuid);
  // No sender: not a business, never sent.
  ChatDb::Row noSender = delivery("g-4");
  noSender.sender.reset();
  const qint64 d = db.insert(noSender);

  AppModel* m = scanner();
  scan(m);
  const auto bodies = ingested();
  ASSERT_EQ(bodies.size(), 2u);
  const QJsonObject first = bodies[0];
  EXPECT_EQ(first.keys(), QStringList({"external_id", "from", "received_at", "source", "subject", "text"}));
  EXPECT_EQ(first["from"].toString(), "69877");
  EXPECT_EQ(first["subject"].toString(), "Text message");
  EXPECT_EQ(first["text"].toString(), "UPS: your parcel is on its way");
  EXPECT_EQ(first["source"].toString(), "messages");
  EXPECT_EQ(first["external_id"].toString(), "messages:g-1");
  EXPECT_NEAR(first["received_at"].toDouble(), double(QDateTime::currentMSecsSinceEpoch()), 60000);
  EXPECT_EQ(double(qint64(first["received_at"].toDouble())), first["received_at"].toDouble()) << "whole milliseconds";
  EXPECT_EQ(bodies[1]["external_id"].toString(), "messages:" + QString::number(c));
  EXPECT_EQ(qint64(bodies[1]["received_at"].toDouble()), 978307200000LL);
  EXPECT_EQ(cursor(), d);
  ASSERT_TRUE(m->codes().messagesLog());
  EXPECT_TRUE(m->codes().messagesLog()->endsWith(": sent 2 delivery texts, 2 added or updated"))
      << m->codes().messagesLog()->toStdString();
  // The service's packages were read again after the note was written.
  EXPECT_GE(h->service.count("GET", "/api/v1/packages/review"), 1);
}

TEST_F(Local, ThreeHundredRowsAtATimeAndIgnoredRepeats) {
  ChatDb db(folder());
  db.exec("BEGIN");
  qint64 last = 0, threeHundredth = 0;
  for (int i = 1; i <= 310; ++i) {
    last = db.insert(delivery(QString("g-%1").arg(i)));
    if (i == 300) threeHundredth = last;
  }
  db.exec("COMMIT");
  AppModel* m = scanner();
  scan(m);
  EXPECT_EQ(ingested().size(), 300u);
  EXPECT_EQ(cursor(), threeHundredth);
  h->service.clearRequests();
  scan(m);
  EXPECT_EQ(ingested().size(), 10u);
  EXPECT_EQ(cursor(), last);
  EXPECT_TRUE(m->codes().messagesLog()->endsWith(": sent 10 delivery texts, 10 added or updated"));

  // The service has seen these: sent again, each is counted as sent but not as added.
  Profile::defaults().set(Settings::messagesCursor.key(), threeHundredth);
  scan(m);
  EXPECT_TRUE(m->codes().messagesLog()->endsWith(": sent 10 delivery texts, 0 added or updated"))
      << m->codes().messagesLog()->toStdString();
}

// Replacements of one file in a folder, counted from when it is made.
class Replacements {
 public:
  explicit Replacements(const QString& file) : name_(QFileInfo(file).fileName().toUtf8()) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0)
      inotify_add_watch(fd_, QFile::encodeName(QFileInfo(file).path()).constData(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~Replacements() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    return count_;
  }

 private:
  QByteArray name_;
  int fd_ = -1;
  int count_ = 0;
};

// The settings file is the user's and may be large: a scan writes it once, however many rows it
// sends. Yet each sent row is kept before the next goes out: a copy of the settings taken while
// the second row is on its way, read as a run started from it would, resumes after the first.
TEST_F(Local, AScanWritesTheSettingsOnceAndKeepsEachSentRowBeforeTheNext) {
  ChatDb db(folder());
  std::vector<qint64> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(db.insert(delivery(QString("w-%1").arg(i))));
  rows.push_back(db.insert(personal("w-last")));
  AppModel* m = scanner();
  Profile::defaults().set(Settings::messagesCursor.key(), qint64(0));
  const QString file = Profile::defaults().filePath();
  const QStringList beside = QDir(QFileInfo(file).path()).entryList(QDir::Files);
  Replacements written(file);
  // The second row's answer waits for the test: the copy is taken while it is on its way.
  standin::Script second = reply(0, {});
  second.skip = 1;
  second.times = 1;
  second.held = true;
  h->service.script("POST", kIngest, second);
  auto running = m->scanMessages();
  ASSERT_TRUE(spinUntil([&] { return ingested().size() >= 2; }));
  QTemporaryDir copy;
  for (const QString& name : QDir(QFileInfo(file).path()).entryList(QDir::Files))
    ASSERT_TRUE(QFile::copy(QFileInfo(file).path() + "/" + name, copy.filePath(name)));
  h->service.release();
  ASSERT_TRUE(ModelHarness::settle(*m));
  EXPECT_EQ(ingested().size(), 5u);
  EXPECT_EQ(cursor(), rows.back());
  EXPECT_EQ(written.count(), 1) << "the settings file was written once per scan";

  auto restarted = platform::Defaults::scratch(copy.filePath(QFileInfo(file).fileName()));
  restarted->recoverPending(Settings::messagesCursor.key());
  EXPECT_EQ(restarted->integerIfInteger(Settings::messagesCursor.key()), rows[0])
      << "the first sent row was kept before the second went out";
  // What a later scan finished with stays when its steps are gone.
  auto later = platform::Defaults::scratch(file);
  later->recoverPending(Settings::messagesCursor.key());
  EXPECT_EQ(later->integerIfInteger(Settings::messagesCursor.key()), rows.back());
  EXPECT_EQ(QDir(QFileInfo(file).path()).entryList(QDir::Files), beside) << "nothing is left beside the settings file";
}

// Delivery texts sent while the settings file does not parse (a comma too many after an edit by
// hand): the position moves in memory and its step record stays beside the file, so a run that
// ends meanwhile resumes after the last row sent; once the person repairs the file while Tidewick
// runs, the position goes onto it and the record goes. No row is sent twice.
TEST_F(Local, TheMessagesPositionOutlivesAPeriodInWhichTheSettingsFileDoesNotParse) {
  ChatDb db(folder());
  AppModel* m = scanner();
  Profile::defaults().set(Settings::messagesCursor.key(), db.insert(personal("p-0")));
  const QString file = Profile::defaults().filePath();
  const QString pending = file + ".messagesCursor.pending";
  const auto read = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const auto write = [](const QString& path, const QByteArray& bytes) {
    QSaveFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    ASSERT_TRUE(f.commit());
  };
  const QByteArray whole = read(file);
  QByteArray broken = whole.left(whole.lastIndexOf('}')) + ",\n}\n";
  write(file, broken);
  Profile::defaults().reload();
  ASSERT_TRUE(Profile::defaults().unreadable().has_value());

  db.insert(delivery("u-1"));
  const qint64 second = db.insert(delivery("u-2"));
  scan(m);
  EXPECT_EQ(ingested().size(), 2u);
  EXPECT_EQ(cursor(), second);
  EXPECT_EQ(read(file), broken) << "the person's file is never written over";
  EXPECT_TRUE(QFileInfo::exists(pending)) << "the position is not on disk, and its record went";

  // A run that ends now resumes after the last row sent, as the next start reads the folder.
  {
    QTemporaryDir copy;
    for (const QString& path : {file, pending})
      ASSERT_TRUE(QFile::copy(path, copy.filePath(QFileInfo(path).fileName())));
    auto restarted = platform::Defaults::scratch(copy.filePath(QFileInfo(file).fileName()));
    restarted->recoverPending(Settings::messagesCursor.key());
    EXPECT_EQ(restarted->integerIfInteger(Settings::messagesCursor.key()), second) << "the rows sent would go again";
  }

  h->service.clearRequests();
  const qint64 third = db.insert(delivery("u-3"));
  scan(m);
  ASSERT_EQ(ingested().size(), 1u);
  EXPECT_EQ(ingested()[0]["external_id"].toString(), "messages:u-3");

  // The person repairs the file while Tidewick runs: the position goes onto it at once.
  write(file, whole);
  EXPECT_TRUE(spinUntil([&] {
    return !QFileInfo::exists(pending) &&
           platform::Defaults::scratch(file)->integerIfInteger(Settings::messagesCursor.key()) == third;
  })) << read(file).toStdString();
  h->service.clearRequests();
  scan(m);
  EXPECT_EQ(ingested().size(), 0u);
  auto next = platform::Defaults::scratch(file);
  next->recoverPending(Settings::messagesCursor.key());
  EXPECT_EQ(next->integerIfInteger(Settings::messagesCursor.key()), third);
}

TEST_F(Local, AFailedSendKeepsTheCursorOnTheLastFinishedRow) {
  struct Case {
    const char* name;
    int status;
    int skip;
    int sent;
    bool error;
    bool signedIn;
  };
  const Case cases[] = {
      {"a 500 on the third", 500, 2, 2, true, true},
      {"a 404", 404, 0, 0, false, true},
      {"a 401", 401, 1, 1, true, false},
  };
  for (const Case& c : cases) {
    fresh();
    {
      ChatDb db(folder());
      // Sent, skipped, sent, skipped, sent, sent.
      const qint64 rows[] = {db.insert(delivery("a")), db.insert(personal("b")), db.insert(delivery("c")),
                             db.insert(personal("d")), db.insert(delivery("e")), db.insert(delivery("f"))};
      const qint64 shaped[] = {rows[0], rows[2], rows[4], rows[5]};
      AppModel* m = scanner();
      standin::Script s = reply(c.status, R"({"error":"The service is down."})", 0, 1);
      s.skip = c.skip;
      h->service.script("POST", kIngest, s);
      scan(m);
      EXPECT_EQ(int(ingested().size()), c.sent + 1) << c.name;
      // The row before the failing one is the last one finished.
      EXPECT_EQ(cursor(), shaped[c.sent] - 1) << c.name;
      EXPECT_EQ(m->errorText().has_value(), c.error) << c.name;
      EXPECT_EQ(m->signedIn(), c.signedIn) << c.name;
      if (c.sent > 0)
        EXPECT_TRUE(m->codes().messagesLog()->contains(QString(": sent %1 delivery text").arg(c.sent))) << c.name;
      else EXPECT_FALSE(m->codes().messagesLog()) << c.name;
    }
  }
}

// A row the service refuses for what it is (a 4xx other than 401, 404, 408 and 429) is passed and
// the rows after it still go; a transient refusal (408, 429) keeps it for the next scan. A huge text goes
// out capped at the length the matcher reads, so it is not refused for its size.
TEST_F(Local, ARefusedRowIsPassedAndLaterRowsStillGo) {
  struct Case {
    const char* name;
    int status;
    int skip;       // rows sent before the refusal
    int requests;   // sends the stand-in saw
    int cursorRow;  // index of the row the cursor ends on; -1: the row before the refused one
    bool passed;
  };
  const Case cases[] = {
      {"a 413 on the first row", 413, 0, 4, 3, true}, {"a 422 on the third row", 422, 2, 4, 3, true},
      {"a 400 on the last row", 400, 3, 4, 3, true},  {"a 429 keeps the row", 429, 1, 2, -1, false},
      {"a 408 keeps the row", 408, 1, 2, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ChatDb db(folder());
    const qint64 rows[] = {db.insert(delivery("a")), db.insert(delivery("b")), db.insert(delivery("c")),
                           db.insert(delivery("d"))};
    AppModel* m = scanner();
    standin::Script s = reply(c.status, R"({"error":"Not this one."})", 0, 1);
    s.skip = c.skip;
    h->service.script("POST", kIngest, s);
    scan(m);
    EXPECT_EQ(int(ingested().size()), c.requests);
    EXPECT_EQ(cursor(), c.cursorRow >= 0 ? rows[c.cursorRow] : rows[c.skip] - 1);
    EXPECT_TRUE(m->signedIn());
    if (c.passed) {
      ASSERT_TRUE(m->codes().messagesLog());
      EXPECT_TRUE(m->codes().messagesLog()->contains(": sent 3 delivery texts"))
          << m->codes().messagesLog()->toStdString();
    }
  }

  fresh();
  ChatDb db(folder());
  const QString huge = "UPS: your parcel is on its way. " + QString(10 * 1024 * 1024, u'x');
  const qint64 big = db.insert(delivery("big", huge));
  AppModel* m = scanner();
  scan(m);
  const auto bodies = ingested();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["text"].toString(), huge.left(8000));
  EXPECT_EQ(cursor(), big);
}

// A stored position past the database's newest row (a database replaced by a smaller one, or a
// position a bad row id left) is taken back to the newest row: later texts are read again.
TEST_F(Local, AStoredCursorPastTheNewestRowIsTakenBack) {
  ChatDb db(folder());
  db.insert(delivery("a"));
  const qint64 newest = db.insert(delivery("b"));
  Profile::defaults().set(Settings::messagesCursor.key(), std::numeric_limits<qint64>::max());
  AppModel* m = scanner();
  scan(m);
  EXPECT_TRUE(ingested().empty());
  EXPECT_EQ(cursor(), newest);
  const qint64 later = db.insert(delivery("c"));
  scan(m);
  ASSERT_EQ(ingested().size(), 1u);
  EXPECT_EQ(ingested()[0]["external_id"].toString(), "messages:c");
  EXPECT_EQ(cursor(), later);
}

TEST_F(Local, AStoredCursorThatIsNoWholeNumberCountsAsAbsent) {
  ChatDb db(folder());
  ChatDb::Row old = delivery("old");
  old.date = QDateTime::currentDateTimeUtc().addDays(-3);
  const qint64 oldRow = db.insert(old);
  const qint64 fresh = db.insert(delivery("new"));
  for (const QVariant& stored : {QVariant(QString("1")), QVariant(qint64(-5)), QVariant(0.5)}) {
    AppModel* m = scanner();
    Profile::defaults().set(Settings::messagesCursor.key(), stored);
    scan(m);
    const auto bodies = ingested();
    ASSERT_EQ(bodies.size(), 1u) << stored.toString().toStdString();
    EXPECT_EQ(bodies[0]["external_id"].toString(), "messages:new");
    EXPECT_EQ(cursor(), fresh);
    EXPECT_GT(fresh, oldRow);
  }
}

TEST_F(Local, ScanStopsAtTheNextRowWhenSwitchedOffOrSignedOut) {
  for (bool signOut : {false, true}) {
    fresh();
    {
      ChatDb db(folder());
      for (int i = 0; i < 6; ++i) db.insert(delivery(QString("s-%1").arg(i)));
    }
    AppModel* m = scanner();
    // The first row's answer waits until the switch or sign-out has happened.
    standin::Script first = reply(0, {});
    first.times = 1;
    first.held = true;
    h->service.script("POST", kIngest, first);
    auto running = m->scanMessages();
    ASSERT_TRUE(spinUntil([&] { return !ingested().empty(); }));
    if (signOut) m->signOut();
    else m->codes().setMessagesOn(false);
    h->service.release();
    ASSERT_TRUE(ModelHarness::settle(*m));
    EXPECT_LE(ingested().size(), 2u) << (signOut ? "sign-out" : "switch");
    EXPECT_LE(cursor().value_or(0), 2) << "never past a row that was not sent";
  }
}

// --- package sources ----------------------------------------------------------------------------

TEST_F(Local, SourcesComeFromTheLoopbackServiceUnderATestProfile) {
  AppModel* m = h->makeModel();
  EXPECT_EQ(m->codes().sources().origin, "built-in");
  EXPECT_EQ(m->codes().sourcesAddress().toString().toStdString(), h->service.origin() + "/data/package-sources.json");
  QCoro::waitFor(m->loadSources());
  EXPECT_EQ(m->codes().sources().origin, "127.0.0.1");
  EXPECT_TRUE(m->codes().sources().senders.contains("55501"));
  const auto reqs = h->service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/data/package-sources.json");
  EXPECT_TRUE(reqs[0].authorization.empty()) << "no token";
  // Without a stored service the list comes from the web origin.
  Profile::defaults().remove(Settings::apiBase.key());
  AppModel* plain = h->makeModel();
  EXPECT_EQ(plain->codes().sourcesAddress(), QUrl(APIClient::webOrigin().toString() + "/data/package-sources.json"));
}

// One number no double holds, in a field nobody reads, costs the list nothing: the whole list
// was refused for it and the built-in one stayed.
TEST_F(Local, ANumberOutOfRangeInTheSourcesListCostsOnlyItsOwnValue) {
  for (const char* number : {"1e400", "-1e400", "1e-400"}) {
    AppModel* m = h->makeModel();
    h->service.clearScripts();
    h->service.script("GET", "/data/package-sources.json",
                      reply(200, std::string(R"({"revision":)") + number +
                                     R"(,"carriers":[{"name":"Late","sms_senders":["99999"]}]})"));
    ASSERT_TRUE(finishes(m->loadSources())) << number;
    EXPECT_TRUE(m->codes().sources().senders.contains("99999")) << number;
  }
}

TEST_F(Local, SourcesThatFailKeepTheListInUse) {
  standin::StandIn other;
  ASSERT_TRUE(other.start());
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* name;
    standin::Script script;
  };
  // Never answered while the load runs: the load ending at all is its own deadline at work.
  standin::Script slow = reply(200, R"({"carriers":[{"name":"Late","sms_senders":["99999"]}]})");
  slow.held = true;
  standin::Script redirect = reply(302, "");
  redirect.headers["Location"] = other.origin() + "/data/package-sources.json";
  const Case cases[] = {
      {"304", reply(304, "")},
      {"500", reply(500, R"({"carriers":[{"name":"Bad","sms_senders":["99999"]}]})")},
      {"not JSON", reply(200, "carriers: UPS")},
      {"10 MB", reply(200, "[\"" + std::string(10 << 20, 'a') + "\"]")},
      {"deep nesting", reply(200, deep)},
      {"too slow", slow},
      {"redirect to another origin", redirect},
  };
  for (const Case& c : cases) {
    AppModel* m = h->makeModel();
    m->codes().setSourcesLimits(1000, 1 << 20);
    h->service.clearScripts();
    h->service.script("GET", "/data/package-sources.json", c.script);
    ASSERT_TRUE(finishes(m->loadSources())) << c.name;
    EXPECT_EQ(m->codes().sources(), codes::PackageSources::builtIn()) << c.name;
  }
  h->service.release();
  EXPECT_EQ(other.count("GET", "/data/package-sources.json"), 0) << "no redirect left the origin";
}

TEST_F(Local, ADrippingListIsCutOffAtTheDeadline) {
  httplib::Server drip;
  std::atomic<bool> stop{false};
  drip.Get("/data/package-sources.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      if (stop) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write("[", 1);
    });
  });
  const int port = drip.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { drip.listen_after_bind(); });
  Profile::defaults().set(Settings::apiBase.key(), QString("http://127.0.0.1:%1/api/v1").arg(port));
  AppModel* m = h->makeModel();
  m->codes().setSourcesLimits(600, 1 << 20);
  // The drip never ends: only the deadline ends the load.
  EXPECT_TRUE(finishes(m->loadSources()));
  EXPECT_EQ(m->codes().sources(), codes::PackageSources::builtIn());
  stop = true;
  drip.stop();
  serving.join();
}

// --- open at login ------------------------------------------------------------------------------

namespace {
// The gate judges this path instead of the test program; the autostart entry lands in a
// temporary XDG_CONFIG_HOME.
struct InstalledAt {
  explicit InstalledAt(const QString& path) { LoginItemGate::setTestPath(path); }
  ~InstalledAt() { LoginItemGate::setTestPath(std::nullopt); }
};
const char* kInstalled = "/Applications/Tidewick.app";
const char* kStaged = "/home/x/src/tidewick/build.noindex/Tidewick.app";

bool entryExists() { return QFileInfo::exists(platform::LoginItem::entryPath()); }
QStringList lifeLines() {
  QStringList out;
  for (const QString& l : platform::Log::captured())
    if (l.contains("open at login")) out << l;
  return out;
}
}  // namespace

TEST_F(Local, TheLoginItemIsPushedOnceForAnInstalledCopy) {
  TempHome home;
  platform::Log::setCapture(true);
  InstalledAt installed(kInstalled);
  AppModel* m = h->makeModel();
  EXPECT_FALSE(m->loginItemOn());
  int changed = 0;
  QObject::connect(&m->loginItem(), &LoginItemModel::changed, [&] { ++changed; });
  m->loginItem().pushOnce();
  EXPECT_TRUE(entryExists());
  EXPECT_TRUE(m->loginItemOn());
  EXPECT_FALSE(m->loginItemNeedsApproval()) << "an autostart entry asks no one";
  EXPECT_EQ(changed, 1) << "the settings page reads the item again";
  // Stored as ISO 8601 text.
  const auto at = Profile::defaults().stringIfString(Settings::loginItemPushedAt.key());
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(QDateTime::fromString(*at, Qt::ISODate).isValid()) << at->toStdString();
  EXPECT_TRUE(lifeLines().join('\n').contains("open at login turned on once; the OS reports enabled"))
      << lifeLines().join('\n').toStdString();

  // The user turns it off: no later launch turns it on again, whatever the key holds.
  m->setLoginItem(false);
  EXPECT_FALSE(entryExists());
  Profile::defaults().set(Settings::loginItemPushedAt.key(), 12);
  h->makeModel()->loginItem().pushOnce();
  EXPECT_FALSE(entryExists());

  // Already on without a push (the user's own switch): left alone and not recorded.
  Profile::defaults().remove(Settings::loginItemPushedAt.key());
  m->setLoginItem(true);
  const QDateTime written = QFileInfo(platform::LoginItem::entryPath()).lastModified();
  m->loginItem().pushOnce();
  EXPECT_FALSE(Profile::defaults().contains(Settings::loginItemPushedAt.key()));
  EXPECT_TRUE(m->loginItemOn());
  EXPECT_EQ(QFileInfo(platform::LoginItem::entryPath()).lastModified(), written);
  platform::Log::setCapture(false);
}

// A settings file the user broke by hand holds, for all Tidewick can tell, the record of the
// push and the user's "off" after it: read as absent, it must turn the item on neither now nor
// at a later start, and the file stays as the user left it.
TEST_F(Local, NoLoginItemPushWhileTheSettingsFileCannotBeRead) {
  TempHome home;
  InstalledAt installed(kInstalled);
  const QByteArray mine = R"({
    "loginItemPushedAt": {"string": "2026-01-02T03:04:05Z"},
    "mailBoxes": {"array": [{"string": "me@example.com"}]}
})";
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"a trailing comma after mailBoxes", QByteArray(mine).replace("}]}\n}", "}]},\n}")},
      {"cut short", mine.left(mine.size() - 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const QString file = Profile::defaults().filePath();
    const auto tidy = qScopeGuard([&] {
      QFile::remove(file);
      Profile::defaults().reload();
    });
    {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(c.bytes);
    }
    Profile::defaults().reload();
    for (int start = 0; start < 2; ++start) h->makeModel()->loginItem().pushOnce();
    EXPECT_FALSE(entryExists()) << "the item was turned on again";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), c.bytes);
  }
}

TEST_F(Local, TheLoginItemPushSkipsCopiesThatMayNotAskAndRetriesAFailure) {
  TempHome home;
  platform::Log::setCapture(true);
  {
    // A copy outside the install folders: nothing read, nothing written; the gate notes the
    // refused read once per process.
    InstalledAt staged(kStaged);
    AppModel* m = h->makeModel();
    m->loginItem().pushOnce();
    m->loginItem().pushOnce();
    EXPECT_FALSE(m->loginItemOn());
    EXPECT_FALSE(entryExists());
    EXPECT_FALSE(Profile::defaults().contains(Settings::loginItemPushedAt.key()));
    int refusals = 0;
    for (const QString& l : platform::Log::captured())
      if (l.contains("skipped status mainApp: not an installed copy (" + QString(kStaged) + ")")) ++refusals;
    EXPECT_LE(refusals, 1);
  }
  InstalledAt installed(kInstalled);
  // A demo model pushes nothing and reads on.
  AppModel demo(true);
  demo.loginItem().pushOnce();
  EXPECT_FALSE(entryExists());
  EXPECT_TRUE(demo.loginItemOn());
  // The autostart folder cannot be made: logged, no key, so the next launch tries again.
  QDir().mkpath(home.path() + "/config");
  {
    QFile blocker(home.path() + "/config/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  AppModel* m = h->makeModel();
  m->loginItem().pushOnce();
  EXPECT_FALSE(Profile::defaults().contains(Settings::loginItemPushedAt.key()));
  EXPECT_TRUE(lifeLines().join('\n').contains("open at login failed: Tidewick could not create"))
      << lifeLines().join('\n').toStdString();
  QFile::remove(home.path() + "/config/autostart");
  h->makeModel()->loginItem().pushOnce();
  EXPECT_TRUE(entryExists());
  EXPECT_TRUE(Profile::defaults().contains(Settings::loginItemPushedAt.key()));
  platform::Log::setCapture(false);
}

TEST_F(Local, TheLoginSwitchSaysWhyItCannot) {
  TempHome home;
  {
    InstalledAt staged(kStaged);
    AppModel* m = h->makeModel();
    m->setLoginItem(true);
    EXPECT_EQ(m->errorText(), "Open at login works once Tidewick is in Applications.");
    EXPECT_FALSE(entryExists());
  }
  InstalledAt installed(kInstalled);
  AppModel* m = h->makeModel();
  // Our entry's name is taken by a folder: the desktop's refusal is the error, as written.
  QDir().mkpath(platform::LoginItem::entryPath());
  m->setLoginItem(true);
  ASSERT_TRUE(m->errorText().has_value());
  EXPECT_TRUE(m->errorText()->startsWith("Tidewick could not write its autostart entry"))
      << m->errorText()->toStdString();
  EXPECT_FALSE(m->loginItemOn());
  QDir(platform::LoginItem::entryPath()).removeRecursively();
  m->setErrorText(std::nullopt);
  m->setLoginItem(true);
  EXPECT_FALSE(m->errorText().has_value());
  EXPECT_TRUE(m->loginItemOn());
  // A demo model changes nothing.
  AppModel demo(true);
  demo.setLoginItem(false);
  EXPECT_TRUE(entryExists());
}
