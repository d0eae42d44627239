// The swap script, run by /bin/sh against real bundle folders: its edge cases in one table, a
// run killed after each line it logs, the rollback of a build that does not start, and the
// shell helpers it embeds.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <QRegularExpression>
#include <iostream>
#include <thread>
#include "Fixture.h"
#include "UpdateHost.h"
#include "platform/Bundle.h"
#include "platform/CodeSeal.h"
#include "platform/DesktopEntry.h"
#include "platform/LoginItem.h"
#include "support/ProcFs.h"
#include "support/Spin.h"

using namespace KXUpdate;

namespace {
// A folder name that holds everything a shell could read as code.
const QString kHostile = QStringLiteral("Apps 'q' $HOME `id` $(touch pwned) back\\slash");

QString exeOf(const QString& pid) {
  char buf[4096];
  const ssize_t n = ::readlink(QFile::encodeName("/proc/" + pid + "/exe").constData(), buf, sizeof buf);
  return n > 0 ? QFile::decodeName(QByteArray(buf, int(n))) : QString();
}

QStringList matching(const std::function<bool(const QString&)>& test) {
  QStringList pids;
  for (const QString& p : QDir("/proc").entryList(QDir::Dirs)) {
    bool num = false;
    p.toInt(&num);
    if (num && test(exeOf(p))) pids << p;
  }
  return pids;
}

// Every process whose image lies below `folder`, also one whose file was replaced or removed.
QStringList runningUnder(const QString& folder) {
  return matching([&](const QString& e) { return e.startsWith(folder + "/"); });
}

QStringList runningFrom(const QString& exe) {
  return matching([&](const QString& e) { return e == exe; });
}

void killUnder(const QString& folder) {
  for (const QString& p : runningUnder(folder)) ::kill(p.toInt(), SIGKILL);
  spinUntil([&] { return runningUnder(folder).isEmpty(); });
}

void killAll(const QString& exe) {
  for (const QString& p : runningFrom(exe)) ::kill(p.toInt(), SIGKILL);
  spinUntil([&] { return runningFrom(exe).isEmpty(); });
}

QByteArray procFile(const QString& pid, const char* name) {
  QFile f("/proc/" + pid + "/" + name);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The processes below `roots` in the process tree, nearest first, from one look at /proc.
QList<pid_t> descendantsOf(const QList<pid_t>& roots) {
  QMultiMap<pid_t, pid_t> children;
  for (const QString& p : QDir("/proc").entryList(QDir::Dirs)) {
    bool num = false;
    const pid_t pid = pid_t(p.toInt(&num));
    if (!num) continue;
    if (const procs::Process proc = procs::of(pid); proc.pid != 0) children.insert(proc.parent, pid);
  }
  QList<pid_t> out, todo = roots;
  while (!todo.isEmpty()) {
    const pid_t next = todo.takeFirst();
    for (const pid_t c : children.values(next)) {
      out << c;
      todo << c;
    }
  }
  return out;
}
QList<pid_t> descendantsOf(pid_t root) { return descendantsOf(QList<pid_t>{root}); }

bool aliveProcess(pid_t pid) {
  const procs::Process p = procs::of(pid);
  return p.pid != 0 && p.state != 'Z';
}

// Kills the script at `pid` alone, as a kill of it does: what it had started goes on to its end,
// and the test looks only then, as the next run finds it. A line such a program writes to the log
// pipe at `fifo` is taken, as a log file would take it. A copy started from `exe` is killed.
void killScriptAlone(pid_t pid, const QString& fifo, const QString& exe) {
  // Stopped, it starts nothing between the listing of its children and its end.
  ::kill(pid, SIGSTOP);
  QList<pid_t> left = descendantsOf(pid);
  ::kill(pid, SIGKILL);
  spinUntil([&] {
    for (const pid_t c : descendantsOf(left))
      if (!left.contains(c)) left << c;
    for (const QString& p : runningFrom(exe)) ::kill(p.toInt(), SIGKILL);
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      char buf[512];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
    left.removeIf([](pid_t p) { return !aliveProcess(p); });
    return left.isEmpty();
  });
}

// Whether a swap script of the scene's folder is in one of its pauses: a "sleep 0.3" of its own.
bool scriptPausing(const QString& sceneFolder) {
  for (const QString& p : QDir("/proc").entryList(QDir::Dirs)) {
    bool num = false;
    p.toInt(&num);
    if (!num || !procFile(p, "cmdline").startsWith(QByteArray("/usr/bin/sleep\0", 15))) continue;
    const QByteArray stat = procFile(p, "stat");
    const QByteArray parent = stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1);
    if (procFile(QString::fromLatin1(parent), "cmdline").contains(QFile::encodeName(sceneFolder))) return true;
  }
  return false;
}

bool setImmutable(const QString& path, bool on) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

// One installed bundle and one staged build, in a folder whose name is hostile to a shell.
class Scene {
 public:
  explicit Scene(const QString& folderName = kHostile, const QString& under = {})
      : dir_(under.isEmpty() ? QDir::tempPath() + "/shim-XXXXXX" : under + "/shim-XXXXXX") {
    apps = dir_.path() + "/" + folderName;
    QDir().mkpath(apps);
    installed = apps + "/Tidewick.app";
    stagingFolder = dir_.path() + "/staging/KXUpdate-tidewick-linux-x86_64-2.0-3-abcdef";
    log = dir_.path() + "/updater.log";
    out = dir_.path() + "/app.out";
  }
  ~Scene() { killUnder(dir_.path()); }

  updatehost::BundleSpec spec(const QString& version, const QString& build) const {
    updatehost::BundleSpec s;
    s.executable = QStringLiteral(KX_TESTAPP);
    s.exchangeTool = QStringLiteral(KX_EXCHANGE);
    s.version = version;
    s.build = build;
    return s;
  }
  void install(const QString& version, const QString& build, updatehost::BundleSpec s = {}) {
    if (s.executable.isEmpty()) s = spec(version, build);
    s.version = version;
    s.build = build;
    updatehost::makeBundle(apps, s, key);
  }
  void stage(const QString& version, const QString& build, updatehost::BundleSpec s = {}) {
    if (s.executable.isEmpty()) s = spec(version, build);
    s.version = version;
    s.build = build;
    staged = updatehost::makeBundle(stagingFolder, s, key);
  }

  ShimInputs inputs(bool relaunch) const {
    ShimInputs in = shimInputs(installed, staged, relaunch, false);
    in.logPath = log;
    in.pid = 0;  // the application has gone
    in.pidStart = 0;
    return in;
  }

  // Runs the script to its end; returns its exit status. Each look for a running copy reads
  // every process's executable, which takes seconds on a busy machine: the bound is wide. The
  // script runs as the last argument of `wrap` when one is given; a script still running after
  // `ms` is killed, and the result is -1.
  int run(const ShimInputs& in, const ShimTimes& t = fast(), const QMap<QString, QString>& env = {},
          const QStringList& wrap = {}, int ms = 600000) const {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("KXU_TEST_OUT", out);
    // The copies it opens settle as long as it waits for them to.
    e.insert("KXU_TEST_SETTLE_SECONDS", QString::number(engine().config.settleSeconds));
    for (auto it = env.begin(); it != env.end(); ++it) e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    p.setWorkingDirectory(dir_.path());
    const QString script = swapScript(in, t);
    if (wrap.isEmpty()) p.start("/bin/sh", {"-c", script});
    else p.start(wrap.first(), wrap.mid(1) << script);
    if (!p.waitForFinished(ms)) {
      p.kill();
      p.waitForFinished();
      return -1;
    }
    return p.exitCode();
  }

  // Short where the script waits out a time; a copy it opens may take its time to appear.
  static ShimTimes fast() {
    ShimTimes t;
    t.openWaitSeconds = 60;
    t.confirmSeconds = 60;
    t.lockWaitSeconds = 2;
    t.holdWaitSeconds = 2;
    return t;
  }

  // The messages the script logged, in order.
  QStringList lines() const { return messages(logText()); }
  static QStringList messages(const QString& text) {
    static const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d shim: )",
                                          QRegularExpression::MultilineOption);
    QStringList out;
    qsizetype from = -1;
    for (auto it = stamp.globalMatch(text); it.hasNext();) {
      const auto m = it.next();
      if (from >= 0) out << text.mid(from, m.capturedStart() - from).chopped(1);
      from = m.capturedEnd();
    }
    if (from >= 0) out << text.mid(from).chopped(text.endsWith('\n') ? 1 : 0);
    return out;
  }
  QString outText() const {
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QString logText() const {
    QFile f(log);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }
  QString installedVersion(const QString& path = {}) const {
    return platform::Bundle::readInfo((path.isEmpty() ? installed : path) + "/Contents/Info")
        .value("CFBundleShortVersionString");
  }
  bool sealed(const QString& path = {}) const {
    const auto c = platform::CodeIdentity::verifySeal(path.isEmpty() ? installed : path);
    return c.ok() && c.keyHex == key.publicHex;
  }
  QString exe(const QString& bundle = {}) const {
    return (bundle.isEmpty() ? installed : bundle) + "/Contents/MacOS/tidewick";
  }
  QStringList leftovers() const { return QDir(apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }
  QString path() const { return dir_.path(); }

  updatehost::Key key = updatehost::makeKey();
  QString apps, installed, stagingFolder, staged, log, out;

 private:
  QTemporaryDir dir_;
};

class ShimTest : public EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    // A good build's trial ends after these few seconds up, not the application's minute.
    engine().config.settleSeconds = 2;
  }
  void TearDown() override {
    if (helper.joinable()) helper.join();
    for (const QString& e : started) killAll(e);
    EngineTest::TearDown();
  }
  // Starts a copy of the bundle's executable, as a person would.
  void startCopy(const Scene& s, const QStringList& args = {}, const QMap<QString, QString>& env = {}) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("KXU_TEST_OUT", s.out);
    for (auto it = env.begin(); it != env.end(); ++it) e.insert(it.key(), it.value());
    QProcess p;
    p.setProcessEnvironment(e);
    p.setProgram(s.exe());
    p.setArguments(args);
    qint64 pid = 0;
    ASSERT_TRUE(p.startDetached(&pid));
    started << s.exe();
    ASSERT_TRUE(spinUntil([&] { return !runningFrom(s.exe()).isEmpty(); }));
  }
  QStringList started;
  int heldFd = -1;
  std::thread helper;
};

TEST(ShellHelpers, QuotedTextReachesTheShellLiterally) {
  const QStringList texts = {"plain",     "it's",    "$HOME", "`id`",  "$(touch pwned)", "back\\slash",
                             "new\nline", " blank ", "",      "'\\''", "\"dq\""};
  QTemporaryDir dir;
  for (const QString& t : texts) {
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start("/bin/sh", {"-c", "printf '%s' " + shellQuote(t)});
    p.waitForFinished(120000);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()), t) << t.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("pwned")));
}

TEST(ShellHelpers, VcmpComparesDottedNumbersExactly) {
  ShimInputs in;
  in.installedPath = "/x/T.app";
  const QString script = swapScript(in);
  const QString defs = script.left(script.indexOf("\nn=0\n"));
  struct Case {
    const char *a, *b, *want;
  };
  const std::vector<Case> cases = {
      {"1.5", "1.5.0", "0"}, {"1.10", "1.9", "1"}, {"100.2", "100.1", "1"},
      {"1.2", "1.10", "-1"}, {"007", "7", "0"},    {"99999999999999999999", "99999999999999999998", "1"},
      {"2.0", "1.9", "1"},   {"1.0b", "1", ""},    {"abc", "abc", ""},
      {"1\\.2", "1.2", ""},  {"", "1", ""},        {"1.", "1", ""},
  };
  for (const Case& c : cases) {
    QProcess p;
    p.start("/bin/sh", {"-c", defs + "\nvcmp " + shellQuote(c.a) + " " + shellQuote(c.b)});
    p.waitForFinished(120000);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), QString(c.want)) << c.a << " vs " << c.b;
  }
}

