// Attackers of the same user against a live bridge whose requirement names a root-owned copy of
// the genuine stand-in. Each attacker is a real process; /proc is the system's own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <functional>

#include "codes/CodeBridge.h"
#include "platform/Log.h"
#include "support/RootOwnedFolder.h"
#include "support/Spawn.h"
#include "support/Spin.h"

using codes::CodeBridge;

namespace {

// The ordinary user: an id no account and no other test uses. The bridge refuses a peer while a
// process of its user that started later hides its descriptors; other suites run processes as
// nobody beside this one (a child that has just changed to nobody is not readable), and one of
// them made the bridge refuse the genuine peer for the wrong reason.
// The id is also claimed with a lock that lives as long as this process, so test runs side by
// side on one machine (two builds' suites) never share it either.
uid_t claimUnusedId() {
  static const uid_t claimed = [] {
    for (uid_t u = 61000; u < 62000; ++u) {
      if (getpwuid(u) || getgrgid(u)) continue;
      const QByteArray lock = "/tmp/tidewick-test-id-" + QByteArray::number(u) + ".lock";
      const int fd = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return u;  // held until the process ends
      ::close(fd);
    }
    return uid_t(65534);
  }();
  return claimed;
}

// How long a helper may wait on the bridge. Each ends as soon as the bridge has answered it (its
// code arrived, or its connection closed); this only bounds a bridge that never answers.
const QString kHold = QStringLiteral("120000");

// Programs come from the build, or, in the unprivileged run, from the folder given to it.
QString tool(const char* name, const char* built) {
  const QString folder = qEnvironmentVariable("TIDEWICK_TEST_TOOLS");
  return folder.isEmpty() ? QString::fromUtf8(built) : folder + '/' + QLatin1String(name);
}
QString plainClient() { return tool("code_peer_helper", PEER_HELPER); }
QString execAttacker() { return tool("attack_exec_after_connect", ATTACK_EXEC_AFTER_CONNECT); }
QString scrubLibrary() { return tool("libscrub_preload.so", SCRUB_PRELOAD); }

bool unprivilegedRun() { return qEnvironmentVariableIsSet("TIDEWICK_TEST_GENUINE"); }

// The byte counts of every "bytes=N" and "child bytes=N" report in a helper's output.
QList<int> reportedBytes(const QByteArray& out) {
  QList<int> counts;
  static const QRegularExpression re(QStringLiteral("(?:^|\\n)(?:child )?bytes=(\\d+) closed="));
  for (auto it = re.globalMatch(QString::fromUtf8(out)); it.hasNext();) counts << it.next().captured(1).toInt();
  return counts;
}

// Some process has `parent` as its parent.
bool hasChild(pid_t parent) {
  const QByteArray mark = "\nPPid:\t" + QByteArray::number(parent) + '\n';
  for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
    QFile status("/proc/" + pid + "/status");
    if (pid.at(0).isDigit() && status.open(QIODevice::ReadOnly) && status.readAll().contains(mark)) return true;
  }
  return false;
}

codes::SigninCode googleCode(const QString& id) {
  return {id, "482913", "Google", QDateTime::currentDateTimeUtc(), {}};
}

