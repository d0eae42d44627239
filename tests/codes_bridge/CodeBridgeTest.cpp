#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "codes/CodeBridge.h"
#include "codes/checks/CodeBridgeProbe.h"
#include "platform/CodeIdentity.h"
#include "platform/Log.h"
#include "support/Spawn.h"
#include "support/Spin.h"

using codes::CodeBridge;
using codes::SigninCode;

namespace {

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

codes::peer::Policy anyPeer() {
  codes::peer::Policy p;
  p.hardening = false;
  p.requirementForTesting = [](const platform::CodeIdentity::Guest&) { return 0; };
  return p;
}

SigninCode code(const QString& id, const QDateTime& at = QDateTime::currentDateTimeUtc()) {
  return {id, "482913", "Google", at, std::nullopt};
}

// A client of the socket in this process.
class Client {
 public:
  explicit Client(const QString& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    std::memcpy(a.sun_path, p.constData(), p.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const QByteArray& b) { ASSERT_EQ(::send(fd_, b.constData(), b.size(), MSG_NOSIGNAL), b.size()); }
  // Reads until `lines` whole lines are in, the server closes, or `ms` pass.
  void read(int lines, int ms = kPatienceMs) {
    QElapsedTimer t;
    t.start();
    qint64 turn = 0;
    while (data_.count('\n') < lines && !closed_ && t.elapsed() < ms) {
      longestAway_ = std::max(longestAway_, t.elapsed() - turn);
      turn = t.elapsed();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) closed_ = true;
      else data_.append(buf, n);
    }
  }
  QList<QJsonObject> objects() const {
    QList<QJsonObject> out;
    for (const QByteArray& l : data_.split('\n'))
      if (!l.isEmpty()) out << QJsonDocument::fromJson(l).object();
    return out;
  }
  const QByteArray& data() const { return data_; }
  bool closed() const { return closed_; }
  // The longest time this reader was away between two looks at its socket: a loaded machine
  // can keep a thread off the processor for longer than the bridge waits for a reader.
  qint64 longestAway() const { return longestAway_; }

 private:
  qint64 longestAway_ = 0;
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  QByteArray data_;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    folder_ = dir_.path() + "/support";
    path_ = folder_ + "/ostrel-codes.sock";
    platform::Log::setCapture(true);
  }
  void TearDown() override { platform::Log::setCapture(false); }
  QStringList refusals() const {
    QStringList out;
    for (const QString& l : platform::Log::captured())
      if (l.contains("ostrel codes: refused a connection")) out << l;
    return out;
  }
  QTemporaryDir dir_;
  QString folder_;
  QString path_;
};

}  // namespace

TEST_F(BridgeTest, StartSecuresFolderReplacesStaleFileAndStopRemovesOnlyItsOwn) {
  QDir().mkpath(folder_);
  chmod(QFile::encodeName(folder_).constData(), 0755);
  {
    QFile stale(path_);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("stale");
  }
  CodeBridge b(path_, anyPeer());
  std::atomic<int> last{-1};
  b.onClients = [&](int n) { last = n; };
  b.start();
  b.start();  // already listening: nothing happens
  struct stat fst {
  }, sst{};
  ASSERT_EQ(stat(QFile::encodeName(folder_).constData(), &fst), 0);
  ASSERT_EQ(lstat(QFile::encodeName(path_).constData(), &sst), 0);
  EXPECT_EQ(fst.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(sst.st_mode));
  EXPECT_EQ(sst.st_mode & 07777, 0600u);

  CodeBridge second(path_, anyPeer());
  try {
    second.start();
    ADD_FAILURE() << "a second bridge started";
  } catch (const CodeBridge::BridgeError& e) {
    EXPECT_EQ(e.text(), "another copy of Tidewick is serving codes");
    EXPECT_EQ(e.kind(), CodeBridge::BridgeError::Kind::socket);
  }

  Client c(path_);
  c.read(1);
  ASSERT_TRUE(spinUntil([&] { return last == 1; }));
  b.stop();
  EXPECT_FALSE(QFileInfo::exists(path_));
  EXPECT_TRUE(spinUntil([&] { return last == 0; }));
  c.read(2);
  EXPECT_TRUE(c.closed());

  // Stopped and started again: listens anew. A file put in its place is left alone on stop.
  b.start();
  EXPECT_TRUE(Client(path_).connected());
  ASSERT_TRUE(QFile::remove(path_));
  {
    QFile other(path_);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  }
  b.stop();
  EXPECT_TRUE(QFileInfo::exists(path_));
}