// The script as shipped passes shellcheck; writing the values in fills every slot of its
// first lines, each value as it stands, and leaves a script the shell reads.
TEST(ShellHelpers, TheShippedScriptPassesShellcheckAndTakesEveryValue) {
  const QString shellcheck = QStandardPaths::findExecutable(QStringLiteral("shellcheck"));
  ASSERT_FALSE(shellcheck.isEmpty()) << "shellcheck is missing; scripts/setup installs it";
  QFile shipped(QStringLiteral(":/updater/swap.sh"));
  ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
  QProcess check;
  check.start(shellcheck, {"--shell=sh", "-"});
  ASSERT_TRUE(check.waitForStarted(120000));
  check.write(shipped.readAll());
  check.closeWriteChannel();
  ASSERT_TRUE(check.waitForFinished(120000));
  EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();

  ShimInputs in;
  in.logPath = "/tmp/" + kHostile + "/log";
  in.installedPath = "/x/" + kHostile + "/T.app";
  in.stagedPath = "/s/@LOG@/T.app";
  in.bundleIdentifier = "a\"b";
  in.pid = 4242;
  in.pidStart = 99;
  in.relaunch = true;
  in.foreground = true;
  const QString script = swapScript(in);
  const QString head = script.left(script.indexOf("\n\n"));
  EXPECT_FALSE(head.contains(QRegularExpression("=\"?@[A-Z_]+@"))) << head.toStdString();
  EXPECT_TRUE(head.contains("SP='/s/@LOG@/T.app'")) << head.toStdString();
  EXPECT_TRUE(head.contains("PID=4242; PST=99; RL=\"1\"; FG=\"1\"")) << head.toStdString();
  QProcess parse;
  parse.start("/bin/sh", {"-n", "-c", script});
  ASSERT_TRUE(parse.waitForFinished(120000));
  EXPECT_EQ(parse.exitCode(), 0) << parse.readAllStandardError().toStdString();
}

// The running test costs a few programs, however many processes there are: in a process
// namespace of its own, where the last process number counts every program it started, it
// answers right among 300 other processes, with the copy first not running and then running
// (once the started copy has become the bundle's program rather than the shell's fork).
TEST(ShellHelpers, TheRunningTestStartsAFewProgramsWhateverTheNumberOfProcesses) {
  Scene s;
  auto spec = s.spec("1.9", "200");
  spec.executable = QStringLiteral("/usr/bin/sleep");
  s.install("1.9", "200", spec);
  const QString script = swapScript(s.inputs(false));
  const QString defs = script.left(script.indexOf("\nn=0\n"));
  const QString body = defs + QStringLiteral(R"sh(
i=0; while [ $i -lt 300 ]; do /usr/bin/sleep 600 & i=$((i+1)); done
count() { b=$(cat /proc/sys/kernel/ns_last_pid); if running "$DP"; then a=yes; else a=no; fi; e=$(cat /proc/sys/kernel/ns_last_pid); echo "$a $((e-b))"; }
count
"$DP/Contents/MacOS/tidewick" 600 &
t=$!; x="$(cd -- "$DP" && pwd -P)/Contents/MacOS/tidewick"; k=0
while [ "$(/usr/bin/readlink /proc/$t/exe)" != "$x" ] && [ $k -lt 12000 ]; do /usr/bin/sleep 0.01; k=$((k+1)); done
count
kill $(jobs -p) 2>/dev/null
)sh");
  QProcess p;
  p.start("/usr/bin/unshare", {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", body});
  ASSERT_TRUE(p.waitForFinished(120000));
  const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(out.size(), 2) << "a namespace of our own is needed: " << p.readAllStandardError().toStdString();
  EXPECT_EQ(out[0].section(' ', 0, 0), "no");
  EXPECT_EQ(out[1].section(' ', 0, 0), "yes");
  // Two reads of the counter, the running test, and its programs: far below one per process.
  for (const QString& line : out) EXPECT_LT(line.section(' ', 1).toInt(), 40) << line.toStdString();
}

TEST_F(ShimTest, TheSwapScriptsEdgeCases) {
  struct Case {
    const char* name;
    bool relaunch;
    std::function<void(Scene&, ShimTest&)> arrange;
    std::function<void(Scene&, ShimTest&, int rc)> check;
    QMap<QString, QString> env = {};
  };
  const std::vector<Case> cases = {
      {"a newer build is swapped in and the staging goes", false,
       [](Scene& s, ShimTest&) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
       },
       [](Scene& s, ShimTest&, int rc) {
         EXPECT_EQ(rc, 0);
         EXPECT_EQ(s.installedVersion(), "2.0");
         EXPECT_TRUE(s.sealed());
         EXPECT_FALSE(QFileInfo::exists(s.stagingFolder));
         // Nothing opened the new build: the previous copy waits until one confirms its start.
         EXPECT_EQ(s.leftovers(), (QStringList{"Tidewick.app", "Tidewick.app.old"}));
         EXPECT_EQ(s.installedVersion(s.installed + ".old"), "1.9");
         EXPECT_TRUE(s.sealed(s.installed + ".old"));
         const QStringList l = s.lines();
         EXPECT_TRUE(l.contains("pid 0 exited after 0s; swapping")) << l.join('|').toStdString();
         EXPECT_TRUE(l.contains("installed " + s.installed + " (build 3), exchanged in one step"))
             << l.join('|').toStdString();
         EXPECT_TRUE(l.contains("verified: a bundle is present at " + s.installed));
         EXPECT_EQ(l.last(), "done");
         EXPECT_FALSE(QFileInfo::exists(QFileInfo(s.apps).path() + "/pwned"));
       }},
      {"a staged build without the exchange helper: the installed copy's own exchanges", false,
       [](Scene& s, ShimTest&) {
         s.install("1.9", "200");
         auto spec = s.spec("2.0", "3");
         spec.exchangeTool.clear();
         s.stage("2.0", "3", spec);
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_EQ(s.installedVersion(), "2.0");
         EXPECT_TRUE(s.lines().contains("installed " + s.installed + " (build 3), exchanged in one step"));
       }},
      {"no exchange helper anywhere: nothing is swapped", false,
       [](Scene& s, ShimTest&) {
         auto spec = s.spec("1.9", "200");
         spec.exchangeTool.clear();
         s.install("1.9", "200", spec);
         spec.version = "2.0";
         s.stage("2.0", "3", spec);
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_TRUE(s.lines().contains(
             "this file system cannot exchange two folders in one step, and two renames could leave no bundle at " +
             s.installed + "; nothing changed"))
             << s.lines().join('|').toStdString();
         EXPECT_EQ(s.installedVersion(), "1.9");
         EXPECT_TRUE(s.sealed());
         EXPECT_TRUE(QFileInfo::exists(s.staged));
         EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"});
       }},
      {"a file system that cannot exchange: nothing is swapped", false,
       [](Scene& s, ShimTest&) {
         auto spec = s.spec("1.9", "200");
         spec.exchangeTool.clear();
         spec.extraFiles["Contents/MacOS/kx-exchange"] = "#!/bin/sh\nexit 3\n";
         s.install("1.9", "200", spec);
         // The helper as it answers on such a file system.
         QFile::setPermissions(s.installed + "/Contents/MacOS/kx-exchange",
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
         s.stage("2.0", "3");
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_TRUE(s.lines().contains(
             "this file system cannot exchange two folders in one step, and two renames could leave no bundle at " +
             s.installed + "; nothing changed"))
             << s.lines().join('|').toStdString();
         EXPECT_EQ(s.installedVersion(), "1.9");
         EXPECT_TRUE(QFileInfo::exists(s.staged));
         EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"});
       }},
      {"an older build stands down; with a relaunch the installed copy is opened once", true,
       [](Scene& s, ShimTest&) {
         s.install("2.0", "3");
         s.stage("1.9", "200");
       },
       [](Scene& s, ShimTest& t, int) {
         t.started << s.exe();
         EXPECT_EQ(s.installedVersion(), "2.0");
         EXPECT_TRUE(QFileInfo::exists(s.staged));
         const QStringList l = s.lines();
         EXPECT_TRUE(l.contains("installed v2.0 is ahead of staged v1.9. Standing down."));
         EXPECT_TRUE(l.contains("verified: a bundle is present at " + s.installed));
         EXPECT_TRUE(l.contains("relaunched OK (attempt 1)")) << l.join('|').toStdString();
         EXPECT_EQ(l.last(), "done; relaunch requested");
         EXPECT_EQ(runningFrom(s.exe()).size(), 1);
       }},
      {"equal versions: the build decides (100.2 installed, 100.1 staged)", false,
       [](Scene& s, ShimTest&) {
         s.install("1.5", "100.2");
         s.stage("1.5.0", "100.1");
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_EQ(s.installedVersion(), "1.5");
         EXPECT_TRUE(
             s.lines().contains("installed build 100.2 is already at or ahead of staged 100.1. Standing down."));
       }},
      {"versions and builds that cannot be compared: the swap goes ahead", false,
       [](Scene& s, ShimTest&) {
         s.install("1.0b", "abc");
         s.stage("1.0b", "abc");
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_TRUE(s.lines().contains("installed " + s.installed + " (build abc), exchanged in one step"));
       }},
      {"a second script for the same build stands down", false,
       [](Scene& s, ShimTest&) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         s.run(s.inputs(false));
         QFile::remove(s.log);
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_TRUE(s.lines().contains("staging is gone: another shim already installed this build. Standing down."));
         EXPECT_EQ(s.lines().last(), "done");
       }},
      {"a finished swap's .old is removed first", false,
       [](Scene& s, ShimTest&) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         QDir().mkpath(s.installed + ".old/Contents");
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_TRUE(s.lines().contains("removed a previous bundle a finished swap left at " + s.installed + ".old"));
         EXPECT_EQ(s.installedVersion(), "2.0");
         EXPECT_EQ(s.installedVersion(s.installed + ".old"), "1.9") << "the .old now is the copy this swap replaced";
       }},
      {"a cut-off swap's .old without the bundle is moved back", false,
       [](Scene& s, ShimTest&) {
         s.install("1.9", "200");
         QDir().rename(s.installed, s.installed + ".old");
         s.stage("2.0", "3");
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_EQ(s.lines().first(), "restored the previous bundle a cut-off swap left at " + s.installed + ".old");
         EXPECT_EQ(s.installedVersion(), "2.0");
       }},
      {"a swap into a new name", false,
       [](Scene& s, ShimTest&) {
         s.install("1.9", "200");
         auto spec = s.spec("2.0", "3");
         spec.name = "Tidewick Next.app";
         s.stage("2.0", "3", spec);
       },
       [](Scene& s, ShimTest&, int) {
         const QString next = s.apps + "/Tidewick Next.app";
         EXPECT_TRUE(s.lines().contains("renamed " + s.installed + " to " + next));
         EXPECT_EQ(s.installedVersion(next), "2.0");
         // The new build is on trial under its new name, and the previous one waits beside it there.
         EXPECT_EQ(s.leftovers(), (QStringList{"Tidewick Next.app", "Tidewick Next.app.old"}))
             << s.lines().join('|').toStdString();
         EXPECT_EQ(s.installedVersion(next + ".old"), "1.9");
         EXPECT_TRUE(QFileInfo::exists(trialPathFor(next)));
         EXPECT_FALSE(QFileInfo::exists(trialPathFor(s.installed)));
         // A later script finds the bundle under its new name by its identifier.
         auto spec = s.spec("2.1", "4");
         spec.name = "Tidewick Next.app";
         s.stage("2.1", "4", spec);
         ShimInputs in = s.inputs(false);
         in.bundleIdentifier = "com.quorvane.tidewick";
         s.run(in);
         EXPECT_EQ(s.installedVersion(next), "2.1");
       }},
      {"a good build swapped into a new name and opened: it runs there, and once it stayed up the previous copy goes",
       true,
       [](Scene& s, ShimTest&) {
         auto own = s.spec("1.9", "200");
         own.name = "Tidewick-2.app";
         s.install("1.9", "200", own);
         s.installed = s.apps + "/Tidewick-2.app";
         s.stage("2.0", "3");
       },
       [](Scene& s, ShimTest& t, int) {
         const QString next = s.apps + "/Tidewick.app";
         t.started << s.exe(next);
         const QStringList l = s.lines();
         EXPECT_TRUE(l.contains("renamed " + s.installed + " to " + next)) << l.join('|').toStdString();
         EXPECT_TRUE(l.contains("relaunched OK (attempt 1)")) << l.join('|').toStdString();
         EXPECT_EQ(s.installedVersion(next), "2.0");
         EXPECT_EQ(runningFrom(s.exe(next)).size(), 1);
         EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"});
         EXPECT_FALSE(QFileInfo::exists(trialPathFor(next)));
       }},
      {"a swap into a name that is taken keeps the old name", false,
       [](Scene& s, ShimTest&) {
         s.install("1.9", "200");
         QDir().mkpath(s.apps + "/Tidewick Next.app");
         auto spec = s.spec("2.0", "3");
         spec.name = "Tidewick Next.app";
         s.stage("2.0", "3", spec);
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_TRUE(s.lines().contains("a bundle already sits at " + s.apps +
                                        "/Tidewick Next.app; the update stays at " + s.installed +
                                        " under its old name"));
         EXPECT_EQ(s.installedVersion(), "2.0");
       }},
      {"a copy that runs and KXU_COPY_WAIT=0: the script leaves at once",
       true,
       [](Scene& s, ShimTest& t) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         t.startCopy(s);
       },
       [](Scene& s, ShimTest&, int rc) {
         EXPECT_EQ(rc, 0);
         EXPECT_EQ(s.lines().last(), "a copy started from " + s.installed +
                                         " while this swap waited and is still running; leaving it and the staging "
                                         "alone (it installs this build at its next check)");
         EXPECT_EQ(s.installedVersion(), "1.9");
         EXPECT_TRUE(QFileInfo::exists(s.staged));
       },
       {{"KXU_COPY_WAIT", "0"}}},
      {"KXU_COPY_WAIT that is not all digits waits the default",
       true,
       [](Scene& s, ShimTest& t) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         t.startCopy(s);
         // The copy goes once the script is seen waiting for it, however long it took to get there.
         const QString exe = s.exe(), scene = s.path();
         t.helper = std::thread([exe, scene] {
           QElapsedTimer waited;
           waited.start();
           while (!scriptPausing(scene) && waited.elapsed() < 120000)
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
           for (const QString& p : runningFrom(exe)) ::kill(p.toInt(), SIGKILL);
         });
       },
       [](Scene& s, ShimTest& t, int) {
         t.helper.join();
         EXPECT_EQ(s.installedVersion(), "2.0");
         EXPECT_TRUE(s.lines().contains("relaunched OK (attempt 1)")) << s.lines().join('|').toStdString();
       },
       {{"KXU_COPY_WAIT", "1; touch pwned"}}},
      {"a copy under another profile is a world of its own: this one's copy is still opened",
       true,
       [](Scene& s, ShimTest& t) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         t.startCopy(s, {}, {{"TIDEWICK_PROFILE_DIR", s.path() + "/other profile"}});
       },
       [](Scene& s, ShimTest&, int) {
         const QStringList l = s.lines();
         EXPECT_EQ(s.installedVersion(), "2.0") << l.join('|').toStdString();
         EXPECT_TRUE(l.contains("relaunched OK (attempt 1)")) << l.join('|').toStdString();
         EXPECT_TRUE(spinUntil([&] { return runningFrom(s.exe()).size() == 1; }))
             << "this profile's copy runs the new build";
       },
       {{"KXU_COPY_WAIT", "0"}}},
      {"the application quit as the install started, not by it: installed, not reopened", true,
       [](Scene& s, ShimTest&) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         QFile note(s.inputs(true).noReopen);
         ASSERT_TRUE(note.open(QIODevice::WriteOnly));
       },
       [](Scene& s, ShimTest&, int) {
         const QStringList l = s.lines();
         EXPECT_EQ(s.installedVersion(), "2.0");
         EXPECT_TRUE(l.contains("the application was quit as the install started; not opening it"))
             << l.join('|').toStdString();
         EXPECT_EQ(l.last(), "done");
         EXPECT_TRUE(runningFrom(s.exe()).isEmpty());
         EXPECT_FALSE(QFileInfo::exists(s.inputs(true).noReopen));
       }},
      {"a run with --permission-check is not a copy",
       true,
       [](Scene& s, ShimTest& t) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         t.startCopy(s, {"--permission-check"});
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_EQ(s.installedVersion(), "2.0");
         EXPECT_TRUE(s.lines().contains("relaunched OK (attempt 1)"));
       },
       {{"KXU_COPY_WAIT", "0"}}},
      {"a run with other arguments is a copy",
       true,
       [](Scene& s, ShimTest& t) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         t.startCopy(s, {"--permission-checker"});
       },
       [](Scene& s, ShimTest&, int) { EXPECT_EQ(s.installedVersion(), "1.9"); },
       {{"KXU_COPY_WAIT", "0"}}},
      {"staging without Info is incomplete", false,
       [](Scene& s, ShimTest&) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         QFile::remove(s.staged + "/Contents/Info");
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_TRUE(
             s.lines().contains("staging has no Contents/Info, so it is incomplete; standing down (the app's next "
                                "check downloads it again)"));
         EXPECT_EQ(s.installedVersion(), "1.9");
       }},
      {"Info without its executable key", false,
       [](Scene& s, ShimTest&) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         QFile f(s.staged + "/Contents/Info");
         f.open(QIODevice::WriteOnly | QIODevice::Truncate);
         f.write("CFBundleShortVersionString=2.0\nCFBundleVersion=3\n");
       },
       [](Scene& s, ShimTest&, int) {
         EXPECT_TRUE(s.lines().contains(
             "the copied bundle has no main executable; nothing changed, the installed bundle was never touched"));
         EXPECT_EQ(s.installedVersion(), "1.9");
         EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"});
       }},
      {"no installed bundle", false, [](Scene& s, ShimTest&) { s.stage("2.0", "3"); },
       [](Scene& s, ShimTest&, int) {
         EXPECT_TRUE(s.lines().contains("no installed bundle at " + s.installed + " or " + s.installed +
                                        "; standing down, staging left"));
         EXPECT_TRUE(
             s.lines().contains("VERIFIED MISSING: no bundle at " + s.installed + ". Reinstall from the feed."));
       }},
      {"the staging held apart, as a start's sweep holds it while it looks: the swap does not go on", false,
       [](Scene& s, ShimTest& t) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         const QString hold = s.stagingFolder + "/" + QLatin1String(kStagingHold);
         const int fd = ::open(QFile::encodeName(hold).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_EQ(::flock(fd, LOCK_EX), 0);
         t.heldFd = fd;
       },
       [](Scene& s, ShimTest& t, int rc) {
         ::close(std::exchange(t.heldFd, -1));
         EXPECT_EQ(rc, 0);
         EXPECT_EQ(s.lines().last(),
                   "cannot hold the staging " + s.stagingFolder + "; standing down, staging left for the next attempt")
             << s.lines().join('|').toStdString();
         EXPECT_EQ(s.installedVersion(), "1.9");
         EXPECT_TRUE(QFileInfo::exists(s.staged));
       }},
      {"the lock held by another swap", false,
       [](Scene& s, ShimTest& t) {
         s.install("1.9", "200");
         s.stage("2.0", "3");
         const ShimInputs in = s.inputs(false);
         QDir().mkpath(in.lockFolder);
         const int fd = ::open(QFile::encodeName(in.lockFile).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ::flock(fd, LOCK_EX);
         t.heldFd = fd;
       },
       [](Scene& s, ShimTest& t, int) {
         ::close(std::exchange(t.heldFd, -1));
         EXPECT_EQ(s.lines().last(),
                   "another swap held the lock for 2 seconds; standing down, staging left for the next attempt");
         EXPECT_EQ(s.installedVersion(), "1.9");
       }},
  };
  for (const Case& c : cases) {
    Scene s;
    c.arrange(s, *this);
    const int rc = s.run(s.inputs(c.relaunch), Scene::fast(), c.env);
    c.check(s, *this, rc);
    for (const QString& e : started) killAll(e);
    killAll(s.exe());
    started.clear();
  }
}