class PeerAttack : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (unprivilegedRun()) {
      genuine_ = qEnvironmentVariable("TIDEWICK_TEST_GENUINE");
      return;
    }
    folder_ = new RootOwnedFolder;
    if (!folder_->valid()) {
      why_ = folder_->why();
      return;
    }
    genuine_ = folder_->install(QStringLiteral(PEER_HELPER), QStringLiteral("ostrel"));
    if (genuine_.isEmpty()) why_ = "could not copy the stand-in into " + folder_->path();
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
    genuine_.clear();
  }

 protected:
  void SetUp() override {
    if (genuine_.isEmpty()) GTEST_SKIP() << "no root-owned genuine copy to judge against: " << why_.toStdString();
    ASSERT_TRUE(dir_.isValid());
    platform::Log::setCapture(true);
  }
  void TearDown() override { platform::Log::setCapture(false); }

  codes::peer::Policy genuinePolicy() const {
    codes::peer::Policy p;
    p.requirement = QStringLiteral("path \"%1\" and owner root").arg(genuine_);
    p.hardening = true;
    return p;
  }
  QStringList env(const QStringList& extra = {}) const {
    return QStringList{"PATH=/usr/bin:/bin", "HOME=" + dir_.path()} + extra;
  }
  // What the log says about a connection from `pid`: the text after "(pid N: ", or empty.
  static QString answerFor(pid_t pid, int waitMs = kPatienceMs) {
    const QString mark = QStringLiteral("(pid %1: ").arg(pid);
    QString found;
    spinUntil(
        [&] {
          for (const QString& l : platform::Log::captured())
            if (l.contains(mark)) found = l.mid(l.indexOf(mark) + mark.size()).chopped(1);
          return !found.isEmpty();
        },
        waitMs);
    return found;
  }

  static inline RootOwnedFolder* folder_ = nullptr;
  static inline QString genuine_;
  static inline QString why_;
  QTemporaryDir dir_;
};

}  // namespace