// Each failure carries its sentence, and where quitting and reopening alone would meet it again,
// what the user does about it; every one is said in the log, where a bridge that stays off is
// otherwise silent.
TEST_F(BridgeTest, StartFailuresCarryTheirSentencesRemediesAndLogLines) {
  struct Failure {
    QString text, remedy;
  };
  auto failure = [](const QString& path) -> Failure {
    CodeBridge b(path, anyPeer());
    try {
      b.start();
    } catch (const CodeBridge::BridgeError& e) {
      return {e.text(), e.remedy()};
    }
    b.stop();
    return {};
  };
  const QString root = dir_.path();
  const QString reopen = ", then quit and reopen Tidewick.";
  QDir().mkpath(root + "/a/ostrel-codes.sock");
  {
    QFile f(root + "/file");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  // 103 bytes fit the address, 104 do not.
  const QString base = root + "/len/";
  const QString p103 = base + QString(103 - base.toUtf8().size(), 'x');
  ASSERT_EQ(p103.toUtf8().size(), 103);
  struct Case {
    QString path, text, remedy;
  };
  std::vector<Case> cases = {
      {root + "/a/ostrel-codes.sock", "a folder sits at " + root + "/a/ostrel-codes.sock",
       "Move or delete the folder at " + root + "/a/ostrel-codes.sock" + reopen},
      {root + "/file/s.sock", root + "/file is not a folder",
       "Move the file at " + root + "/file out of the way" + reopen},
      {p103, "", ""},
      {p103 + "y", "the socket path is too long",
       "The path " + p103 +
           "y must fit in 103 bytes: give Tidewick a data folder with a shorter path (XDG_DATA_HOME), "
           "then quit and reopen Tidewick."},
  };
  if (geteuid() == 0) {
    QDir().mkpath(root + "/theirs");
    ASSERT_EQ(chown(QFile::encodeName(root + "/theirs").constData(), 65534, 65534), 0);
    cases.push_back({root + "/theirs/s.sock", root + "/theirs belongs to another user",
                     "Give it back to this account (sudo chown -R \"$(id -un)\" \"" + root + "/theirs\")" + reopen});
  }
  for (const Case& c : cases) {
    platform::Log::setCapture(true);
    const Failure got = failure(c.path);
    EXPECT_EQ(got.text, c.text) << c.path.toStdString();
    EXPECT_EQ(got.remedy, c.remedy) << c.path.toStdString();
    const QStringList said = platform::Log::captured().filter("ostrel codes: not listening: ");
    if (c.text.isEmpty()) {
      EXPECT_TRUE(said.isEmpty()) << said.join(" | ").toStdString();
    } else {
      ASSERT_EQ(said.size(), 1) << c.path.toStdString();
      EXPECT_TRUE(said.front().endsWith("ostrel codes: not listening: " + c.text)) << said.front().toStdString();
    }
  }
  EXPECT_FALSE(QFileInfo::exists(p103 + "y"));
}

// A data folder that is a link is followed to a folder of the user's that no one else may open,
// as a user who keeps ~/.local/share elsewhere expects; the folder it resolves to is held to the
// same owner and privacy rules, and is never changed through the link.
TEST_F(BridgeTest, AFolderReachedThroughALinkIsUsedOnlyWhenItsTargetIsPrivateAndTheUsers) {
  const QString root = dir_.path();
  const QString reopen = ", then quit and reopen Tidewick.";
  struct Case {
    const char* name;
    QString target;        // what the link points to
    int mode;              // the target folder's mode; -1: no folder is made there
    QString text, remedy;  // empty: the bridge listens
  };
  const QString link = root + "/link";
  std::vector<Case> cases = {
      {"private folder of the user", root + "/private", 0700, "", ""},
      {"folder others may open", root + "/open", 0755, link + " links to " + root + "/open, which other users may open",
       "Make it private (chmod 700 \"" + root + "/open\")" + reopen},
      {"link to nothing", root + "/gone", -1, link + " links to " + root + "/gone, which is not there",
       "Create the folder " + root + "/gone or remove the link" + reopen},
      {"link to a file", root + "/plain", -2, link + " is not a folder",
       "Move the file at " + link + " out of the way" + reopen},
  };
  if (geteuid() == 0)
    cases.push_back({"another user's folder", root + "/theirs", 0700, root + "/theirs belongs to another user",
                     "Give it back to this account (sudo chown -R \"$(id -un)\" \"" + root + "/theirs\")" + reopen});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(link);
    if (c.mode >= 0) {
      ASSERT_TRUE(QDir().mkpath(c.target));
      ASSERT_EQ(chmod(QFile::encodeName(c.target).constData(), mode_t(c.mode)), 0);
      if (c.target.endsWith("/theirs")) {
        ASSERT_EQ(chown(QFile::encodeName(c.target).constData(), 65534, 65534), 0);
      }
    } else if (c.mode == -2) {
      QFile f(c.target);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::link(c.target, link));
    CodeBridge b(link + "/ostrel-codes.sock", anyPeer());
    QString text, remedy;
    try {
      b.start();
    } catch (const CodeBridge::BridgeError& e) {
      text = e.text();
      remedy = e.remedy();
      EXPECT_EQ(e.kind(), CodeBridge::BridgeError::Kind::folder);
    }
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(remedy, c.remedy);
    struct stat st {};
    if (c.text.isEmpty()) {
      ASSERT_EQ(lstat(QFile::encodeName(c.target + "/ostrel-codes.sock").constData(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_TRUE(Client(link + "/ostrel-codes.sock").connected());
      b.stop();
      EXPECT_FALSE(QFileInfo::exists(c.target + "/ostrel-codes.sock"));
    } else {
      EXPECT_FALSE(QFileInfo::exists(c.target + "/ostrel-codes.sock"));
    }
    // The folder behind the link keeps the mode its owner gave it.
    if (c.mode >= 0) {
      ASSERT_EQ(stat(QFile::encodeName(c.target).constData(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode_t(c.mode));
    }
  }
}

TEST_F(BridgeTest, HelloReplayCodesUsedAndMessagesState) {
  std::atomic<qint64> clock{1790000000};
  CodeBridge b(path_, anyPeer(), [&] { return QDateTime::fromSecsSinceEpoch(clock, Qt::UTC); });
  b.start();
  const QDateTime now = QDateTime::fromSecsSinceEpoch(clock, Qt::UTC);
  b.offer(code("old", now.addSecs(-400)));
  b.offer(code("recent", now.addSecs(-200)));
  b.offer({"mail", "1234", "", now.addSecs(-100), QStringLiteral("email")});

  Client c(path_);
  c.read(3);
  auto objs = c.objects();
  ASSERT_EQ(objs.size(), 3);
  EXPECT_EQ(objs[0].value("type"), "hello");
  EXPECT_EQ(objs[0].value("messages"), "off");
  EXPECT_EQ(objs[1].value("id"), "recent");
  EXPECT_EQ(objs[1].size(), 6);
  EXPECT_EQ(objs[2].value("source"), "email");
  EXPECT_EQ(b.liveIDs(), (QSet<QString>{"old", "recent", "mail"}));

  b.setMessages(CodeBridge::MessagesState::granted);
  b.setMessages(CodeBridge::MessagesState::granted);
  b.offer(code("recent", now));  // already live: nothing sent
  b.offer(code("new", now));
  c.read(5);
  objs = c.objects();
  ASSERT_EQ(objs.size(), 5);
  EXPECT_EQ(objs[3].value("messages"), "granted");
  EXPECT_EQ(objs[4].value("id"), "new");

  // A used line split over two writes acts when its line feed arrives; junk keeps the line open.
  c.send("not json\n[1]\n{\"type\":\"used\",\"id\":7}\n\n{\"type\":\"used\",\"id\":\"" + QByteArray(65, 'r') + "\"}\n");
  c.send("{\"type\":\"used\",");
  QThread::msleep(50);
  EXPECT_TRUE(b.liveIDs().contains("recent"));
  c.send("\"id\":\"recent\"}\n");
  EXPECT_TRUE(spinUntil([&] { return !b.liveIDs().contains("recent"); }));
  b.offer(code("recent", now));
  b.offer(code("after", now));
  c.read(6);
  objs = c.objects();
  ASSERT_EQ(objs.size(), 6);
  EXPECT_EQ(objs[5].value("id"), "after");
  EXPECT_FALSE(c.closed());
}

TEST_F(BridgeTest, OverlongUnfinishedLineClosesTheConnection) {
  CodeBridge b(path_, anyPeer());
  b.start();
  Client ok(path_), bad(path_);
  ok.read(1);
  bad.read(1);
  ok.send(QByteArray(16000, 'x') + '\n');
  bad.send(QByteArray(20000, 'x'));
  bad.read(99);
  EXPECT_TRUE(bad.closed());
  b.offer(code("c1"));
  ok.read(2);
  EXPECT_EQ(ok.objects().size(), 2);
  EXPECT_FALSE(ok.closed());
}

TEST_F(BridgeTest, FifthClientIsClosedWithNothingSent) {
  CodeBridge b(path_, anyPeer());
  b.start();
  std::vector<std::unique_ptr<Client>> four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(std::make_unique<Client>(path_));
    four.back()->read(1);
    ASSERT_EQ(four.back()->objects().size(), 1);
  }
  Client fifth(path_);
  ASSERT_TRUE(fifth.connected());
  fifth.read(1);
  EXPECT_TRUE(fifth.closed());
  EXPECT_TRUE(fifth.data().isEmpty());
  EXPECT_TRUE(spinUntil([&] { return refusals().value(0).contains("(too many clients)"); }));
  b.offer(code("c1"));
  for (auto& c : four) {
    c->read(2);
    EXPECT_EQ(c->objects().size(), 2);
    EXPECT_FALSE(c->closed());
  }
}

TEST_F(BridgeTest, SlowReaderIsDroppedWhileOthersStillGetTheLine) {
  // A reader the machine kept away for as long as the bridge waits was slow too: that run is
  // made again, three times at most.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    CodeBridge b(path_, anyPeer());
    std::atomic<int> last{-1};
    b.onClients = [&](int n) { last = n; };
    b.start();
    Client stuck(path_);
    int small = 4096;
    setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Client reader(path_);
    stuck.read(1);
    reader.read(1);
    ASSERT_TRUE(spinUntil([&] { return last == 2; }));

    const int count = 120;
    std::thread t([&] { reader.read(1 + count); });
    const QString big(8000, 'n');
    for (int i = 0; i < count; ++i) b.offer({QString::number(i), "1234", big, QDateTime::currentDateTimeUtc(), {}});
    t.join();
    if (reader.closed() && reader.longestAway() >= CodeBridge::sendTimeoutMs && attempt < 3) continue;
    EXPECT_EQ(reader.objects().size(), 1 + count) << "away for up to " << reader.longestAway() << " ms";
    EXPECT_FALSE(reader.closed());
    EXPECT_TRUE(spinUntil([&] { return last == 1; }));
    stuck.read(1 << 20);
    EXPECT_TRUE(stuck.closed());
    break;
  }
}

TEST_F(BridgeTest, ManyConnectionsLeakNoDescriptor) {
  const int before = openFds();
  {
    CodeBridge b(path_, anyPeer());
    std::atomic<int> last{-1};
    b.onClients = [&](int n) { last = n; };
    b.start();
    {
      Client warm(path_);  // both queues have run a job: their threads hold all they keep
      warm.read(1);
    }
    ASSERT_TRUE(spinUntil([&] { return last == 0; }));
    const int listening = openFds();
    b.offer(code("c1"));
    for (int i = 0; i < 100; ++i) {
      Client c(path_);
      ASSERT_TRUE(c.connected());
      if (i % 2) c.read(2, 500);
    }
    EXPECT_TRUE(spinUntil([&] { return last == 0 && openFds() == listening; })) << openFds() - listening;
    // A bridge destroyed while peers are connected closes them too.
    Client a(path_), c(path_);
    a.read(1);
    c.read(1);
  }
  EXPECT_EQ(openFds(), before);
}

TEST_F(BridgeTest, RefusalsAreLoggedAtMostTwentyAMinute) {
  codes::peer::Policy none;
  none.requirement = QStringLiteral("path \"/nonexistent/ostrel\"");
  CodeBridge b(path_, none);
  b.start();
  for (int i = 0; i < 30; ++i) {
    Client c(path_);
    c.read(1);
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(c.data().isEmpty());
  }
  EXPECT_EQ(refusals().size(), 20);
  EXPECT_TRUE(refusals().value(0).contains(QStringLiteral("pid %1: not Ostrel Browser's signature (").arg(getpid())))
      << refusals().value(0).toStdString();

  codes::peer::Policy broken;
  broken.requirement = QStringLiteral("anchor apple");
  platform::Log::setCapture(true);
  CodeBridge c(dir_.path() + "/other.sock", broken);
  c.start();
  Client k(dir_.path() + "/other.sock");
  k.read(1);
  EXPECT_TRUE(k.closed());
  EXPECT_TRUE(spinUntil([&] { return refusals().value(0).contains("(requirement did not compile (-1))"); }));
}

// The probe works in a private folder of the temporary folder and removes only that: a link
// planted at the old predictable name, pointing at a folder of the user's, changes nothing.
TEST_F(BridgeTest, SelfTestProbeRowsPassInAPrivateFolder) {
  QTemporaryDir tmp, victim;
  ASSERT_TRUE(tmp.isValid() && victim.isValid());
  QFile keep(victim.filePath("keep.txt"));
  ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
  keep.write("mine");
  keep.close();
  const QString planted = QStringLiteral("/tmp/tidewick-selftest-%1").arg(getpid());
  ASSERT_FALSE(QFileInfo(planted).exists() || QFileInfo(planted).isSymLink())
      << "left from another run: " << planted.toStdString();
  ASSERT_TRUE(QFile::link(victim.path(), planted));
  const std::optional<QByteArray> oldTmp =
      qEnvironmentVariableIsSet("TMPDIR") ? std::optional(qgetenv("TMPDIR")) : std::nullopt;
  qputenv("TMPDIR", QFile::encodeName(tmp.path()));

  const auto rows = BridgeProbe::run();

  if (oldTmp) qputenv("TMPDIR", *oldTmp);
  else qunsetenv("TMPDIR");
  EXPECT_EQ(rows.size(), 6u);
  for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name.toStdString();
  EXPECT_TRUE(QFileInfo(planted).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(victim.filePath("keep.txt")));
  EXPECT_EQ(QDir(victim.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden).size(),
            1);
  EXPECT_TRUE(
      QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden).isEmpty())
      << "the probe's folder was left behind";
  QFile::remove(planted);
}

// Real peers: the helper program, started clean or as another user.
class PeerProcessTest : public BridgeTest {
 protected:
  struct Outcome {
    pid_t pid = -1;
    QByteArray out;
  };
  // The helper ends as soon as the bridge closes its connection; the long hold only bounds a hang,
  // so a refused peer is never reported open because a loaded machine judged it late.
  Outcome runHelper(QStringList extraArgs) {
    Spawned s = spawnProcess(QStringList{PEER_HELPER, path_, "--hold", "120000"} + extraArgs,
                             {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()});
    const pid_t pid = s.pid;
    return {pid, finish(s)};
  }
  QString refusalOf(pid_t pid) {
    const QString mark = QStringLiteral("(pid %1: ").arg(pid);
    spinUntil([&] { return refusals().join('\n').contains(mark); });
    for (const QString& l : refusals())
      if (l.contains(mark)) return l.mid(l.indexOf(mark) + mark.size()).chopped(1);
    return refusals().join(" | ");
  }
};

TEST_F(PeerProcessTest, WrongExecutableAndAnotherUserGetNothing) {
  codes::peer::Policy policy;
  policy.requirement = QStringLiteral("path \"/usr/lib/ostrel-browser/ostrel\" and owner root");
  CodeBridge b(path_, policy);
  std::atomic<int> told{0};
  b.onClients = [&](int) { ++told; };
  b.start();
  b.offer(code("c1"));
  const Outcome wrong = runHelper({});
  EXPECT_TRUE(wrong.out.startsWith("bytes=0 closed=1")) << wrong.out.toStdString();
  EXPECT_EQ(refusalOf(wrong.pid),
            QStringLiteral("not Ostrel Browser's signature (%1)").arg(platform::CodeIdentity::wrongPath));
  QCoreApplication::processEvents();
  EXPECT_EQ(told, 0) << "a refused peer changed the reported count";

  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to start";
  // The helper can only reach the socket when the folder lets it in; open it for this case.
  chmod(QFile::encodeName(dir_.path()).constData(), 0755);
  ASSERT_EQ(chown(QFile::encodeName(path_).constData(), 65534, 65534), 0);
  ASSERT_EQ(chmod(QFile::encodeName(folder_).constData(), 0755), 0);
  const Outcome other = runHelper({"--uid", "65534"});
  EXPECT_TRUE(other.out.startsWith("bytes=0 closed=1")) << other.out.toStdString();
  EXPECT_TRUE(spinUntil([&] { return refusals().join('\n').contains("(another user)"); }));
}

// Out of descriptors: accepting pauses instead of spinning, and resumes on its own.
TEST_F(BridgeTest, RunningOutOfDescriptorsPausesAccepting) {
  CodeBridge b(path_, anyPeer());
  b.start();
  Client probe(path_);  // warms the path: the bridge works
  probe.read(1);
  ASSERT_EQ(probe.objects().size(), 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  {
    QDir d("/proc/self/fd");
    for (const QString& n : d.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
      highest = std::max(highest, n.toInt());
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // no free number left below the limit
  for (int f; (f = dup(0)) >= 0;) fillers.push_back(f);

  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const QByteArray p = QFile::encodeName(path_);
  std::memcpy(a.sun_path, p.constData(), p.size());
  // Started before the connection that runs the bridge out of descriptors: the pause cannot
  // have begun earlier.
  QElapsedTimer sinceConnect;
  sinceConnect.start();
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  QThread::msleep(400);
  getrusage(RUSAGE_SELF, &r1);
  for (int f : fillers) close(f);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  auto us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  EXPECT_LT(us(r1) - us(r0), 150000) << "the accept loop spun while out of descriptors";

  // Accepting resumes on its own once the pause is over: the hello comes without anything else
  // happening. The time only bounds a hang.
  QByteArray got;
  QElapsedTimer t;
  t.start();
  while (!got.contains('\n') && t.elapsed() < kPatienceMs) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 20) != 1) continue;
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  close(fd);
  EXPECT_TRUE(got.startsWith("{\"messages\":\"off\"")) << got.toStdString();
  // Not at once when descriptors were free again, but once the pause was over.
  EXPECT_GE(sinceConnect.elapsed(), CodeBridge::acceptPauseMs - 100);
}

// The check itself, on a connected pair inside this process.
TEST(PeerCheck, OrderOfTheCheckOnThisProcess) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const unsigned long long now = platform::CodeIdentity::bootTicksNow();
  const QString pid = QString::number(getpid());
  codes::peer::Policy p;
  p.hardening = false;
  p.requirement = "owner";
  EXPECT_EQ(codes::peer::refusal(sv[0], now, p), QString("requirement did not compile (-1)"));
  p.requirement = QStringLiteral("path \"%1\"").arg(QFile::symLinkTarget("/proc/self/exe"));
  EXPECT_EQ(codes::peer::refusal(sv[0], now, p), std::nullopt);
  // Credentials from a connection older than the process they now name: the id was reused.
  EXPECT_EQ(codes::peer::refusal(sv[0], 0, p), "pid " + pid + ": process is younger than the connection");
  p.requirement = "always";
  EXPECT_EQ(codes::peer::refusal(sv[0], now, p), QString("requirement did not compile (-1)"));
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ(codes::peer::refusal(sv[0], now, p), QString("no peer credentials"));
}

TEST_F(BridgeTest, DestroyedWhileChecksAreInFlight) {
  const int before = openFds();
  std::vector<std::unique_ptr<Client>> clients;
  {
    codes::peer::Policy slow = anyPeer();
    slow.requirementForTesting = [](const platform::CodeIdentity::Guest&) {
      QThread::msleep(150);
      return 0;
    };
    CodeBridge b(path_, slow);
    b.start();
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(path_));
    QThread::msleep(50);
  }
  for (auto& c : clients) {
    c->read(1);
    EXPECT_TRUE(c->closed());
    EXPECT_TRUE(c->data().isEmpty());
  }
  clients.clear();
  EXPECT_EQ(openFds(), before);
  EXPECT_FALSE(QFileInfo::exists(path_));
}

// The peer ends while it is being checked (and its id may come back as another process).
TEST_F(PeerProcessTest, PeerThatEndsDuringTheCheckIsRefused) {
  codes::peer::Policy policy;
  policy.hardening = false;
  policy.requirementForTesting = [](const platform::CodeIdentity::Guest& g) {
    kill(g.pid(), SIGKILL);
    QElapsedTimer t;
    t.start();
    while (g.startTime() && t.elapsed() < kPatienceMs) QThread::msleep(5);  // until the parent reaps it
    return 0;
  };
  CodeBridge b(path_, policy);
  b.start();
  const Outcome o = runHelper({});
  EXPECT_EQ(refusalOf(o.pid), "process changed while it was checked");
}