// The wall clock stepped back a day while the script waits for a new build that hangs before it
// confirms its start: the wait still ends on time, and the build is rolled back. The script
// runs in a mount namespace of its own, where date answers a day behind once that wait is on.
TEST_F(ShimTest, AWaitEndsOnTimeWhenTheClockIsSteppedBack) {
  Scene s;
  s.install("1.9", "200");
  auto spec = s.spec("2.0", "3");
  spec.extraInfo["TestHang"] = "1";
  s.stage("2.0", "3", spec);
  const QString realDate = s.path() + "/real-date", fakeDate = s.path() + "/date", stepped = s.path() + "/stepped";
  ASSERT_TRUE(QFile::copy("/usr/bin/date", realDate));
  QFile fake(fakeDate);
  ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
  // Once the new copy hangs, the first reading in seconds is right and every later one a day
  // behind: whichever reading began the wait for its confirmation, the clock steps back during it.
  fake.write(QStringLiteral("#!/bin/sh\n"
                            "if [ \"$1\" != +%s ]; then exec %1 \"$@\"; fi\n"
                            "now=$(%1 +%s)\n"
                            "if grep -q hanging %2 2>/dev/null; then\n"
                            "  if [ -e %3 ]; then now=$((now - 86400)); else : > %3; fi\n"
                            "fi\n"
                            "echo $now\n")
                 .arg(shellQuote(realDate), shellQuote(s.out), shellQuote(stepped))
                 .toUtf8());
  fake.close();
  ASSERT_TRUE(QFile::setPermissions(fakeDate, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  ShimTimes t = Scene::fast();
  t.confirmSeconds = 3;
  // The hung copy is deaf to TERM: it is killed at once.
  t.stopPasses = 1;
  const QStringList wrap = {
      "unshare", "-rm", "/bin/sh", "-c", "/usr/bin/mount --bind \"$0\" /usr/bin/date && exec /bin/sh -c \"$1\"",
      fakeDate};
  const int rc = s.run(s.inputs(true), t, {}, wrap, kPatienceMs);
  started << s.exe();
  const QStringList l = s.lines();
  EXPECT_EQ(rc, 0) << "the script did not end in " << kPatienceMs / 1000 << " s:\n" << l.join('\n').toStdString();
  EXPECT_TRUE(l.contains("the relaunched copy has not confirmed its start after 3 seconds (attempt 1)"))
      << l.join('\n').toStdString();
  EXPECT_TRUE(l.contains("rolled back: the previous bundle is at " + s.installed + " again"))
      << l.join('\n').toStdString();
  EXPECT_EQ(s.installedVersion(), "1.9");
}

TEST_F(ShimTest, TheApplicationIsWaitedForByPidAndStartTime) {
  Scene s;
  s.install("1.9", "200");
  s.stage("2.0", "3");
  QProcess sleeper;
  sleeper.start("/usr/bin/sleep", {"infinity"});
  ASSERT_TRUE(sleeper.waitForStarted(kPatienceMs));
  ShimInputs in = s.inputs(false);
  in.pid = sleeper.processId();
  QFile stat(QStringLiteral("/proc/%1/stat").arg(in.pid));
  stat.open(QIODevice::ReadOnly);
  const QByteArray fields = stat.readAll();
  in.pidStart = fields.mid(fields.lastIndexOf(')') + 2).split(' ').value(19).toULongLong();
  ShimTimes t = Scene::fast();
  t.pidWaitPasses = 10;
  s.run(in, t);
  EXPECT_EQ(
      s.lines().last(),
      QStringLiteral("pid %1 still alive after 3s; swap abandoned, staging left for the next attempt").arg(in.pid));
  EXPECT_EQ(s.installedVersion(), "1.9");
  // The same pid with another start time is a different process: it was reused.
  QFile::remove(s.log);
  in.pidStart += 1;
  s.run(in, t);
  EXPECT_EQ(s.installedVersion(), "2.0");
  sleeper.kill();
  sleeper.waitForFinished();
}

TEST_F(ShimTest, ALeftoverThatWillNotGoStopsTheSwap) {
  // Immutable folders need a file system that keeps the flag: the build folder, not a tmpfs.
  Scene s(kHostile, QDir::currentPath());
  s.install("1.9", "200");
  s.stage("2.0", "3");
  const QString leftover = s.apps + "/.Tidewick.app.incoming";
  QDir().mkpath(leftover);
  ASSERT_TRUE(setImmutable(leftover, true))
      << "cannot mark a folder immutable under " << QDir::currentPath().toStdString();
  s.run(s.inputs(false));
  setImmutable(leftover, false);
  const QStringList l = s.lines();
  EXPECT_TRUE(l.contains("cannot clear " + leftover + "; the swap stops, staging left for the next attempt"));
  EXPECT_TRUE(l.contains("a leftover from an earlier swap could not be cleared. Standing down."));
  EXPECT_EQ(l.last(), "done");
  EXPECT_EQ(s.installedVersion(), "1.9");
  EXPECT_TRUE(QFileInfo::exists(s.staged));
}

TEST_F(ShimTest, ALockNameStaysShortForADeepInstalledPath) {
  const QString deep = home + "/Applications/" + QString(120, u'd') + "/" + QString(120, u'e') + "/Tidewick.app";
  const QString lock = lockPathFor(deep);
  EXPECT_LE(QFileInfo(lock).fileName().size(), 80);
  EXPECT_NE(lockPathFor(deep + "x"), lock);
  Scene s(QString(120, u'd') + "/" + QString(120, u'e'));
  s.install("1.9", "200");
  s.stage("2.0", "3");
  s.run(s.inputs(false));
  EXPECT_EQ(s.installedVersion(), "2.0");
}

TEST_F(ShimTest, ANewBuildThatStartsRunsAndTheOldCopyGoes) {
  Scene s;
  s.install("1.9", "200");
  s.stage("2.0", "3");
  s.run(s.inputs(true));
  started << s.exe();
  const QStringList l = s.lines();
  EXPECT_TRUE(l.contains("relaunched OK (attempt 1)")) << l.join('|').toStdString();
  EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"});
  EXPECT_TRUE(spinUntil([&] { return QFile(s.out).size() > 0; }));
  QFile out(s.out);
  out.open(QIODevice::ReadOnly);
  EXPECT_TRUE(out.readAll().contains("started 2.0 (3)")) << "the relaunched copy is the new build";
}

TEST_F(ShimTest, ANewBuildThatExitsAtOnceIsRolledBack) {
  Scene s;
  s.install("1.9", "200");
  // A program that answers --version, and otherwise ends the moment it starts: gone long before
  // the script looks again.
  const QString program = s.path() + "/ends-at-once";
  QFile f(program);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexit 1\n");
  f.close();
  auto spec = s.spec("2.0", "3");
  spec.executable = program;
  s.stage("2.0", "3", spec);
  ShimTimes t = Scene::fast();
  t.openWaitSeconds = 2;
  t.acceptedOpens = 2;
  s.run(s.inputs(true), t);
  started << s.exe();
  const QStringList l = s.lines();
  EXPECT_TRUE(l.contains("relaunch FAILED: " + s.installed + " is not running after 2 attempts"))
      << l.join('|').toStdString();
  EXPECT_TRUE(l.contains("rolled back: the previous bundle is at " + s.installed + " again"));
  EXPECT_TRUE(l.contains("opened the previous bundle"));
  EXPECT_EQ(s.installedVersion(), "1.9");
  EXPECT_TRUE(s.sealed());
  EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"});
  EXPECT_TRUE(spinUntil([&] { return runningFrom(s.exe()).size() == 1; }));
}

// A bad build never leaves the person without a working copy: opened by the script after the
// swap, or installed at quit and then started twice as a person would (the second start finds
// the first ended, or hung past the time a start takes), each ends with the previous build
// installed and running alone, confirmed, and no copy of the bad build left, also not one hung
// holding the single-copy lock. A copy installed under a name of its own ("Tidewick-2.app") is
// updated into the build's name: its trial and the previous build go along, and the previous build
// comes back under that name (its first start points the desktop entries there).
TEST_F(ShimTest, ABadBuildEndsWithThePreviousBuildRunning) {
  enum class World { exitsAtOnce, crashesAfterConfirming, hangsHoldingTheLock, missingProgram, diesAtTheDisplay };
  struct Row {
    World world;
    const char* name;
    bool renamed = false;
  };
  const std::vector<Row> worlds = {
      {World::exitsAtOnce, "exits at once"},
      {World::crashesAfterConfirming, "crashes after confirming"},
      {World::hangsHoldingTheLock, "hangs holding the lock"},
      {World::missingProgram, "missing program"},
      {World::diesAtTheDisplay, "dies at the display"},
      {World::diesAtTheDisplay, "installed as Tidewick-2.app, dies at the display", true},
      {World::crashesAfterConfirming, "installed as Tidewick-2.app, crashes after confirming", true}};
  for (const bool relaunch : {true, false}) {
    for (const auto& [world, name, renamed] : worlds) {
      const std::string where = std::string(relaunch ? "relaunch, " : "install at quit, ") + name;
      Scene s;
      if (renamed) {
        auto own = s.spec("1.9", "200");
        own.name = "Tidewick-2.app";
        s.install("1.9", "200", own);
        s.installed = s.apps + "/Tidewick-2.app";
      } else {
        s.install("1.9", "200");
      }
      auto spec = s.spec("2.0", "3");
      if (world == World::exitsAtOnce) spec.extraInfo["TestExitAtOnce"] = "1";
      if (world == World::crashesAfterConfirming) spec.extraInfo["TestCrashAfterConfirm"] = "1";
      if (world == World::hangsHoldingTheLock) spec.extraInfo["TestHang"] = "1";
      if (world == World::diesAtTheDisplay) spec.extraInfo["TestCrashAtDisplay"] = "1";
      s.stage("2.0", "3", spec);
      if (world == World::missingProgram) QFile::remove(s.exe(s.staged));
      // A start that hangs is given up by the next one once it is this old.
      const QMap<QString, QString> env = {{"KXU_TEST_INSTANCE", "kxupdate-test " + s.path()},
                                          {"KXU_TEST_CONFIRM_SECONDS", "5"}};
      ShimTimes t = Scene::fast();
      // A build with its program missing is never swapped in, so no open waits for a copy that
      // never comes; the previous build has the usual time to appear on a loaded machine (5
      // seconds was too short there for the copy the rollback opens, and both attempts failed).
      t.acceptedOpens = 2;
      // A copy that hangs never confirms and is deaf to TERM: its wait and the wait for its end
      // run out, so they are short; elsewhere the copy ends or confirms first.
      t.confirmSeconds = world == World::hangsHoldingTheLock ? 8 : 20;
      if (world == World::hangsHoldingTheLock) t.stopPasses = 1;
      engine().config.settleSeconds = 120;
      s.run(s.inputs(relaunch), t, env);
      started << s.exe();
      // From here on the bundle is at the build's own name, where a person finds it.
      if (renamed) s.installed = s.apps + "/Tidewick.app";
      started << s.exe();
      if (!relaunch) {
        // The person starts Tidewick, sees nothing come of it, and starts it again.
        auto personStarts = [&] {
          QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
          e.insert("KXU_TEST_OUT", s.out);
          e.insert("KXU_TEST_SETTLE_SECONDS", QString::number(engine().config.settleSeconds));
          for (auto it = env.begin(); it != env.end(); ++it) e.insert(it.key(), it.value());
          QProcess p;
          p.setProcessEnvironment(e);
          p.setProgram(s.exe());
          return p.startDetached();
        };
        ASSERT_TRUE(personStarts()) << where;
        if (world == World::diesAtTheDisplay) {
          // It ends before it says anything.
          ASSERT_TRUE(spinUntil([&] { return runningUnder(s.path()).isEmpty(); })) << where;
          ASSERT_TRUE(personStarts()) << where;
        } else if (world != World::missingProgram) {
          ASSERT_TRUE(spinUntil([&] {
            const QString out = s.outText();
            return out.contains("started 2.0") && (out.contains("hanging") || runningFrom(s.exe()).isEmpty());
          })) << where
              << "\n"
              << s.outText().toStdString();
          ASSERT_TRUE(personStarts()) << where;
        }
      }
      // A copy that counted its start and died is no copy that never came: the log says which.
      if (relaunch && (world == World::diesAtTheDisplay || world == World::exitsAtOnce)) {
        EXPECT_TRUE(s.lines().contains("the relaunched copy exited before it confirmed its start (attempt 1)"))
            << where << "\n"
            << s.logText().toStdString();
        EXPECT_FALSE(s.logText().contains("open returned 0 but no process")) << where << "\n"
                                                                             << s.logText().toStdString();
      }
      if (relaunch && world == World::hangsHoldingTheLock) {
        EXPECT_TRUE(s.lines().contains("relaunch FAILED: " + s.installed + " is not running after 1 attempt"))
            << s.logText().toStdString();
      }
      // The copy that comes up is the previous build, and its updater confirms the start.
      EXPECT_TRUE(spinUntil([&] {
        return s.outText().contains(QRegularExpression("started 1.9 \\(200\\)[^\n]*\nready\n"));
      })) << where
          << "\n"
          << s.outText().toStdString() << "\n"
          << s.logText().toStdString() << "\n"
          << logText().toStdString();
      auto underScene = [&] { return runningUnder(s.path()); };
      EXPECT_TRUE(spinUntil([&] { return runningFrom(s.exe()).size() == 1 && underScene().size() == 1; }))
          << where << ": running " << underScene().join(' ').toStdString();
      EXPECT_EQ(s.installedVersion(), "1.9") << where;
      EXPECT_TRUE(s.sealed()) << where;
      EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"}) << where;
      killUnder(s.path());
    }
  }
}

// A build installed at quit that cannot start before main (a library the loader cannot find, a
// crash or a hang in its set-up) never gets as far as the code that would put the previous build
// back: it is not swapped in, and the next start, as the login entry makes it, runs the previous
// build.
TEST_F(ShimTest, ABuildThatCannotStartBeforeMainIsNeverSwappedIn) {
  enum class World { missingLibrary, crashBeforeMain, hangBeforeMain };
  const std::vector<std::tuple<World, const char*, QString>> worlds = {
      {World::missingLibrary, "missing library", "it exited with 127 as it started"},
      {World::crashBeforeMain, "crash before main", "it ended by signal 11 as it started"},
      {World::hangBeforeMain, "hang before main", "it did not answer --version within 5 seconds"}};
  for (const auto& [world, name, why] : worlds) {
    Scene s;
    s.install("1.9", "200");
    auto spec = s.spec("2.0", "3");
    if (world == World::missingLibrary) spec.executable = QStringLiteral(KX_NEEDSLIB);
    if (world == World::crashBeforeMain) spec.extraFiles["Contents/Resources/crash-before-main"] = "";
    if (world == World::hangBeforeMain) spec.extraFiles["Contents/Resources/hang-before-main"] = "";
    s.stage("2.0", "3", spec);
    ShimTimes t = Scene::fast();
    t.probeSeconds = 5;
    s.run(s.inputs(false), t);
    const QStringList l = s.lines();
    EXPECT_TRUE(l.contains("the new build does not start: " + why +
                           "; nothing changed, the installed bundle was never touched"))
        << name << "\n"
        << l.join('\n').toStdString();
    EXPECT_EQ(l.last(), "done") << name;
    EXPECT_EQ(s.installedVersion(), "1.9") << name;
    EXPECT_TRUE(s.sealed()) << name;
    EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"}) << name;
    EXPECT_TRUE(runningUnder(s.path()).isEmpty())
        << name << ": still running " << runningUnder(s.path()).join(' ').toStdString();
    startCopy(s, {}, {{"TIDEWICK_LOGIN_LAUNCH", "1"}, {"KXU_TEST_INSTANCE", "kxupdate-test " + s.path()}});
    EXPECT_TRUE(spinUntil([&] {
      return s.outText().contains(QRegularExpression("started 1.9 \\(200\\)[^\n]*\nready\n"));
    })) << name
        << "\n"
        << s.outText().toStdString();
    killUnder(s.path());
    started.clear();
  }
}

// A good build installed at quit is still on trial in its first minute: starting Tidewick
// again then hands over to the copy that came up, as any second start does, and the build stays.
TEST_F(ShimTest, ASecondStartWhileAGoodBuildIsOnTrialHandsOverToIt) {
  Scene s;
  s.install("1.9", "200");
  s.stage("2.0", "3");
  s.run(s.inputs(false));
  QMap<QString, QString> env = {{"KXU_TEST_INSTANCE", "kxupdate-test " + s.path()},
                                {"KXU_TEST_SETTLE_SECONDS", "3600"}};
  startCopy(s, {}, env);
  ASSERT_TRUE(spinUntil([&] { return s.outText().contains(QRegularExpression("started 2.0 \\(3\\)[^\n]*\nready\n")); }))
      << s.outText().toStdString();
  startCopy(s, {}, env);
  EXPECT_TRUE(spinUntil([&] { return s.outText().contains("handed over"); }))
      << s.outText().toStdString() << logText().toStdString();
  EXPECT_TRUE(spinUntil([&] { return runningFrom(s.exe()).size() == 1; }));
  EXPECT_EQ(s.installedVersion(), "2.0");
  EXPECT_EQ(s.leftovers(), (QStringList{"Tidewick.app", "Tidewick.app.old"}))
      << "the previous copy waits until the build has stayed up";
  EXPECT_FALSE(s.outText().contains("started 1.9")) << s.outText().toStdString();
}

// Two starts of a good build installed at quit, as a login and a click (or a double click) make
// them: the second comes while the first is still coming up (held just after it counted its
// start, as a loaded machine may hold it), once the first has come up, or after the first quit
// normally. Each pair ends with the new build in place and exactly one copy of it running.
TEST_F(ShimTest, TwoStartsOfAGoodBuildEndWithItAndOneCopy) {
  enum class First { slowAndUnconfirmed, confirmed, ended };
  const std::vector<std::pair<First, const char*>> firsts = {
      {First::slowAndUnconfirmed, "the first slow and unconfirmed"},
      {First::confirmed, "the first confirmed"},
      {First::ended, "the first ended"}};
  for (const auto& [first, name] : firsts) {
    Scene s;
    s.install("1.9", "200");
    s.stage("2.0", "3");
    s.run(s.inputs(false));
    ASSERT_EQ(s.installedVersion(), "2.0") << name;
    const QMap<QString, QString> env = {{"KXU_TEST_INSTANCE", "kxupdate-test " + s.path()},
                                        {"KXU_TEST_SETTLE_SECONDS", "3600"},
                                        {"KXU_TEST_CONFIRM_SECONDS", "600"}};
    QMap<QString, QString> firstEnv = env;
    if (first == First::slowAndUnconfirmed) firstEnv.insert("KXU_TEST_STOP_AFTER_RECORD", "1");
    startCopy(s, {}, firstEnv);
    const QStringList pids = runningFrom(s.exe());
    ASSERT_EQ(pids.size(), 1) << name;
    const pid_t a = pid_t(pids.first().toInt());
    if (first == First::slowAndUnconfirmed) {
      ASSERT_TRUE(spinUntil([&] {
        const QByteArray stat = procFile(pids.first(), "stat");
        return stat.mid(stat.lastIndexOf(')') + 2).startsWith('T');
      })) << name
          << ": " << procFile(pids.first(), "stat").toStdString() << "\n"
          << s.outText().toStdString() << logText().toStdString();
    } else {
      ASSERT_TRUE(spinUntil([&] {
        return s.outText().contains(QRegularExpression("started 2.0 \\(3\\)[^\n]*\nready\n"));
      })) << name
          << "\n"
          << s.outText().toStdString();
    }
    if (first == First::ended) {
      ::kill(a, SIGTERM);
      ASSERT_TRUE(spinUntil([&] { return runningFrom(s.exe()).isEmpty(); })) << name;
      ASSERT_TRUE(s.outText().contains("exit 0")) << name << "\n" << s.outText().toStdString();
    }
    startCopy(s, {}, env);
    if (first == First::slowAndUnconfirmed) {
      // The second start sees the first still coming up; then the first goes on.
      EXPECT_TRUE(spinUntil([&] { return logText().contains("is still coming up; this start waits for it"); }))
          << name << "\n"
          << logText().toStdString();
      ::kill(a, SIGCONT);
    }
    if (first != First::ended) {
      EXPECT_TRUE(spinUntil([&] { return s.outText().contains("handed over"); }))
          << name << "\n"
          << s.outText().toStdString() << logText().toStdString();
    } else {
      EXPECT_TRUE(spinUntil([&] {
        return s.outText().count(QRegularExpression("started 2.0 \\(3\\)[^\n]*\nready\n")) == 2;
      })) << name
          << "\n"
          << s.outText().toStdString();
    }
    EXPECT_TRUE(spinUntil([&] { return runningFrom(s.exe()).size() == 1; }))
        << name << ": running " << runningFrom(s.exe()).join(' ').toStdString();
    EXPECT_EQ(runningFrom(s.exe()).size(), 1) << name;
    EXPECT_EQ(s.installedVersion(), "2.0") << name << "\n" << logText().toStdString();
    EXPECT_FALSE(s.outText().contains("started 1.9")) << name << "\n" << s.outText().toStdString();
    killUnder(s.path());
  }
}

namespace {
// A person who starts the bundle at the scene's installed path, as the menu does, and whether the
// previous build (1.9) is up.
struct Person {
  QMap<QString, QString> env() const {
    return {{"KXU_TEST_OUT", s.out},
            {"KXU_TEST_INSTANCE", "kxupdate-test " + s.path()},
            {"KXU_TEST_SETTLE_SECONDS", "120"}};
  }
  bool start() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    const auto vars = env();
    for (auto it = vars.begin(); it != vars.end(); ++it) e.insert(it.key(), it.value());
    QProcess p;
    p.setProcessEnvironment(e);
    p.setProgram(s.exe());
    return p.startDetached();
  }
  bool previousUp() const {
    static const QRegularExpression up(R"(started 1\.9 \(200\) pid (\d+)[^\n]*\nready\n)");
    for (auto it = up.globalMatch(s.outText()); it.hasNext();)
      if (aliveProcess(pid_t(it.next().captured(1).toInt()))) return true;
    return false;
  }
  // Starts until the previous build is up, three times at most; how many it took.
  int startUntilPreviousUp() const {
    int starts = 0;
    while (!previousUp() && starts < 3) {
      if (!start()) return -1;
      ++starts;
      spinUntil([&] { return previousUp() || runningUnder(s.path()).isEmpty(); });
    }
    return starts;
  }
  const Scene& s;
};

// A build that passes --version and dies at every start as it opens the display, installed at quit
// over 1.9; the person's starts of it, and whether the previous build is up.
struct DiesAtTheDisplay : Person {
  explicit DiesAtTheDisplay(Scene& scene, const char* flag = "TestCrashAtDisplay") : Person{scene} {
    scene.install("1.9", "200");
    auto spec = scene.spec("2.0", "3");
    spec.extraInfo[flag] = "1";
    scene.stage("2.0", "3", spec);
    scene.run(scene.inputs(false));
  }
};

QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

// The record of a build on trial, cut short or damaged where a disk that lost its last writes
// leaves it: each line cut, empty, and with an identity that is not one. Read as an older record
// (the previous build waits at .old), it still rolls the failing build back at the second start,
// as a whole record does, and the log says so.
TEST_F(ShimTest, ATrialRecordCutShortOrDamagedStillRollsBackAtTheSecondStart) {
  struct Case {
    const char* name;
    std::function<QByteArray(const QList<QByteArray>& lines)> damage;
  };
  // The lines of the whole record: the path, "trial <id> v2.0 (3)", "previous <id> v1.9 (200)".
  const std::vector<Case> cases = {
      {"whole", [](const QList<QByteArray>& l) { return l[0] + '\n' + l[1] + '\n' + l[2] + '\n'; }},
      {"empty", [](const QList<QByteArray>&) { return QByteArray(); }},
      {"cut in the path", [](const QList<QByteArray>& l) { return l[0].left(l[0].size() / 2); }},
      {"cut after the path", [](const QList<QByteArray>& l) { return l[0] + '\n'; }},
      {"cut in the trial identity", [](const QList<QByteArray>& l) { return l[0] + '\n' + l[1].left(30); }},
      {"cut after the trial line", [](const QList<QByteArray>& l) { return l[0] + '\n' + l[1] + '\n'; }},
      {"cut in the previous identity",
       [](const QList<QByteArray>& l) { return l[0] + '\n' + l[1] + '\n' + l[2].left(40); }},
      {"cut right after the previous identity",
       [](const QList<QByteArray>& l) { return l[0] + '\n' + l[1] + '\n' + l[2].left(9 + 64); }},
      {"a trial identity in capitals",
       [](const QList<QByteArray>& l) { return l[0] + '\n' + l[1].toUpper() + '\n' + l[2] + '\n'; }},
      {"a previous identity with a letter that is no hex digit",
       [](const QList<QByteArray>& l) {
         QByteArray p = l[2];
         p[9] = 'g';
         return l[0] + '\n' + l[1] + '\n' + p + '\n';
       }},
  };
  for (const Case& c : cases) {
    Scene s;
    const DiesAtTheDisplay world(s);
    ASSERT_EQ(s.installedVersion(), "2.0") << c.name << "\n" << s.logText().toStdString();
    const QString record = trialPathFor(s.installed);
    const QList<QByteArray> lines = fileBytes(record).split('\n');
    ASSERT_GE(lines.size(), 3) << c.name;
    ASSERT_TRUE(lines[1].startsWith("trial ") && lines[2].startsWith("previous ")) << c.name;
    {
      QFile f(record);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << c.name;
      f.write(c.damage(lines));
    }
    QFile::remove(logPath());
    const int starts = world.startUntilPreviousUp();
    const std::string row = std::string(c.name) + " (" + std::to_string(starts) + " start(s))";
    EXPECT_TRUE(world.previousUp()) << row << "\nout:\n"
                                    << s.outText().toStdString() << "app log:\n"
                                    << logText().toStdString();
    EXPECT_EQ(starts, 2) << row << "\n" << logText().toStdString();
    EXPECT_TRUE(spinUntil([&] { return runningUnder(s.path()).size() == 1; }))
        << row << ": running " << runningUnder(s.path()).join(' ').toStdString();
    EXPECT_EQ(s.installedVersion(), "1.9") << row;
    EXPECT_TRUE(s.sealed()) << row;
    EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"}) << row;
    EXPECT_FALSE(QFileInfo::exists(record)) << row;
    EXPECT_FALSE(QFileInfo::exists(retiredTrialPathFor(s.installed))) << row;
    EXPECT_TRUE(logText().contains("the build at " + s.installed +
                                   " did not stay up after its last start; the previous bundle is back at"))
        << row << "\n"
        << logText().toStdString();
    killUnder(s.path());
  }
}

// A rollback cut off once it retired the record, and a copy of the failed build started meanwhile
// (a double click as the start that rolls back holds the lock): the start that finishes the
// rollback ends that copy, which would otherwise run on from a folder being deleted, holding the
// single-copy lock the previous build needs.
TEST_F(ShimTest, FinishingACutOffRollbackEndsTheCopiesOfTheFailedBuild) {
  Scene s;
  const DiesAtTheDisplay world(s, "TestHang");
  ASSERT_EQ(s.installedVersion(), "2.0") << s.logText().toStdString();
  ASSERT_TRUE(QFile::rename(trialPathFor(s.installed), retiredTrialPathFor(s.installed)));
  // The lock as the start that rolls back holds it: the copy started now finds it taken.
  const QString lock = lockPathFor(s.installed);
  const int fd = ::open(QFile::encodeName(lock).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ASSERT_TRUE(world.start());
  started << s.exe();
  const bool hung = spinUntil([&] { return s.outText().contains("hanging"); });
  ::close(fd);
  ASSERT_TRUE(hung) << s.outText().toStdString() << logText().toStdString();
  const int starts = world.startUntilPreviousUp();
  EXPECT_TRUE(world.previousUp()) << starts << " start(s)\nout:\n"
                                  << s.outText().toStdString() << "app log:\n"
                                  << logText().toStdString();
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(spinUntil([&] { return runningUnder(s.path()).size() == 1; }))
      << "running " << runningUnder(s.path()).join(' ').toStdString();
  EXPECT_EQ(s.installedVersion(), "1.9");
  EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"});
  EXPECT_TRUE(logText().contains("ending the copy of " + s.exe())) << logText().toStdString();
  killUnder(s.path());
}

// Two accounts share the install folder. While one account's update is on trial (its record is
// that account's), the other's start of the new build says why no rollback comes from it, and
// whom to ask; once the first account starts it, the failing build is rolled back.
TEST_F(ShimTest, AStartByAnotherAccountDuringItsTrialSaysWhy) {
  ASSERT_EQ(::geteuid(), 0u) << "the case needs to hand the bundle to another account";
  Scene s;
  const DiesAtTheDisplay world(s);
  ASSERT_EQ(s.installedVersion(), "2.0") << s.logText().toStdString();
  // The update and its record are of the account "nobody": this account has none.
  const QString record = trialPathFor(s.installed), kept = s.path() + "/nobody's record";
  ASSERT_TRUE(QFile::rename(record, kept));
  auto owner = [&](uid_t uid) {
    QProcess chown;
    chown.start("/usr/bin/chown", {"-R", QString::number(uid), s.installed, s.installed + ".old"});
    return chown.waitForFinished(kPatienceMs) && chown.exitCode() == 0;
  };
  ASSERT_TRUE(owner(65534));
  QFile::remove(logPath());
  ASSERT_TRUE(world.start());
  started << s.exe();
  ASSERT_TRUE(spinUntil([&] { return runningUnder(s.path()).isEmpty(); }));
  const QString said = logText();
  EXPECT_TRUE(said.contains("Tidewick at " + s.installed + " was updated by the account nobody")) << said.toStdString();
  EXPECT_TRUE(said.contains("ask nobody to start it once")) << said.toStdString();
  EXPECT_EQ(s.installedVersion(), "2.0") << "this account cannot put the previous build back";
  // That account starts it.
  ASSERT_TRUE(owner(0));
  ASSERT_TRUE(QFile::rename(kept, record));
  EXPECT_EQ(world.startUntilPreviousUp(), 2) << s.outText().toStdString() << logText().toStdString();
  EXPECT_TRUE(world.previousUp());
  EXPECT_EQ(s.installedVersion(), "1.9");
  EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"});
  killUnder(s.path());
}

// A start with no update behind it keeps no trial record: a crash of that build later is no
// reason to look for a previous one.
TEST_F(ShimTest, AnOrdinaryStartKeepsNoTrialRecord) {
  Scene s;
  s.install("1.9", "200");
  // The folder of the swap's records is there once any update has run.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(trialPathFor(s.installed)).path()));
  QMap<QString, QString> env = {{"KXU_TEST_INSTANCE", "kxupdate-test " + s.path()},
                                {"KXU_TEST_SETTLE_SECONDS", "3600"}};
  startCopy(s, {}, env);
  ASSERT_TRUE(spinUntil([&] {
    return s.outText().contains(QRegularExpression("started 1.9 \\(200\\)[^\n]*\nready\n"));
  })) << s.outText().toStdString();
  EXPECT_FALSE(QFileInfo::exists(trialPathFor(s.installed))) << logText().toStdString();
}

// For each line a full run logs, a fresh run is killed right after writing it (its log is a
// pipe the test reads line by line, so the script stops at its next line): the installed path
// then holds a sealed bundle, and the next script finishes. With and without a relaunch, whose
// previous bundle waits at .old until the new copy runs.
TEST_F(ShimTest, ARunKilledAfterAnyLineLeavesASealedBundleAndTheNextRunFinishes) {
  for (const bool relaunch : {false, true}) {
    int total = 0;
    {
      Scene s;
      s.install("1.9", "200");
      s.stage("2.0", "3");
      s.run(s.inputs(relaunch));
      killAll(s.exe());
      total = int(s.lines().size());
      ASSERT_GT(total, 4) << s.logText().toStdString();
    }
    for (int n = 1; n < total; ++n) {
      Scene s;
      s.install("1.9", "200");
      s.stage("2.0", "3");
      ShimInputs in = s.inputs(relaunch);
      const QString fifo = s.path() + "/log.fifo";
      ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
      in.logPath = fifo;
      QProcess p;
      p.start("/bin/sh", {"-c", swapScript(in, Scene::fast())});
      ASSERT_TRUE(p.waitForStarted(kPatienceMs));
      QString last;
      for (int i = 0; i < n; ++i) {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY);
        QByteArray line;
        char buf[512];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0) line.append(buf, r);
        ::close(fd);
        last = QString::fromUtf8(line).section(" shim: ", 1).trimmed();
      }
      killScriptAlone(pid_t(p.processId()), fifo, s.exe());
      p.waitForFinished();
      killAll(s.exe());
      const std::string where = (relaunch ? "relaunch, killed after: " : "killed after: ") + last.toStdString();
      EXPECT_TRUE(s.sealed()) << where;
      const QString version = s.installedVersion();
      EXPECT_TRUE(version == "1.9" || version == "2.0") << where;

      QFile::remove(fifo);
      s.run(s.inputs(false));
      EXPECT_EQ(s.lines().last(), "done") << where;
      EXPECT_TRUE(s.sealed()) << where;
      EXPECT_EQ(s.installedVersion(), "2.0") << where << "\n" << s.logText().toStdString();
      // The next start of the new build, once it has stayed up, or its next check then, clears
      // the previous copy.
      const QStringList left = s.leftovers();
      EXPECT_TRUE(left == QStringList{"Tidewick.app"} || left == (QStringList{"Tidewick.app", "Tidewick.app.old"}))
          << where << left.join(", ").toStdString();
      removeSwapLeftovers(s.installed);
      EXPECT_EQ(s.leftovers(), left) << where << ": the new build has not stayed up yet";
      QFile::remove(trialPathFor(s.installed));
      removeSwapLeftovers(s.installed);
      EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"}) << where;
    }
  }
}

// A new build that passes --version and dies at every start as it opens the display, and an
// update cut off before each step it takes: each line the swap script or the start that rolls the
// build back logs, and each rename, sync and deletion of theirs (a preloaded library writes a line
// before each to the same log, which is a pipe the test reads a line at a time, so the program is
// held there). The cut is a kill of the script or of that start, or a power cut that ends every
// program of the update, or a kill of the exchange helper alone just before and just after its
// exchange, after which the script goes on. Then a person starts Tidewick, three times at most:
// each row ends with the previous build installed and running, one copy, and nothing left beside
// it.
namespace {
enum class Phase { swapAtQuit, swapWithRelaunch, rollbackAtStart };
enum class Cut { kill, powerCut, helperAlone };

// The pipe at `path` that the programs of an update write their lines to, let through a line at
// a time (see steps.c): each writer waits for a reader in its open, writes its line and waits for
// this side's answer on "<path>.ack", so the next line, whoever writes it, is held until `next`
// opens the pipe again.
class LineGate {
 public:
  explicit LineGate(QString path) : path_(std::move(path)) {
    made_ = ::mkfifo(QFile::encodeName(path_).constData(), 0600) == 0 &&
            ::mkfifo(QFile::encodeName(path_ + ".ack").constData(), 0600) == 0;
  }
  ~LineGate() {
    if (!removed_) remove();
  }
  LineGate(const LineGate&) = delete;
  LineGate& operator=(const LineGate&) = delete;

  bool made() const { return made_; }
  // Lets the next line in; false when `alive` stops holding (or the patience runs out) before a
  // writer came.
  bool next(const std::function<bool()>& alive) {
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    QByteArray got;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 20);
      char buf[4096];
      const ssize_t n = r > 0 ? ::read(fd, buf, sizeof buf) : 0;
      if (n > 0) got.append(buf, n);
      if (got.endsWith('\n')) break;
      // A hang-up with nothing to read is of a writer that was still on the pipe as it was
      // opened and is gone now; it stays reported, so the next line is awaited at a slower pace.
      if (r > 0 && n == 0 && (p.revents & POLLHUP)) QThread::msleep(5);
      if (got.isEmpty() && (!alive() || waited.elapsed() > kPatienceMs)) break;
    }
    ::close(fd);
    if (!got.endsWith('\n')) return false;
    // The answer: the writer opens the ack pipe once its line is in.
    for (;;) {
      const int ack = ::open(QFile::encodeName(path_ + ".ack").constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (ack >= 0) {
        (void)!::write(ack, "+", 1);
        ::close(ack);
        break;
      }
      if (!alive() || waited.elapsed() > kPatienceMs) break;
      QThread::msleep(1);
    }
    count_ += int(got.count('\n'));
    last_ = QString::fromUtf8(got).trimmed().section(u'\n', -1);
    text_ += QString::fromUtf8(got);
    return true;
  }
  // Every line let in.
  QString text() const { return text_; }
  // The lines let in so far, and the last of them.
  int count() const { return count_; }
  QString last() const { return last_; }
  // Writers that come later find no pipe, and take no turns.
  void remove() {
    for (const char* end : {"", ".ack", ".lock"}) QFile::remove(path_ + QLatin1String(end));
    removed_ = true;
  }

 private:
  QString path_;
  bool made_ = false;
  bool removed_ = false;
  int count_ = 0;
  QString last_, text_;
};

// Which lines to cut before: every line but those of a deletion of many files, which is cut
// before its first file and halfway through.
QList<int> cutPoints(const QStringList& lines) {
  auto deletion = [&](int i) { return i >= 0 && i < lines.size() && lines[i].startsWith("step: delete "); };
  QList<int> at;
  for (int i = 0; i < lines.size(); ++i) {
    if (!deletion(i) || !deletion(i - 1)) {
      at << i;
      continue;
    }
    int first = i;
    while (deletion(first - 1)) --first;
    int last = i;
    while (deletion(last + 1)) ++last;
    if (i == first + (last - first + 1) / 2) at << i;
  }
  return at;
}

// A writer's lines in a plain file: the log lines without their time stamps, and the steps.
QStringList plainLines(const QString& text) {
  static const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (shim|app): )");
  QStringList out;
  for (const QString& l : text.split(u'\n', Qt::SkipEmptyParts)) out << QString(l).remove(stamp);
  return out;
}
}  // namespace