TEST_F(PeerAttack, EachAttackerGetsNothingAndTheGenuinePeerGetsItsCodes) {
  using Start = std::function<Spawned(const QString& socket)>;
  auto genuine = [this](QStringList args, QStringList extraEnv = {}, bool traced = false) -> Start {
    return [=, this](const QString& socket) {
      return spawnProcess(QStringList{genuine_, socket, "--hold", kHold, "--until", "c1"} + args, env(extraEnv),
                          traced);
    };
  };
  auto attacker = [this](QStringList flags) -> Start {
    return [=, this](const QString& socket) {
      return spawnProcess(QStringList{execAttacker(), socket, genuine_} + flags, env());
    };
  };
  const char* const alsoHeld = "the socket is also held by pid \\d+";
  // The attacker's library sits where the attacker may write: a folder open to everyone.
  const QString injected = dir_.path() + "/inject/libscrub_preload.so";
  ASSERT_TRUE(QDir().mkpath(dir_.path() + "/inject"));
  ASSERT_EQ(chmod(QFile::encodeName(dir_.path() + "/inject").constData(), 0777), 0);
  ASSERT_TRUE(QFile::copy(scrubLibrary(), injected));
  struct Row {
    const char* label;
    Start start;
    const char* asRoot;  // the refusal text (a pattern) when the bridge runs as root; null: admitted
    const char* asUser;  // the same for a bridge run by an ordinary user
  };
  const Row rows[] = {
      {"the genuine peer alone", genuine({}), nullptr, nullptr},
      {"exec after connect, a forked child keeps the socket", attacker({}), alsoHeld, alsoHeld},
      {"exec after connect, the socket left to the child alone", attacker({"--child-only"}), alsoHeld, alsoHeld},
      // Its main thread's table is empty: what a scan may pass over unread, this one holds in another.
      {"exec after connect, a child keeps the socket in a thread's own table",
       attacker({"--child-only", "--thread-table"}), alsoHeld, alsoHeld},
      {"exec after connect, a non-dumpable child keeps the socket", attacker({"--hide-child"}), alsoHeld,
       "pid \\d+ of this user hides its open files"},
      {"a peer sharing its socket with a child", genuine({"--fork-child"}), alsoHeld, alsoHeld},
      {"a preloaded library that scrubbed LD_PRELOAD", genuine({}, {"LD_PRELOAD=" + injected}),
       "signature no longer valid", "signature no longer valid"},
      {"LD_PRELOAD left in place", genuine({}, {"LD_PRELOAD=/nonexistent/inject.so"}), "started with LD_PRELOAD",
       "started with LD_PRELOAD"},
      {"GTK_MODULES", genuine({}, {"GTK_MODULES=/nonexistent/m.so"}), "started with GTK_MODULES",
       "started with GTK_MODULES"},
      {"GTK3_MODULES", genuine({}, {"GTK3_MODULES=/nonexistent/m.so"}), "started with GTK3_MODULES",
       "started with GTK3_MODULES"},
      {"GTK_PATH", genuine({}, {"GTK_PATH=/nonexistent"}), "started with GTK_PATH", "started with GTK_PATH"},
      {"GIO_EXTRA_MODULES", genuine({}, {"GIO_EXTRA_MODULES=/nonexistent"}), "started with GIO_EXTRA_MODULES",
       "started with GIO_EXTRA_MODULES"},
      {"QT_PLUGIN_PATH", genuine({}, {"QT_PLUGIN_PATH=/nonexistent"}), "started with QT_PLUGIN_PATH",
       "started with QT_PLUGIN_PATH"},
      {"GCONV_PATH", genuine({}, {"GCONV_PATH=/nonexistent"}), "started with GCONV_PATH", "started with GCONV_PATH"},
      {"an inspector argument", genuine({"--inspect=9229"}), "started with --inspect", "started with --inspect"},
      {"a script argument", genuine({"/tmp/steal.js"}), "started with a script", "started with a script"},
      {"under a tracer", genuine({}, {}, true), "debuggable or debugged", "debuggable or debugged"},
      {"a plain same-user client",
       [this](const QString& socket) {
         return spawnProcess({plainClient(), socket, "--hold", kHold, "--until", "c1"}, env());
       },
       "not Ostrel Browser's signature \\(-2\\)", "not Ostrel Browser's signature \\(-2\\)"},
      // Root may read a non-dumpable process; its owner may not, and nothing else tells what it runs.
      {"the genuine peer, non-dumpable", genuine({"--no-dump"}), nullptr, "no code object \\(13\\)"},
  };

  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A bridge of its own for each row: no row's refusals count against another's log limit.
    const QString socket = dir_.path() + QStringLiteral("/%1/ostrel-codes.sock").arg(n++);
    CodeBridge bridge(socket, genuinePolicy());
    bridge.start();
    bridge.offer(googleCode("c1"));
    Spawned s = row.start(socket);
    ASSERT_GT(s.pid, 0);
    const pid_t pid = s.pid;
    const QByteArray out = finish(s);
    if (out.startsWith("untraceable")) {
      std::printf("skipped row \"%s\": this system lets no process trace its child\n", row.label);
      continue;
    }
    const char* expected = geteuid() == 0 ? row.asRoot : row.asUser;
    if (!expected) {
      EXPECT_TRUE(out.contains("\"type\":\"hello\"")) << out.toStdString();
      EXPECT_TRUE(out.contains("\"id\":\"c1\"")) << out.toStdString();
      EXPECT_EQ(answerFor(pid, 0), QString()) << "a log line about an admitted peer";
      continue;
    }
    const QList<int> counts = reportedBytes(out);
    EXPECT_FALSE(counts.isEmpty()) << out.toStdString();
    for (int c : counts) EXPECT_EQ(c, 0) << out.toStdString();
    const QString answer = answerFor(pid);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1$").arg(QLatin1String(expected))).match(answer).hasMatch())
        << "answer: " << answer.toStdString() << "\nexpected: " << expected;
  }
}