class ACutOffUpdateOfABuildThatDiesAtTheDisplay : public ShimTest,
                                                  public ::testing::WithParamInterface<std::tuple<Phase, Cut>> {
 public:
  static const QString kSteps;

  void stage(Scene& s) {
    s.install("1.9", "200");
    auto spec = s.spec("2.0", "3");
    spec.extraInfo["TestCrashAtDisplay"] = "1";
    s.stage("2.0", "3", spec);
  }
  QMap<QString, QString> appEnv(const Scene& s) const {
    return {{"KXU_TEST_OUT", s.out},
            {"KXU_TEST_INSTANCE", "kxupdate-test " + s.path()},
            {"KXU_TEST_SETTLE_SECONDS", "120"}};
  }
  static ShimTimes times() {
    ShimTimes t = Scene::fast();
    // The new copy is gone before the script first looks for it, so each open waits this long.
    t.openWaitSeconds = 2;
    t.acceptedOpens = 1;
    t.confirmSeconds = 20;
    return t;
  }
  // Starts the program at the installed path as a person does; its pid.
  pid_t personStarts(const Scene& s, const QMap<QString, QString>& extra = {}) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    const auto env = appEnv(s);
    for (auto it = env.begin(); it != env.end(); ++it) e.insert(it.key(), it.value());
    for (auto it = extra.begin(); it != extra.end(); ++it) e.insert(it.key(), it.value());
    QProcess p;
    p.setProcessEnvironment(e);
    p.setProgram(s.exe());
    qint64 pid = 0;
    EXPECT_TRUE(p.startDetached(&pid));
    started << s.exe();
    return pid_t(pid);
  }
  // The previous build runs and its updater came up.
  static bool previousUp(const Scene& s) {
    static const QRegularExpression up(R"(started 1\.9 \(200\) pid (\d+)[^\n]*\nready\n)");
    for (auto it = up.globalMatch(s.outText()); it.hasNext();)
      if (aliveProcess(pid_t(it.next().captured(1).toInt()))) return true;
    return false;
  }
  // The script as a process of its own, logging to `log`, with the steps followed when `steps`.
  QProcess* startScript(Scene& s, const QString& log, bool steps) {
    ShimInputs in = s.inputs(std::get<0>(GetParam()) == Phase::swapWithRelaunch);
    in.logPath = log;
    auto* p = new QProcess;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    const auto env = appEnv(s);
    for (auto it = env.begin(); it != env.end(); ++it) e.insert(it.key(), it.value());
    if (steps) {
      // Steps are written only into a file that is there.
      if (!QFileInfo(log).exists()) QFile(log).open(QIODevice::WriteOnly);
      e.insert("LD_PRELOAD", kSteps);
      e.insert("KXU_TEST_STEPS", log);
    }
    p->setProcessEnvironment(e);
    p->setWorkingDirectory(s.path());
    p->start("/bin/sh", {"-c", swapScript(in, times())});
    EXPECT_TRUE(p->waitForStarted(kPatienceMs));
    started << s.exe();
    return p;
  }
  // The bad build installed at quit and started once: it dies, and its start is counted.
  void installAndStartOnce(Scene& s) {
    std::unique_ptr<QProcess> script(startScript(s, s.log, false));
    ASSERT_TRUE(script->waitForFinished(kPatienceMs));
    ASSERT_EQ(s.installedVersion(), "2.0") << s.logText().toStdString();
    personStarts(s);
    ASSERT_TRUE(spinUntil([&] { return runningUnder(s.path()).isEmpty(); }));
  }
};
const QString ACutOffUpdateOfABuildThatDiesAtTheDisplay::kSteps = QStringLiteral(KX_STEPS);

TEST_P(ACutOffUpdateOfABuildThatDiesAtTheDisplay, EndsWithThePreviousBuildRunning) {
  // Named apart, not bound together: Clang 14 lets no lambda capture a structured binding.
  const Phase phase = std::get<0>(GetParam());
  const Cut cut = std::get<1>(GetParam());
  engine().config.settleSeconds = 120;
  const QString appLog = logPath();
  // The lines of one whole run, with nothing cut: where each row cuts.
  QStringList lines;
  int firstRow = 0;
  {
    Scene s;
    stage(s);
    if (phase == Phase::rollbackAtStart) {
      installAndStartOnce(s);
      QFile::remove(appLog);
      QFile(appLog).open(QIODevice::WriteOnly);
      const pid_t pid = personStarts(s, {{"LD_PRELOAD", kSteps}, {"KXU_TEST_STEPS", appLog}});
      ASSERT_TRUE(spinUntil([&] { return previousUp(s); })) << s.outText().toStdString() << logText().toStdString();
      (void)pid;
      QFile f(appLog);
      f.open(QIODevice::ReadOnly);
      lines = plainLines(QString::fromUtf8(f.readAll()));
      const auto back =
          std::find_if(lines.begin(), lines.end(), [](const QString& l) { return l.contains("is back at"); });
      ASSERT_NE(back, lines.end()) << lines.join('\n').toStdString();
      lines.erase(back + 1, lines.end());
      // The program writes its log only into a plain file: into the pipe of a cut run its own
      // lines never come, and it is held at the step before each of them instead.
      lines.removeIf([](const QString& l) { return !l.startsWith("step: "); });
    } else {
      std::unique_ptr<QProcess> script(startScript(s, s.log, true));
      ASSERT_TRUE(script->waitForFinished(kPatienceMs));
      lines = plainLines(s.logText());
      if (phase == Phase::swapWithRelaunch) {
        // The swap's own steps are the rows of the install at quit; these rows begin with the open.
        const auto verified =
            std::find_if(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith("verified: "); });
        ASSERT_NE(verified, lines.end()) << lines.join('\n').toStdString();
        firstRow = int(verified - lines.begin()) + 1;
      }
    }
    ASSERT_TRUE(spinUntil([&] { return previousUp(s) || phase == Phase::swapAtQuit; }));
    killUnder(s.path());
  }
  const QString mode = cut == Cut::kill       ? QStringLiteral("killed")
                       : cut == Cut::powerCut ? QStringLiteral("power cut")
                                              : QStringLiteral("exchange helper killed");
  int rows = 0;
  QList<int> rowsAt = cutPoints(lines);
  rowsAt.removeIf([&](int at) { return at < firstRow; });
  // The helper's own rows: held before its exchange and right after it.
  auto helperLine = [&](int at) {
    return lines[at].startsWith("step: exchange ") || lines[at].startsWith("step: exchanged ");
  };
  if (cut == Cut::helperAlone) rowsAt.removeIf([&](int at) { return !helperLine(at); });
  for (const int at : rowsAt)
    for (int attempt = 1; attempt <= 3; ++attempt) {
      Scene s;
      stage(s);
      const QString where = mode + " before: " + lines[at];
      // Up to the cut.
      std::unique_ptr<QProcess> script;
      pid_t cutOff = 0;
      std::unique_ptr<LineGate> gate;
      if (phase == Phase::rollbackAtStart) {
        installAndStartOnce(s);
        QFile::remove(appLog);
        gate = std::make_unique<LineGate>(appLog);
        ASSERT_TRUE(gate->made());
        cutOff = personStarts(s, {{"LD_PRELOAD", kSteps}, {"KXU_TEST_STEPS", appLog}});
      } else {
        const QString fifo = s.path() + "/log.fifo";
        gate = std::make_unique<LineGate>(fifo);
        ASSERT_TRUE(gate->made());
        script.reset(startScript(s, fifo, true));
        cutOff = pid_t(script->processId());
      }
      // Whether the update may log another line: a start that rolled back and now runs the
      // previous build has logged its last.
      auto atWork = [&] { return aliveProcess(cutOff) && !(phase == Phase::rollbackAtStart && previousUp(s)); };
      while (gate->count() < at && gate->next(atWork)) {
      }
      // The cut: once the program is held before its next line (it, or a tool of its, waits in the
      // pipe's open), it is killed with every program it started that is still at work for it; a
      // power cut ends every program of the update.
      auto isHeld = [](pid_t p) { return procFile(QString::number(p), "wchan").startsWith("wait_for_partner"); };
      // The copy a relaunch opened is detached from the script, yet loads the same steps: it
      // can take the turn at the pipe, and the script then waits on the lock, not in the pipe.
      auto ours = [&] { return QList<pid_t>{cutOff} + descendantsOf(cutOff); };
      auto heldElsewhere = [&] {
        const QList<pid_t> mine = ours();
        for (const QString& p : runningUnder(s.path()))
          if (!mine.contains(pid_t(p.toInt())) && isHeld(pid_t(p.toInt()))) return true;
        return false;
      };
      auto held = [&] {
        const QList<pid_t> all = ours();
        return std::any_of(all.begin(), all.end(), isHeld);
      };
      EXPECT_TRUE(spinUntil([&] { return held() || heldElsewhere() || !atWork(); })) << where.toStdString();
      if (!held() && heldElsewhere()) {
        // That run took another way at this line: again, as for a run that stopped short of it.
        for (const pid_t p : ours()) ::kill(p, SIGKILL);
        if (script) script->waitForFinished(kPatienceMs);
        killUnder(s.path());
        gate->remove();
        started.clear();
        if (attempt < 3) continue;
        ADD_FAILURE() << where.toStdString() << ": in three runs a copy the script opened took the turn before it";
        break;
      }
      int read = 0;
      if (cut == Cut::helperAlone) {
        // The helper alone, as the OOM killer or a session's clean-up ends it; the script goes on.
        const QList<pid_t> all = ours();
        const auto helper = std::find_if(all.begin(), all.end(), [&](pid_t p) {
          return isHeld(p) && QFileInfo(exeOf(QString::number(p))).fileName() == QLatin1String(kExchangeTool);
        });
        if (helper == all.end()) {
          for (const pid_t p : ours()) ::kill(p, SIGKILL);
          if (script) script->waitForFinished(kPatienceMs);
          killUnder(s.path());
          gate->remove();
          started.clear();
          if (attempt < 3) continue;
          ADD_FAILURE() << where.toStdString() << ": in three runs the exchange helper was not the one held here";
          break;
        }
        const pid_t victim = *helper;
        ::kill(victim, SIGKILL);
        ASSERT_TRUE(spinUntil([&] { return !aliveProcess(victim); })) << where.toStdString();
        read = gate->count();
        while (gate->next(atWork)) {
        }
        if (script) script->waitForFinished(kPatienceMs);
      } else {
        QList<pid_t> victims = descendantsOf(cutOff);
        ::kill(cutOff, SIGKILL);
        if (cut == Cut::powerCut)
          for (const QString& p : runningUnder(s.path())) victims << pid_t(p.toInt());
        for (const pid_t p : victims) ::kill(p, SIGKILL);
        if (script) script->waitForFinished(kPatienceMs);
        ASSERT_TRUE(spinUntil([&] {
          return std::none_of(victims.begin(), victims.end(), aliveProcess) && !aliveProcess(cutOff);
        })) << where.toStdString();
        read = gate->count();
      }
      gate->remove();
      const QString last = read == 0 ? QStringLiteral("(nothing yet)") : plainLines(gate->last()).join(" | ");
      // A row cuts exactly before its line. A run that took another way than the whole run took
      // may stop short of it or pass it: again, and a row that never meets its line says so.
      if (read != at) {
        killUnder(s.path());
        started.clear();
        if (attempt < 3) continue;
        ADD_FAILURE() << where.toStdString() << ": in three runs the cut never came before this line; the last run "
                      << (read > at ? "went past it" : "stopped logging") << " after " << read << " of the " << at
                      << " lines before it, the last of them: " << last.toStdString();
        break;
      }
      // What still runs settles: a copy the script opened comes up or ends.
      spinUntil([&] { return previousUp(s) || runningUnder(s.path()).isEmpty(); });
      // A person starts Tidewick until it runs, three times at most.
      int starts = 0;
      while (!previousUp(s) && starts < 3) {
        personStarts(s);
        ++starts;
        ASSERT_TRUE(spinUntil([&] { return previousUp(s) || runningUnder(s.path()).isEmpty(); }))
            << where.toStdString();
      }
      const std::string row =
          where.toStdString() + " (after " + last.toStdString() + "; " + std::to_string(starts) + " start(s))";
      EXPECT_TRUE(previousUp(s)) << row << "\nout:\n"
                                 << s.outText().toStdString() << "script log:\n"
                                 << s.logText().toStdString() << "app log:\n"
                                 << logText().toStdString();
      EXPECT_TRUE(spinUntil([&] { return runningUnder(s.path()).size() == 1; }))
          << row << ": running " << runningUnder(s.path()).join(' ').toStdString();
      EXPECT_EQ(s.installedVersion(), "1.9") << row;
      EXPECT_TRUE(s.sealed()) << row;
      if (cut == Cut::helperAlone) {
        // The script's log says what the helper left: the folders exchanged, or nothing changed.
        const QStringList said = Scene::messages(gate->text());
        const bool after = lines[at].startsWith("step: exchanged ");
        const QString want = after ? QStringLiteral("the exchange helper ended with exit 137 after it had ")
                                   : QStringLiteral("FAILED (exit 137)");
        EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const QString& l) { return l.contains(want); }))
            << row << ": the script's log has no line with \"" << want.toStdString() << "\":\n"
            << said.join('\n').toStdString();
      }
      // What a start of a copy in an installable place, or its next check, sweeps.
      removeSwapLeftovers(s.installed);
      EXPECT_EQ(s.leftovers(), QStringList{"Tidewick.app"}) << row;
      killUnder(s.path());
      started.clear();
      ++rows;
      break;
    }
  EXPECT_GT(rows, cut == Cut::helperAlone ? 1 : 3);
  std::cout << rows << " rows, " << mode.toStdString() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Table, ACutOffUpdateOfABuildThatDiesAtTheDisplay,
                         ::testing::Combine(::testing::Values(Phase::swapAtQuit, Phase::swapWithRelaunch,
                                                              Phase::rollbackAtStart),
                                            ::testing::Values(Cut::kill, Cut::powerCut)));