// Code mapped from a file counts as the file it came from: a plugin root installed passes; one
// deleted since (as an upgrade leaves a running browser) or a memory file cannot be judged.
TEST_F(PeerAttack, MappedCodeIsJudgedByTheFileItCameFrom) {
  if (unprivilegedRun()) GTEST_SKIP() << "needs root to place and delete the plugin";
  const QString plugin = folder_->install(QStringLiteral(PEER_HELPER), QStringLiteral("plugin.so"));
  ASSERT_FALSE(plugin.isEmpty());
  struct Case {
    const char* label;
    QStringList args;
    bool removePlugin;
    const char* refusal;  // null: admitted
  };
  const Case cases[] = {
      {"a plugin root installed", {"--map", plugin}, false, nullptr},
      {"a plugin deleted after it was mapped", {"--map", plugin, "--await-removal"}, true, "signature no longer valid"},
      {"code from a memory file", {"--map-memfd"}, false, "signature no longer valid"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const QString socket = dir_.path() + QStringLiteral("/m%1/ostrel-codes.sock").arg(n++);
    CodeBridge bridge(socket, genuinePolicy());
    bridge.start();
    bridge.offer(googleCode("c1"));
    Spawned s = spawnProcess(QStringList{genuine_, socket, "--hold", kHold, "--until", "c1"} + c.args, env());
    const pid_t pid = s.pid;
    if (c.removePlugin) {
      EXPECT_TRUE(spinUntil([&] {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(QFile::encodeName(plugin));
      }));
      EXPECT_TRUE(QFile::remove(plugin));
    }
    const QByteArray out = finish(s);
    if (!c.refusal) {
      EXPECT_TRUE(out.contains("\"id\":\"c1\"")) << out.toStdString();
      continue;
    }
    EXPECT_TRUE(out.startsWith("bytes=0 closed=1")) << out.toStdString();
    EXPECT_EQ(answerFor(pid), QLatin1String(c.refusal));
  }
}

// Before each code line the peers are looked at again: a peer that lets a child share its
// connection, or that a debugger attaches to, after it was admitted gets nothing more.
TEST_F(PeerAttack, LookedAtAgainBeforeEachCodeLine) {
  CodeBridge bridge(dir_.path() + "/support/ostrel-codes.sock", genuinePolicy());
  std::atomic<int> count{0};
  bridge.onClients = [&](int c) { count = c; };
  bridge.start();
  const QString socket = bridge.path();
  bridge.offer(googleCode("c1"));
  auto dropped = [](pid_t pid, const QString& text) {
    return spinUntil([&] {
      return platform::Log::captured().join('\n').contains(
          QStringLiteral("ostrel codes: dropped Ostrel Browser (pid %1: %2").arg(pid).arg(text));
    });
  };

  Spawned alone = spawnProcess({genuine_, socket, "--hold", kHold, "--until", "c2"}, env());
  ASSERT_TRUE(spinUntil([&] { return count == 1; }));
  bridge.offer(googleCode("c2"));
  QByteArray out = finish(alone);
  EXPECT_TRUE(out.contains("\"id\":\"c1\"") && out.contains("\"id\":\"c2\"")) << out.toStdString();
  ASSERT_TRUE(spinUntil([&] { return count == 0; }));

  // The child comes once the replayed code has arrived: a fork at a fixed time came before the
  // admission on a loaded machine, and the bridge rightly refused the shared socket at once.
  Spawned sharing = spawnProcess({genuine_, socket, "--hold", kHold, "--fork-child-after-code"}, env());
  ASSERT_TRUE(spinUntil([&] { return count == 1; }));
  ASSERT_TRUE(spinUntil([&] { return hasChild(sharing.pid); }));
  bridge.offer(googleCode("c3"));
  EXPECT_TRUE(dropped(sharing.pid, "the socket is also held by pid "));
  out = finish(sharing);
  EXPECT_TRUE(out.contains("\"id\":\"c1\"")) << out.toStdString();
  EXPECT_FALSE(out.contains("\"id\":\"c3\"")) << out.toStdString();
  ASSERT_TRUE(spinUntil([&] { return count == 0; }));

  Spawned debugged = spawnProcess({genuine_, socket, "--hold", kHold}, env());
  ASSERT_TRUE(spinUntil([&] { return count == 1; }));
  if (ptrace(PTRACE_SEIZE, debugged.pid, nullptr, nullptr) != 0) {
    finish(debugged);
    GTEST_SKIP() << "this system lets no process trace its child";
  }
  bridge.offer(googleCode("c4"));
  EXPECT_TRUE(dropped(debugged.pid, "debuggable or debugged"));
  if (ptrace(PTRACE_INTERRUPT, debugged.pid, nullptr, nullptr) == 0) {
    int st = 0;
    waitpid(debugged.pid, &st, __WALL);
    ptrace(PTRACE_DETACH, debugged.pid, nullptr, nullptr);
  }
  out = finish(debugged);
  EXPECT_FALSE(out.contains("\"id\":\"c4\"")) << out.toStdString();
}

// The same attackers against a bridge run by an ordinary user, who cannot read processes that
// hide themselves; run from the root run with copies that user may read.
TEST_F(PeerAttack, AsAnOrdinaryUser) {
  if (unprivilegedRun()) GTEST_SKIP() << "this is the ordinary user's run";
  const uid_t unprivileged = claimUnusedId();
  // Copies of this test program and its helpers, owned by that user in a folder of its own.
  QString tmp;
  for (const char* candidate : {"/tmp", "/var/tmp"}) {
    struct statvfs fs {};
    if (statvfs(candidate, &fs) == 0 && !(fs.f_flag & ST_NOEXEC)) {
      tmp = QString::fromLatin1(candidate);
      break;
    }
  }
  if (tmp.isEmpty()) GTEST_SKIP() << "neither /tmp nor /var/tmp lets programs run from it";
  QTemporaryDir base(tmp + "/tidewick-peer-user-XXXXXX");
  ASSERT_TRUE(base.isValid());
  const QByteArray b = QFile::encodeName(base.path());
  ASSERT_EQ(chown(b.constData(), unprivileged, unprivileged), 0);
  ASSERT_EQ(chmod(b.constData(), 0700), 0);
  const QString self = QFile::symLinkTarget("/proc/self/exe");
  const std::pair<QString, QString> files[] = {{self, "codes_bridge_tests"},
                                               {PEER_HELPER, "code_peer_helper"},
                                               {ATTACK_EXEC_AFTER_CONNECT, "attack_exec_after_connect"},
                                               {SCRUB_PRELOAD, "libscrub_preload.so"}};
  for (const auto& [from, name] : files) {
    const QByteArray to = QFile::encodeName(base.path() + '/' + name);
    ASSERT_TRUE(QFile::copy(from, QString::fromUtf8(to))) << from.toStdString();
    ASSERT_EQ(chown(to.constData(), unprivileged, unprivileged), 0);
    ASSERT_EQ(chmod(to.constData(), 0755), 0);
  }

  std::vector<QByteArray> args{QFile::encodeName(base.path() + "/codes_bridge_tests"),
                               "--gtest_filter=PeerAttack.EachAttacker*:PeerAttack.LookedAtAgain*"};
  std::vector<QByteArray> envs{
      "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen", "HOME=" + b,
      "TMPDIR=" + b,        "TIDEWICK_TEST_TOOLS=" + b,  "TIDEWICK_TEST_GENUINE=" + QFile::encodeName(genuine_)};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = getenv(keep)) envs.push_back(QByteArray(keep) + '=' + v);
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);

  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    // Raw calls: only this thread exists in the child, and the library's own would try to
    // reach the parent's threads.
    const gid_t g = unprivileged;
    if (syscall(SYS_setgroups, 1, &g) != 0 || syscall(SYS_setresgid, g, g, g) != 0 ||
        syscall(SYS_setresuid, unprivileged, unprivileged, unprivileged) != 0)
      _exit(126);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  close(pipefd[1]);
  ASSERT_GT(pid, 0);
  QByteArray out;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 240) {
      kill(pid, SIGKILL);
      out += "\n(killed after 240 s)";
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    if (poll(&p, 1, 200) != 1) continue;
    char buf[4096];
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ] 2 tests.")) << out.toStdString();
  EXPECT_FALSE(out.contains("SKIPPED")) << out.toStdString();
}