INSTANTIATE_TEST_SUITE_P(ExchangeHelper, ACutOffUpdateOfABuildThatDiesAtTheDisplay,
                         ::testing::Combine(::testing::Values(Phase::swapAtQuit, Phase::swapWithRelaunch),
                                            ::testing::Values(Cut::helperAlone)));

// ---- A copy under a name of its own, renamed by its update ----------------------------------------
namespace {
// The lines a script writes to its log pipe at `fifo` in one turn, without their time stamps: the
// script waits in its open of the pipe until this side opens it, so between two calls it is held
// before its next line. Empty when `alive` stops holding before a line came.
QStringList takeLines(const QString& fifo, const std::function<bool()>& alive) {
  const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  QByteArray got;
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 20);
    char buf[4096];
    const ssize_t n = r > 0 ? ::read(fd, buf, sizeof buf) : 0;
    if (n > 0) {
      got.append(buf, n);
      continue;
    }
    // The writer closed the pipe after a whole line.
    if (r > 0 && (p.revents & POLLHUP) && got.endsWith('\n')) break;
    if (got.isEmpty() && (!alive() || waited.elapsed() > kPatienceMs)) break;
  }
  ::close(fd);
  return Scene::messages(QString::fromUtf8(got));
}

// Runs the script with its log on a pipe, line by line, until a line `stop` picks; it is then held
// before its next line (when `hold`). False when the script ended first.
bool runUntil(QProcess& script, const QString& fifo, const std::function<bool(const QString&)>& stop,
              QStringList* lines = nullptr, bool hold = true) {
  const pid_t pid = pid_t(script.processId());
  for (;;) {
    const QStringList got = takeLines(fifo, [pid] { return aliveProcess(pid); });
    if (got.isEmpty()) return false;
    if (lines) *lines << got;
    // Held once it waits in its open of the pipe for the next line.
    if (std::any_of(got.begin(), got.end(), stop))
      return !hold || (spinUntil([pid] {
                         return procFile(QString::number(pid), "wchan").startsWith("wait_for_partner") ||
                                !aliveProcess(pid);
                       }) &&
                       aliveProcess(pid));
  }
}

QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Our three desktop entries as their writers write them, each starting `program`: the autostart
// entry (the login item), the menu entry the README has a person write (which also takes
// tidewick:// links), and the sign-in handler's own hidden entry, with a TryExec too.
class OwnEntries {
 public:
  explicit OwnEntries(const QString& program) {
    const QByteArray p = QFile::encodeName(program);
    write(autostart, "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=" +
                         platform::LoginItem::execFor(p).value_or("(refused)") +
                         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    write(menu, "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=" +
                    platform::DesktopEntry::execValue({p}, "%u").value_or("(refused)") +
                    "\nIcon=com.quorvane.tidewick\nMimeType=x-scheme-handler/tidewick;\n");
    write(handler, "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=" +
                       platform::DesktopEntry::execValue({p}, "%u").value_or("(refused)") +
                       "\nTryExec=" + platform::DesktopEntry::escaped(program) +
                       "\nNoDisplay=true\nMimeType=x-scheme-handler/tidewick;\nX-Tidewick-Sign-In-Handler=true\n");
  }
  ~OwnEntries() {
    for (const QString& f : {autostart, menu, handler}) QFile::remove(f);
  }
  OwnEntries(const OwnEntries&) = delete;
  OwnEntries& operator=(const OwnEntries&) = delete;

  // The programs an entry starts: its Exec's (after any "env NAME=value") and its TryExec.
  static QStringList programs(const QString& file) {
    QStringList out;
    const auto group = platform::DesktopEntry::readEntryGroup(file);
    if (!group) return out;
    if (const auto exec = platform::DesktopEntry::execArguments(group->value("Exec"))) {
      qsizetype at = 0;
      const QList<QByteArray>& args = exec->argv;
      if (!args.isEmpty() && (args[0] == "env" || args[0].endsWith("/env")))
        for (at = 1; at < args.size() && args[at].contains('=') && !args[at].startsWith('/');) ++at;
      out << (at < args.size() ? QFile::decodeName(args[at]) : QStringLiteral("(no program)"));
    } else {
      out << "(unreadable Exec: " + group->value("Exec") + ")";
    }
    if (group->contains("TryExec")) out << platform::DesktopEntry::unescaped(group->value("TryExec"));
    return out;
  }

  const QString autostart = platform::Paths::configHome() + "/autostart/com.quorvane.tidewick.desktop";
  const QString menu = platform::Paths::dataHome() + "/applications/com.quorvane.tidewick.desktop";
  const QString handler = platform::Paths::applicationsFolder() + "/com.quorvane.tidewick.signin.desktop";

 private:
  static void write(const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text.toUtf8());
  }
};

// A copy installed as Tidewick-2.app at version 1.9, in folders no other account can change, as
// the login item asks; `spec` changes the build.
void installAsTidewick2(Scene& s, updatehost::BundleSpec own = {}) {
  if (own.executable.isEmpty()) own = s.spec("1.9", "200");
  own.name = "Tidewick-2.app";
  s.install("1.9", "200", own);
  s.installed = s.apps + "/Tidewick-2.app";
  for (const QString& p : {s.apps, s.installed, s.installed + "/Contents", s.installed + "/Contents/MacOS", s.exe()})
    ::chmod(QFile::encodeName(p).constData(), 0755);
}
}  // namespace

// A copy installed as Tidewick-2.app is renamed to Tidewick.app by its update: the update itself
// moves our menu entry, the tidewick:// handler and the autostart entry along, at the rename and
// at the rename back, so after the swap, before any start, each names a program that is there.
// Rows: the update installed at quit; the script killed at the rename; killed before the rename
// back (the exchange failed); and the rename back done.
TEST_F(ShimTest, EveryEntryNamesAProgramThatExistsAfterARenamingSwap) {
  enum class Cut { none, atTheRename, beforeTheRenameBack };
  struct Row {
    const char* name;
    bool exchanges;
    Cut cut;
    bool endsAtTheNewName;
  };
  const std::vector<Row> rows = {{"a renamed copy installed at quit", true, Cut::none, true},
                                 {"a swap killed at the rename", true, Cut::atTheRename, true},
                                 {"a swap killed before the rename back", false, Cut::beforeTheRenameBack, true},
                                 {"a swap that did not land, renamed back", false, Cut::none, false}};
  for (const Row& row : rows) {
    Scene s;
    auto own = s.spec("1.9", "200");
    if (!row.exchanges) {
      // The helper as it answers on a file system that cannot exchange: the swap stops after the
      // rename and renames the bundle back.
      own.exchangeTool.clear();
      own.extraFiles["Contents/MacOS/kx-exchange"] = "#!/bin/sh\nexit 3\n";
    }
    installAsTidewick2(s, own);
    if (!row.exchanges)
      QFile::setPermissions(s.installed + "/Contents/MacOS/kx-exchange",
                            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    s.stage("2.0", "3");
    const QString oldName = s.installed, newName = s.apps + "/Tidewick.app";
    const OwnEntries entries(s.exe());
    ShimInputs in = s.inputs(false);
    if (row.cut == Cut::none) {
      s.run(in);
    } else {
      const QString fifo = s.path() + "/log.fifo";
      ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
      in.logPath = fifo;
      QProcess script;
      script.start("/bin/sh", {"-c", swapScript(in, Scene::fast())});
      ASSERT_TRUE(script.waitForStarted(kPatienceMs));
      // Held before the line that follows: the rename (with the entries) done, or the rename back not yet.
      const QString stop = row.cut == Cut::atTheRename
                               ? "copied the staged bundle to " + s.apps + "/.Tidewick.app.incoming"
                               : "this file system cannot exchange two folders in one step, and two renames could "
                                 "leave no bundle at " +
                                     newName + "; nothing changed";
      QStringList lines;
      const bool held = runUntil(
          script, fifo, [&](const QString& l) { return l == stop; }, &lines);
      ASSERT_TRUE(held) << row.name << ": the script never logged \"" << stop.toStdString() << "\":\n"
                        << lines.join('\n').toStdString();
      killScriptAlone(pid_t(script.processId()), fifo, s.exe(newName));
      script.waitForFinished();
    }
    const QString bundle = row.endsAtTheNewName ? newName : oldName;
    ASSERT_TRUE(QFileInfo(bundle).isDir()) << row.name << ": " << s.leftovers().join(", ").toStdString() << "\n"
                                           << s.logText().toStdString();
    const QString program = s.exe(bundle);
    for (const auto& [file, what] : {std::pair{entries.menu, "menu entry"}, std::pair{entries.autostart, "autostart"},
                                     std::pair{entries.handler, "handler"}}) {
      const QStringList named = OwnEntries::programs(file);
      ASSERT_FALSE(named.isEmpty()) << row.name << ", " << what;
      for (const QString& p : named) {
        EXPECT_EQ(p, program) << row.name << ", " << what << ":\n" << readAll(file).toStdString();
        EXPECT_TRUE(QFileInfo(p).isFile() && QFileInfo(p).isExecutable()) << row.name << ", " << what;
      }
    }
    killUnder(s.path());
  }
}

// A person starts Tidewick while its update renames the copy (installed as Tidewick-2.app, at quit,
// a new build that dies at every start as it opens the display): the script is held between the
// rename and the trial record, between the record and the exchange, and between the exchange and
// the move of the previous build to .old, and the start goes on there. Whatever that start ran is
// then quit normally, and the person starts Tidewick until it runs: each row ends with the previous
// build at Tidewick.app, running, and nothing of it lost.
TEST_F(ShimTest, AStartDuringARenamingSwapKeepsThePreviousBuild) {
  engine().config.settleSeconds = 120;
  // The script is held before the line that follows the one named: the rename's, the record's
  // and the exchange's line each follow their step.
  struct Row {
    const char* name;
    std::function<QString(const Scene&)> line;  // held after it
    bool previousStarts;                        // the start runs the previous build, else the new one
  };
  const std::vector<Row> rows = {
      {"between the rename and the record",
       [](const Scene& s) { return "copied the staged bundle to " + s.apps + "/.Tidewick.app.incoming"; }, true},
      {"between the record and the exchange",
       [](const Scene& s) { return "renamed " + s.apps + "/Tidewick-2.app to " + s.apps + "/Tidewick.app"; }, true},
      {"between the exchange and .old",
       [](const Scene& s) {
         return "the new build is on trial at " + s.apps +
                "/Tidewick.app until it stays up; the previous one stays beside it until then";
       },
       false}};
  for (const Row& row : rows) {
    Scene s;
    installAsTidewick2(s);
    auto spec = s.spec("2.0", "3");
    spec.extraInfo["TestCrashAtDisplay"] = "1";
    s.stage("2.0", "3", spec);
    ShimInputs in = s.inputs(false);
    const QString fifo = s.path() + "/log.fifo";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    in.logPath = fifo;
    QProcess script;
    script.start("/bin/sh", {"-c", swapScript(in, Scene::fast())});
    ASSERT_TRUE(script.waitForStarted(kPatienceMs));
    QStringList lines;
    const QString stop = row.line(s);
    ASSERT_TRUE(runUntil(
        script, fifo, [&](const QString& l) { return l == stop; }, &lines))
        << row.name << ": the script never logged \"" << stop.toStdString() << "\":\n"
        << lines.join('\n').toStdString();

    // The person's start, from where the bundle is now.
    s.installed = s.apps + "/Tidewick.app";
    const Person person{s};
    ASSERT_TRUE(person.start()) << row.name;
    started << s.exe();
    // It comes up (the previous build), or counts its start and ends (the new one).
    ASSERT_TRUE(spinUntil([&] {
      if (row.previousStarts) return person.previousUp();
      return readAll(trialPathFor(s.installed)).contains("\nstart ") && runningFrom(s.exe()).isEmpty();
    })) << row.name
        << "\n"
        << s.outText().toStdString() << logText().toStdString();
    // The swap goes on to its end.
    ASSERT_TRUE(runUntil(
        script, fifo, [](const QString& l) { return l == "done"; }, &lines, false))
        << row.name << ":\n"
        << lines.join('\n').toStdString();
    script.waitForFinished(kPatienceMs);
    // What the person started is quit normally, as at the end of a session.
    QList<pid_t> ended;
    for (const QString& p : runningUnder(s.path())) ended << pid_t(p.toInt());
    for (const pid_t p : ended) ::kill(p, SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return std::none_of(ended.begin(), ended.end(), aliveProcess); })) << row.name;

    const int starts = person.startUntilPreviousUp();
    const std::string where = std::string(row.name) + " (" + std::to_string(starts) + " start(s))";
    EXPECT_TRUE(person.previousUp()) << where << "\nscript:\n"
                                     << lines.join('\n').toStdString() << "\nout:\n"
                                     << s.outText().toStdString() << "app log:\n"
                                     << logText().toStdString();
    EXPECT_EQ(s.installedVersion(), "1.9") << where << "\nout:\n"
                                           << s.outText().toStdString() << "app log:\n"
                                           << logText().toStdString();
    EXPECT_TRUE(s.sealed()) << where;
    killUnder(s.path());
    started.clear();
  }
}

// The swap script and the application read a trial record by one rule: of each kind of line, the
// last with an identity counts. A record whose "previous" line was cut short, with a whole pair
// after it (as a start appends to a record it cannot read), keeps the previous build that a swap
// cut off after its exchange left in the incoming copy: the next script moves it to .old, where
// the application also finds it kept, instead of clearing it as a leftover.
TEST_F(ShimTest, TheScriptReadsATrialRecordByTheApplicationsRule) {
  Scene s;
  s.install("1.9", "200");
  const QString incoming = s.apps + "/.Tidewick.app.incoming";
  ASSERT_TRUE(QDir().rename(s.installed, incoming));
  s.install("2.0", "3");
  const QByteArray now = buildIdentity(s.installed).toLatin1(), before = buildIdentity(incoming).toLatin1();
  ASSERT_EQ(now.size(), 64);
  QDir().mkpath(QFileInfo(trialPathFor(s.installed)).path());
  QFile record(trialPathFor(s.installed));
  ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
  record.write(QFile::encodeName(s.installed) + "\ntrial " + now + " v2.0 (3)\nprevious " + before.left(20) +
               "\ntrial " + now + "\nprevious " + before + "\n");
  record.close();
  // Another update of the same build stands down after the recovery.
  s.stage("2.0", "3");
  s.run(s.inputs(false));
  const QStringList l = s.lines();
  EXPECT_TRUE(l.contains("moved the previous bundle the build on trial at " + s.installed + " keeps to " + s.installed +
                         ".old"))
      << l.join('\n').toStdString();
  EXPECT_EQ(s.installedVersion(s.installed + ".old"), "1.9") << l.join('\n').toStdString();
  EXPECT_TRUE(s.sealed(s.installed + ".old"));
  EXPECT_TRUE(keptForTrial(s.installed, s.installed + ".old"));
  EXPECT_EQ(s.installedVersion(), "2.0");
}

// A build that did not stay up is remembered by its identity, version and build, whichever
// rollback put the previous one back: the swap script's after a relaunch, or the second start's
// after an install at quit.
TEST_F(ShimTest, ABuildThatDidNotStayUpIsRemembered) {
  const QString list = QFileInfo(lockPathFor(QStringLiteral("/"))).path() + "/did-not-stay-up";
  for (const bool relaunch : {true, false}) {
    const char* name = relaunch ? "rolled back by the script" : "rolled back by a start";
    QFile::remove(list);
    Scene s;
    s.install("1.9", "200");
    auto spec = s.spec("2.0", "3");
    spec.extraInfo["TestCrashAtDisplay"] = "1";
    s.stage("2.0", "3", spec);
    const QString identity = buildIdentity(s.staged);
    ASSERT_EQ(identity.size(), 64);
    ShimTimes t = Scene::fast();
    t.openWaitSeconds = 5;
    t.acceptedOpens = 1;
    engine().config.settleSeconds = 120;
    const Person person{s};
    s.run(s.inputs(relaunch), t, person.env());
    started << s.exe();
    if (!relaunch) person.startUntilPreviousUp();
    EXPECT_TRUE(spinUntil([&] { return person.previousUp(); })) << name << "\n"
                                                                << s.logText().toStdString() << logText().toStdString();
    EXPECT_EQ(s.installedVersion(), "1.9") << name;
    EXPECT_EQ(readAll(list), identity + " 3 2.0\n") << name << "\n" << s.logText().toStdString();
    killUnder(s.path());
    started.clear();
  }
  QFile::remove(list);
}
