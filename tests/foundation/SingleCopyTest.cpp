// One copy of a profile runs, whatever a launch hands the running copy and whatever state that
// copy is in: the real program under a test profile, its real lock and socket.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSysInfo>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Processes.h"
#include "RunningCopy.h"
#include "support/ProcFs.h"

using namespace running;

namespace {
// A launch made while the running copy is stopped gives up this soon; a stopped or hung copy is
// waited for much longer by default.
constexpr char kShortWait[] = "1500";

QString socketOf(const AppWorld& w) {
  const QDir folder(w.runtime() + "/tidewick");
  const QStringList found = folder.entryList({"*.sock"}, QDir::System);
  return found.isEmpty() ? QString() : folder.filePath(found.first());
}

// Its children at work: a stopped copy cannot reap one that ended.
QList<procs::Process> liveChildrenOf(pid_t pid) {
  QList<procs::Process> out = procs::childrenOf(pid);
  out.removeIf([](const procs::Process& p) { return p.state == 'Z'; });
  return out;
}

// Stops a copy for good. A copy slow to answer samples its own stack with a child (eu-stack),
// which attaches to it: a stop that comes while that child holds it is taken by the attachment
// and lost as it lets go. So the stop is sent again until it holds with no child at work.
bool stopForGood(pid_t pid) {
  return spinUntil([&] {
    if (!liveChildrenOf(pid).isEmpty()) return false;
    if (procs::of(pid).state == 'T') return true;
    ::kill(pid, SIGSTOP);
    return false;
  });
}

// A launch message as the program writes it: the magic, then the arguments.
QByteArray message(quint32 magic, const QStringList& args) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out << magic << args;
  return bytes;
}

// A peer that writes `bytes` at the running copy's socket and stays connected for its answer.
struct Peer {
  QLocalSocket socket;
  QByteArray answer;
  bool connect(const QString& path, const QByteArray& bytes) {
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000)) return false;
    socket.write(bytes);
    return socket.waitForBytesWritten(kPatienceMs);
  }
  // The whole answer: "k", or "r", a reason and a line feed.
  bool await(int ms = kPatienceMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      socket.waitForReadyRead(50);
      answer += socket.readAll();
      if (answer.startsWith('k') || answer.endsWith('\n')) return true;
      if (socket.state() == QLocalSocket::UnconnectedState) return false;
    }
    return false;
  }
};

// The copies of one profile a test started, and the one among them meant to run.
struct Copies {
  AppWorld& w;
  std::vector<std::unique_ptr<QProcess>> started;
  QProcess* running = nullptr;
  QString seen;  // the running copy's log so far

  explicit Copies(AppWorld& world) : w(world) {}
  ~Copies() {
    for (auto& p : started) {
      // A copy that ended has no id any more, and a signal to pid 0 goes to the whole process
      // group: every suite ctest runs beside this one.
      if (const pid_t pid = pid_t(p->processId()); pid > 0) ::kill(pid, SIGCONT);
      stop(*p);
    }
  }
  QProcess& start(const QStringList& args, const QProcessEnvironment& env) {
    started.push_back(std::make_unique<QProcess>());
    startApp(*started.back(), args, env);
    return *started.back();
  }
  // A copy that runs as the profile's copy once it logged its launch.
  bool becomes(QProcess& p) {
    running = &p;
    seen.clear();
    return p.waitForStarted(kPatienceMs) && logs("launched ");
  }
  bool startFirst() { return becomes(start({}, w.env)) && waitForListener(w); }
  bool logs(const QString& line) { return running && waitForErr(*running, seen, line, 30000); }
  // How many of the started copies still run.
  int alive() const {
    int n = 0;
    for (const auto& p : started) n += p->state() == QProcess::Running;
    return n;
  }
};

enum class State { answering, stopped, gone };

// Every launch meets the running copy in `state`. Each is answered and each refusal told: a
// launch the copy cannot take ends with a sentence and a non-zero exit, a stopped copy is named
// and never joined by a second, a gone copy's place is taken at once. Afterwards exactly one copy
// runs, and an ordinary callback reaches it.
void everyLaunch(State state) {
  const QString longLink = "tidewick://auth?code=" + QString(40000, 'a');
  QStringList manyLinks;
  for (int i = 0; i < 300; ++i) manyLinks << QString("tidewick://auth/many-%1").arg(i);
  const QStringList wellFormed{"tidewick", "tidewick://auth/by-hand"};
  QByteArray cut = message(0x54574b31, wellFormed);
  cut.chop(10);
  struct Launch {
    const char* name;
    QStringList args;    // the program started with these arguments, or else
    QByteArray written;  // these bytes written at the socket by hand
    QString told;        // the launch's first line on stderr, or the answer written back
    QString logged;      // the running copy's log line once it took the launch
  };
  const std::vector<Launch> launches = {
      {"a 40,000-character link",
       {longLink},
       {},
       "Tidewick: the link is 40021 characters long, more than the running copy takes (32000); nothing was "
       "handed over.",
       {}},
      {"300 links",
       manyLinks,
       {},
       "Tidewick: this launch names 300 links or options, more than the running copy takes at once (255); "
       "nothing was handed over.",
       {}},
      {"a message with a wrong magic",
       {},
       message(0x54574b39, wellFormed),
       "rits message is not a launch this copy of Tidewick understands\n",
       {}},
      {"a message cut mid-way", {}, cut, "rits message stopped before its end\n", {}},
      {"a link with control characters",
       {"tidewick://auth/ctl\x01\x1b[2J?code=x"},
       {},
       {},
       "open: received tidewick://auth/ctl"},
      {"an ordinary callback",
       {"tidewick://auth/probe-55?code=s3cret"},
       {},
       {},
       "open: received tidewick://auth/probe-55"},
  };
  const char* stateName = state == State::answering ? "answering" : state == State::stopped ? "stopped" : "gone";
  // The rows take turns at one profile: a launch leaves the running copy as it found it (or, once
  // that copy is gone, the launch that took its place runs), so the next row meets a copy of its
  // own state without starting one.
  AppWorld w;
  w.offline();
  w.env.insert("TIDEWICK_LOG_STDERR", "1");
  // Every copy in this file is judged by how soon it answers or stops, and a stack sample holds it
  // stopped for seconds under the sanitizers: no samples.
  w.env.insert("TIDEWICK_STALL_SAMPLES", "0");
  // How long the running copy waits for the rest of a message cut mid-way.
  w.env.insert("TIDEWICK_SINGLE_COPY_WAIT_MS", "2000");
  // A launch that meets an answering copy waits as long as ever: a sanitizer build's copy on a
  // busy machine can take seconds to answer.
  QProcessEnvironment answeredEnv = w.env;
  answeredEnv.remove("TIDEWICK_SINGLE_COPY_WAIT_MS");
  QProcessEnvironment launchEnv = answeredEnv;
  if (state == State::stopped) launchEnv.insert("TIDEWICK_SINGLE_COPY_WAIT_MS", kShortWait);
  Copies copies(w);
  ASSERT_TRUE(copies.startFirst()) << stateName << "\n" << copies.seen.toStdString();
  for (const Launch& l : launches) {
    const std::string row = std::string(l.name) + ", the running copy " + stateName;
    // What the running copy logs from here on is this row's.
    copies.seen.clear();
    QProcess* first = copies.running;
    const pid_t firstPid = pid_t(first->processId());
    if (state == State::stopped) {
      ASSERT_TRUE(stopForGood(firstPid)) << row << ": state " << procs::of(firstPid).state << ", "
                                         << liveChildrenOf(firstPid).size() << " children";
    }
    if (state == State::gone) {
      first->kill();
      first->waitForFinished();
    }
    if (!l.args.isEmpty()) {
      QProcess& launch = copies.start(l.args, launchEnv);
      if (state == State::gone) {
        // The gone copy's lock and socket are taken over at once: the launch is the copy.
        EXPECT_TRUE(copies.becomes(launch)) << row << "\n" << copies.seen.toStdString();
      } else {
        // Long past the time a launch waits for a stopped copy.
        const Finished f = finish(launch, 30000);
        EXPECT_TRUE(f.normal) << row << ": the launch runs beside the running copy, or crashed";
        if (!l.told.isEmpty()) {
          EXPECT_EQ(f.code, 1) << row;
          EXPECT_EQ(f.errLines().value(0), l.told) << row << "\n" << f.err.left(2000).toStdString();
        } else if (state == State::answering) {
          EXPECT_EQ(f.code, 0) << row << "\n" << f.err.toStdString();
          EXPECT_EQ(f.err, QString()) << row;
          EXPECT_TRUE(copies.logs(l.logged)) << row << "\n" << copies.seen.toStdString();
        } else {
          EXPECT_EQ(f.code, 1) << row << "\n" << f.err.toStdString();
          EXPECT_EQ(f.errLines(),
                    QStringList({QString("Tidewick: waiting for the running copy (pid %1) to answer.").arg(firstPid),
                                 QString("Tidewick is running as pid %1 but does not answer. Wait for it, or end it "
                                         "(kill %1) and start Tidewick again.")
                                     .arg(firstPid)}))
              << row;
        }
        if (state == State::stopped) {
          ::kill(firstPid, SIGCONT);
          // The person was told nothing came of that launch: it is not carried out later.
          if (l.told.isEmpty()) {
            EXPECT_TRUE(copies.logs("open: dropped a launch that stopped waiting for an answer"))
                << row << "\n"
                << copies.seen.toStdString();
          }
        }
      }
    } else {
      Peer peer;
      const bool connected = peer.connect(socketOf(w), l.written);
      if (state == State::gone) {
        EXPECT_FALSE(connected) << row << ": the gone copy's socket took a message";
        EXPECT_TRUE(copies.becomes(copies.start({}, w.env))) << row << "\n" << copies.seen.toStdString();
      } else {
        ASSERT_TRUE(connected) << row;
        if (state == State::stopped) ::kill(firstPid, SIGCONT);
        EXPECT_TRUE(peer.await(30000)) << row << ": no answer, " << peer.answer.toStdString();
        EXPECT_EQ(QString::fromUtf8(peer.answer), l.told) << row;
        EXPECT_TRUE(copies.logs("open: refused a launch: " + l.told.mid(1).trimmed())) << row;
      }
    }
    // Exactly one copy runs, and an ordinary callback reaches it.
    const QString after = QString("tidewick://auth/after-%1").arg(&l - launches.data());
    const Finished later = runApp({after}, answeredEnv, 90000);
    EXPECT_EQ(later.code, 0) << row << "\n" << later.err.toStdString();
    EXPECT_TRUE(copies.logs("open: received " + after)) << row << "\n" << copies.seen.toStdString();
    EXPECT_EQ(copies.alive(), 1) << row;
    EXPECT_EQ(copies.running->state(), QProcess::Running) << row;
  }
}

// Where a launch comes from: the desktop's session, a shell with no runtime folder (ssh, su,
// cron), or another session with a runtime folder of its own.
enum class Session { desktop, none, another };

const char* nameOf(Session s) {
  return s == Session::desktop ? "in the same session"
         : s == Session::none  ? "from no session"
                               : "from another session";
}

QProcessEnvironment sessionEnv(AppWorld& w, Session s) {
  QProcessEnvironment e = w.env;
  if (s == Session::none) e.remove("XDG_RUNTIME_DIR");
  if (s == Session::another) {
    const QString other = w.root.path() + "/runtime-2";
    QDir().mkpath(other);
    QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    e.insert("XDG_RUNTIME_DIR", other);
  }
  return e;
}

// The name a profile's locks go by: the first 16 hex digits of the SHA-256 of the application's
// identifier, a line feed and the profile's path. Copies of one profile meet by it, also copies
// of builds that named it before, so it must not change for a path spelled as usual.
QString keyOf(const QString& profile) {
  const QByteArray scope = ("com.quorvane.tidewick\n" + profile).toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(scope, QCryptographicHash::Sha256).toHex().left(16));
}

QString profileLockFolder(const AppWorld& w) { return w.profile() + "/Application Support/Tidewick/single-copy"; }
QString profileLockOf(const AppWorld& w) {
  return profileLockFolder(w) + "/" + keyOf(QFileInfo(w.profile()).canonicalFilePath()) + ".lock";
}
// The session's lock a launch from `s` takes.
QString sessionLockOf(const AppWorld& w, Session s) {
  const QString folder = s == Session::none      ? w.root.path() + "/state/Tidewick/single-copy"
                         : s == Session::another ? w.root.path() + "/runtime-2/tidewick"
                                                 : w.runtime() + "/tidewick";
  return folder + "/" + keyOf(QFileInfo(w.profile()).canonicalFilePath()) + ".lock";
}

bool writeFile(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile::setPermissions(QFileInfo(path).path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

QByteArray firstLine(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readLine().trimmed() : QByteArray();
}

// A process that is not Tidewick and lives until the test ends: its pid is a live local pid.
struct Stranger {
  QProcess p;
  Stranger(const QString& program = "sleep", const QStringList& args = {"600"}) {
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
  }
  qint64 pid() const { return p.processId(); }
  ~Stranger() { stop(); }
  void stop() {
    if (p.state() == QProcess::NotRunning) return;
    p.kill();
    p.waitForFinished();
  }
};

// A pid no process has: one that ran and ended.
qint64 goneProcess() {
  QProcess p;
  p.start("true", {});
  p.waitForFinished();
  return p.processId() > 0 ? p.processId() : 999999;
}

// What a launch says must never send a person to end a process by a pid that is not a copy of
// Tidewick on this machine, nor name pid 0.
void namesNoStranger(const QString& err, const std::string& row, qint64 stranger = -1) {
  EXPECT_FALSE(err.contains("pid 0")) << row << "\n" << err.toStdString();
  EXPECT_FALSE(err.contains("kill 0")) << row << "\n" << err.toStdString();
  if (stranger > 0) {
    EXPECT_FALSE(err.contains(QString("kill %1").arg(stranger))) << row << "\n" << err.toStdString();
  }
}
}  // namespace

TEST(SingleCopy, EveryLaunchToAnAnsweringCopyIsAnswered) { everyLaunch(State::answering); }
TEST(SingleCopy, EveryLaunchToAStoppedCopyEndsAndNamesIt) { everyLaunch(State::stopped); }
TEST(SingleCopy, EveryLaunchAfterTheCopyIsGoneTakesItsPlace) { everyLaunch(State::gone); }

// Two copies of one profile started at the same instant, twenty times, several profiles at once
// so the machine is as loaded as a login makes it: each time one runs, and the other hands it its
// launch (or, should the first still not answer, says so and ends).
TEST(SingleCopy, TwoCopiesStartedAtTheSameInstantLeaveOne) {
  constexpr int kRounds = 20, kAtOnce = 5;
  for (int wave = 0; wave < kRounds / kAtOnce; ++wave) {
    std::vector<std::unique_ptr<AppWorld>> worlds;
    std::vector<std::unique_ptr<QProcess>> copies;
    struct StopAll {
      std::vector<std::unique_ptr<QProcess>>& copies;
      ~StopAll() {
        for (auto& p : copies) stop(*p);
      }
    } stopAll{copies};
    for (int i = 0; i < kAtOnce; ++i) {
      worlds.push_back(std::make_unique<AppWorld>());
      worlds.back()->offline();
      worlds.back()->env.insert("TIDEWICK_LOG_STDERR", "1");
      worlds.back()->env.insert("TIDEWICK_STALL_SAMPLES", "0");
    }
    for (int i = 0; i < 2 * kAtOnce; ++i) copies.push_back(std::make_unique<QProcess>());
    for (int i = 0; i < kAtOnce; ++i) {
      startApp(*copies[2 * i], {}, worlds[i]->env);
      startApp(*copies[2 * i + 1], {}, worlds[i]->env);
    }
    for (auto& p : copies) ASSERT_TRUE(p->waitForStarted(kPatienceMs));
    for (int i = 0; i < kAtOnce; ++i) {
      const std::string round = "round " + std::to_string(wave * kAtOnce + i);
      QProcess& a = *copies[2 * i];
      QProcess& b = *copies[2 * i + 1];
      // Until one ends, or both run as the copy.
      QString seenA, seenB;
      QElapsedTimer t;
      t.start();
      while (t.elapsed() < kPatienceMs && a.state() == QProcess::Running && b.state() == QProcess::Running &&
             !(seenA.contains("launched ") && seenB.contains("launched "))) {
        a.waitForFinished(20);
        b.waitForFinished(20);
        seenA += QString::fromUtf8(a.readAllStandardError());
        seenB += QString::fromUtf8(b.readAllStandardError());
      }
      const bool aGone = a.state() == QProcess::NotRunning;
      QProcess& gone = aGone ? a : b;
      QProcess& kept = aGone ? b : a;
      QString& seen = aGone ? seenB : seenA;
      ASSERT_EQ(gone.state(), QProcess::NotRunning) << round << ": both copies run";
      ASSERT_EQ(kept.state(), QProcess::Running) << round << ": no copy runs";
      EXPECT_EQ(gone.exitStatus(), QProcess::NormalExit) << round;
      const QString goneErr = QString::fromUtf8(gone.readAllStandardError());
      if (gone.exitCode() == 0) {
        EXPECT_TRUE(waitForErr(kept, seen, "open: relaunch")) << round << ": the relaunch did not reach the copy";
      } else {
        EXPECT_TRUE(
            goneErr.contains(QString("Tidewick is running as pid %1 but does not answer").arg(kept.processId())))
            << round << "\n"
            << goneErr.toStdString();
      }
    }
  }
}

// Launches of one profile from two sessions: one from the desktop, one from a shell with no
// runtime folder (ssh, su, cron) or with a runtime folder of its own. The later launch hands its
// callback to the running copy, or names it when it is stopped; it never runs beside it.
TEST(SingleCopy, ALaunchFromAnotherSessionMeetsTheRunningCopy) {
  struct Row {
    Session first, launch;
    bool stopped;
    const char* name;
  };
  const std::vector<Row> rows = {
      {Session::desktop, Session::none, false, "the copy in the desktop session, the launch from no session"},
      {Session::none, Session::desktop, false, "the copy from no session, the launch in the desktop session"},
      {Session::desktop, Session::another, false, "the copy and the launch in two sessions"},
      {Session::desktop, Session::none, true, "the copy in the desktop session stopped, the launch from no session"},
  };
  for (const Row& r : rows) {
    AppWorld w;
    w.offline();
    w.env.insert("TIDEWICK_LOG_STDERR", "1");
    w.env.insert("TIDEWICK_STALL_SAMPLES", "0");
    const auto envOf = [&](Session s) { return sessionEnv(w, s); };
    Copies copies(w);
    ASSERT_TRUE(copies.becomes(copies.start({}, envOf(r.first)))) << r.name << "\n" << copies.seen.toStdString();
    const pid_t firstPid = pid_t(copies.running->processId());
    if (r.stopped) {
      // Once it listens, so the launch meets a copy that took its place and then stopped.
      ASSERT_TRUE(waitForListener(w)) << r.name;
      ASSERT_TRUE(stopForGood(firstPid)) << r.name;
    }
    QProcessEnvironment launchEnv = envOf(r.launch);
    if (r.stopped) launchEnv.insert("TIDEWICK_SINGLE_COPY_WAIT_MS", kShortWait);
    QProcess& launch = copies.start({"tidewick://auth/from-another-session"}, launchEnv);
    const Finished f = finish(launch, 30000);
    EXPECT_TRUE(f.normal) << r.name << ": the launch runs beside the running copy, or crashed";
    if (r.stopped) {
      EXPECT_EQ(f.code, 1) << r.name << "\n" << f.err.toStdString();
      EXPECT_TRUE(f.err.contains(QString("Tidewick is running as pid %1 but does not answer").arg(firstPid)))
          << r.name << "\n"
          << f.err.toStdString();
      ::kill(firstPid, SIGCONT);
    } else {
      EXPECT_EQ(f.code, 0) << r.name << "\n" << f.err.toStdString();
      EXPECT_TRUE(copies.logs("open: received tidewick://auth/from-another-session")) << r.name << "\n"
                                                                                      << copies.seen.toStdString();
    }
    EXPECT_EQ(copies.alive(), 1) << r.name;
    EXPECT_EQ(copies.running->state(), QProcess::Running) << r.name;
  }
}

// What a crash, a power cut or a home shared with another machine leaves in the profile's lock
// and the session's: when no process holds the lock, whatever its file says, a launch from any
// session starts as the copy at once and writes who it is.
TEST(SingleCopy, ALockNoProcessHoldsNeverKeepsALaunchOut) {
  enum class Left { absent, empty, garbage, elsewhereGone, elsewhereLiveHere, hereGone, hereNotTidewick };
  struct Row {
    Left left;
    const char* name;
  };
  const std::vector<Row> rows = {
      {Left::absent, "no lock file"},
      {Left::empty, "an empty lock file"},
      {Left::garbage, "a lock file of garbage"},
      {Left::elsewhereGone, "another machine's lock naming a gone pid"},
      {Left::elsewhereLiveHere, "another machine's lock naming a live pid here"},
      {Left::hereGone, "this machine's lock naming a gone pid"},
      {Left::hereNotTidewick, "this machine's lock naming a live pid that is not Tidewick"},
  };
  for (const Row& r : rows) {
    for (const Session s : {Session::desktop, Session::another, Session::none}) {
      const std::string row = std::string(r.name) + ", a launch " + nameOf(s);
      AppWorld w;
      w.offline();
      w.env.insert("TIDEWICK_LOG_STDERR", "1");
      w.env.insert("TIDEWICK_STALL_SAMPLES", "0");
      Stranger stranger;
      ASSERT_TRUE(stranger.p.waitForStarted()) << row;
      const QByteArray here = QSysInfo::machineHostName().toUtf8();
      QByteArray text;
      switch (r.left) {
        case Left::absent: break;
        case Left::empty: text = ""; break;
        case Left::garbage: text = QByteArray("\x01\xff\xfe not a lock \x7f\n\n\n\n", 20); break;
        case Left::elsewhereGone:
          text = QByteArray::number(goneProcess()) + "\ntidewick\nanother-host.invalid\n";
          break;
        case Left::elsewhereLiveHere:
          text = QByteArray::number(stranger.pid()) + "\ntidewick\nanother-host.invalid\n";
          break;
        case Left::hereGone: text = QByteArray::number(goneProcess()) + "\ntidewick\n" + here + "\n"; break;
        case Left::hereNotTidewick: text = QByteArray::number(stranger.pid()) + "\ntidewick\n" + here + "\n"; break;
      }
      if (r.left != Left::absent) {
        ASSERT_TRUE(writeFile(profileLockOf(w), text)) << row;
        ASSERT_TRUE(writeFile(sessionLockOf(w, s), text)) << row;
      }
      QProcessEnvironment env = sessionEnv(w, s);
      env.insert("TIDEWICK_SINGLE_COPY_WAIT_MS", kShortWait);
      Copies copies(w);
      QProcess& launch = copies.start({}, env);
      QString seen;
      EXPECT_TRUE(startsAsTheCopy(launch, seen)) << row << "\n" << seen.toStdString();
      namesNoStranger(seen, row, stranger.pid());
      if (launch.state() != QProcess::Running) continue;
      // It holds the lock now and says so.
      EXPECT_EQ(firstLine(profileLockOf(w)), QByteArray::number(launch.processId())) << row;
      EXPECT_EQ(firstLine(sessionLockOf(w, s)), QByteArray::number(launch.processId())) << row;
      // And a later launch meets it.
      const Finished later = runApp({"tidewick://auth/after-a-left-lock"}, sessionEnv(w, s), 60000);
      EXPECT_EQ(later.code, 0) << row << "\n" << later.err.toStdString();
      copies.running = &launch;
      copies.seen = seen;
      EXPECT_TRUE(copies.logs("open: received tidewick://auth/after-a-left-lock")) << row;
    }
  }
}

// A lock a live process holds: a copy of Tidewick (answering or stopped) is reached or named by
// its pid; a holder on another machine (its lock shared by the network's lock manager) is named
// by its machine at once; a holder here that is not Tidewick is never given as one to kill. Once
// a holder is gone, its lock is taken at once.
TEST(SingleCopy, AHeldLockIsMetOrNamedByItsHolder) {
  enum class Holder { copy, stoppedCopy, anotherMachine, notTidewick };
  struct Row {
    Holder holder;
    const char* name;
  };
  const std::vector<Row> rows = {
      {Holder::copy, "held by a live copy"},
      {Holder::stoppedCopy, "held by a live copy that is stopped"},
      {Holder::anotherMachine, "held by a copy on another machine"},
      {Holder::notTidewick, "held by a process here that is not Tidewick"},
  };
  for (const Row& r : rows) {
    // A copy that holds the lock is met by a launch from each session in turn, as it stands: the
    // launches change nothing in it. A holder that is not a copy is ended by its row.
    const bool byCopy = r.holder == Holder::copy || r.holder == Holder::stoppedCopy;
    std::unique_ptr<AppWorld> world;
    std::unique_ptr<Copies> kept;
    for (const Session s : {Session::desktop, Session::another, Session::none}) {
      const std::string row = std::string(r.name) + ", a launch " + nameOf(s);
      if (!byCopy || !world) {
        kept.reset();
        world = std::make_unique<AppWorld>();
        world->offline();
        world->env.insert("TIDEWICK_LOG_STDERR", "1");
        world->env.insert("TIDEWICK_STALL_SAMPLES", "0");
        kept = std::make_unique<Copies>(*world);
      }
      AppWorld& w = *world;
      Copies& copies = *kept;
      copies.seen.clear();
      std::unique_ptr<Stranger> holder;
      pid_t copyPid = 0;
      if (byCopy) {
        if (!copies.running) {
          ASSERT_TRUE(copies.startFirst()) << row << "\n" << copies.seen.toStdString();
        }
        copyPid = pid_t(copies.running->processId());
        if (r.holder == Holder::stoppedCopy) {
          ASSERT_TRUE(stopForGood(copyPid)) << row;
        }
      } else {
        // The kernel's lock on the profile's lock file, held by a process of its own, and the
        // text a holder writes.
        const QByteArray text =
            r.holder == Holder::anotherMachine
                ? QByteArray("4242\ntidewick\nanother-host.invalid\n")
                : QByteArray::number(goneProcess()) + "\ntidewick\n" + QSysInfo::machineHostName().toUtf8() + "\n";
        ASSERT_TRUE(writeFile(profileLockOf(w), text)) << row;
        holder = std::make_unique<Stranger>("flock", QStringList{"--no-fork", "--exclusive", profileLockOf(w), "sh",
                                                                 "-c", "echo held; exec sleep 600"});
        ASSERT_TRUE(holder->p.waitForReadyRead(kPatienceMs)) << row << ": the helper never took the lock";
        if (r.holder == Holder::notTidewick) {
          ASSERT_TRUE(writeFile(profileLockOf(w), QByteArray::number(holder->pid()) + "\ntidewick\n" +
                                                      QSysInfo::machineHostName().toUtf8() + "\n"))
              << row;
        }
      }
      QProcessEnvironment env = sessionEnv(w, s);
      // A holder that answers is waited for as long as ever; one that cannot be reached is met
      // with a short wait, or none.
      env.insert("TIDEWICK_SINGLE_COPY_WAIT_MS", r.holder == Holder::copy             ? "60000"
                                                 : r.holder == Holder::anotherMachine ? "20000"
                                                                                      : kShortWait);
      QProcess& launch = copies.start({"tidewick://auth/to-the-holder"}, env);
      const Finished f = finish(launch, 90000);
      EXPECT_TRUE(f.normal) << row << ": the launch runs beside the holder, or crashed";
      namesNoStranger(f.err, row, holder ? holder->pid() : -1);
      switch (r.holder) {
        case Holder::copy:
          EXPECT_EQ(f.code, 0) << row << "\n" << f.err.toStdString();
          EXPECT_TRUE(copies.logs("open: received tidewick://auth/to-the-holder")) << row;
          break;
        case Holder::stoppedCopy:
          EXPECT_EQ(f.code, 1) << row;
          EXPECT_TRUE(f.err.contains(QString("Tidewick is running as pid %1 but does not answer. Wait for it, or end "
                                             "it (kill %1) and start Tidewick again.")
                                         .arg(copyPid)))
              << row << "\n"
              << f.err.toStdString();
          ::kill(copyPid, SIGCONT);
          break;
        case Holder::anotherMachine:
          EXPECT_EQ(f.code, 1) << row;
          EXPECT_TRUE(f.errLines().contains(
              "Tidewick is already running for this profile on another-host.invalid (pid 4242), which this launch "
              "cannot reach. Quit it there and start Tidewick again."))
              << row << "\n"
              << f.err.toStdString();
          break;
        case Holder::notTidewick:
          EXPECT_EQ(f.code, 1) << row;
          EXPECT_TRUE(
              f.err.contains(QString("its lock %1 is held by a process that does not answer").arg(profileLockOf(w))))
              << row << "\n"
              << f.err.toStdString();
          EXPECT_FALSE(f.err.contains("kill")) << row << "\n" << f.err.toStdString();
          break;
      }
      if (!holder) continue;
      // The holder ends as a crash or a power cut ends it: its lock is free at once.
      holder->stop();
      QProcess& next = copies.start({}, sessionEnv(w, s));
      QString seen;
      EXPECT_TRUE(startsAsTheCopy(next, seen)) << row << ": after the holder ended\n" << seen.toStdString();
    }
  }
}

// The profile's lock folder where it cannot hold the lock, or open to others: a folder of this
// user's is made private and another user's is moved aside; otherwise the copy runs on the
// session's lock alone and logs why, and a launch in its session still meets it.
TEST(SingleCopy, AProfileLockFolderThatCannotHoldTheLockLeavesTheSessionsLock) {
  struct Mount {
    QString at;
    bool mounted = false;
    bool mount(const QString& options) {
      mounted =
          ::mount("tidewick-test", QFile::encodeName(at).constData(), "tmpfs", 0, options.toUtf8().constData()) == 0;
      return mounted;
    }
    ~Mount() {
      if (mounted) ::umount2(QFile::encodeName(at).constData(), MNT_DETACH);
    }
  };
  struct Row {
    const char* name;
    bool needsRoot;
    // Sets the folder up; gives the start of the line the copy logs, or empty for none.
    std::function<QString(AppWorld&, Mount&)> setUp;
    bool holdsProfileLock;
  };
  const QString alone = "[life] single-copy: running on the session's lock alone: ";
  const std::vector<Row> rows = {
      {"a folder open to others (0755)", false,
       [](AppWorld& w, Mount&) {
         QDir().mkpath(profileLockFolder(w));
         ::chmod(QFile::encodeName(profileLockFolder(w)).constData(), 0755);
         return QString();
       },
       true},
      // Moved aside: left in place, a launch of its owner would hold the lock there beside this copy.
      {"a folder of another user (after a start with sudo)", true,
       [&](AppWorld& w, Mount&) {
         QDir().mkpath(profileLockFolder(w));
         if (::chown(QFile::encodeName(profileLockFolder(w)).constData(), 65534, 65534) != 0) return QString("chown");
         return "[life] single-copy: moved another account's folder " + profileLockFolder(w) + " aside to ";
       },
       true},
      {"a file in place of the data folder", false,
       [&](AppWorld& w, Mount&) {
         const QString data = w.profile() + "/Application Support/Tidewick";
         writeFile(data, "a file\n");
         return alone + "the single-copy folder " + profileLockFolder(w) + " cannot be made: " + data +
                " is a file or a link where a folder belongs.";
       },
       false},
      {"a read-only folder", true,
       [&](AppWorld& w, Mount& m) {
         QDir().mkpath(profileLockFolder(w));
         m.at = profileLockFolder(w);
         if (!m.mount(QString("ro,mode=0700,uid=%1").arg(::geteuid()))) return QString("mount");
         return alone + "the single-copy lock " + profileLockOf(w) + " cannot be taken (Read-only file system).";
       },
       false},
      {"a full disk", true,
       [&](AppWorld& w, Mount& m) {
         QDir().mkpath(profileLockFolder(w));
         m.at = profileLockFolder(w);
         // Room for its own root alone: nothing more can be made in it.
         if (!m.mount(QString("size=4k,nr_inodes=1,mode=0700,uid=%1").arg(::geteuid()))) return QString("mount");
         return alone + "the single-copy lock " + profileLockOf(w) + " cannot be taken (No space left on device).";
       },
       false},
  };
  for (const Row& r : rows) {
    if (r.needsRoot && ::geteuid() != 0) {
      std::printf(
          "[ SKIPPED  ] row \"%s\": making a folder another user's, or mounting one, needs root (CI runs "
          "as root)\n",
          r.name);
      continue;
    }
    AppWorld w;
    w.offline();
    w.env.insert("TIDEWICK_LOG_STDERR", "1");
    w.env.insert("TIDEWICK_STALL_SAMPLES", "0");
    Mount m;
    const QString logged = r.setUp(w, m);
    ASSERT_NE(logged, "chown") << r.name;
    ASSERT_NE(logged, "mount") << r.name << ": " << std::strerror(errno);
    Copies copies(w);
    EXPECT_TRUE(copies.startFirst()) << r.name << "\n" << copies.seen.toStdString();
    if (copies.running->state() != QProcess::Running) continue;
    if (!logged.isEmpty()) {
      EXPECT_TRUE(copies.logs(logged)) << r.name << "\n" << copies.seen.toStdString();
    }
    EXPECT_EQ(QFileInfo::exists(profileLockOf(w)), r.holdsProfileLock) << r.name;
    if (r.holdsProfileLock) {
      struct stat st {};
      ASSERT_EQ(::lstat(QFile::encodeName(profileLockFolder(w)).constData(), &st), 0) << r.name;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << r.name;
    }
    const Finished later = runApp({"tidewick://auth/in-its-session"}, w.env, 60000);
    EXPECT_EQ(later.code, 0) << r.name << "\n" << later.err.toStdString();
    EXPECT_TRUE(copies.logs("open: received tidewick://auth/in-its-session")) << r.name;
    EXPECT_EQ(copies.alive(), 1) << r.name;
  }
}

// Something other than a file at the profile's record or lock, a FIFO that a blocking open would
// wait on for good: a launch never waits on it. In the copy's session it reaches the copy; from
// no session, with only the record to go by, it names the copy within its wait; a FIFO in place
// of the lock with no copy running is cleared, and the launch is the copy.
TEST(SingleCopy, AFifoInPlaceOfTheRecordOrTheLockNeverHoldsALaunch) {
  struct Row {
    const char* name;
    bool copyRuns;
    bool fifoForTheLock;
    Session launch;
  };
  const std::vector<Row> rows = {
      {"a FIFO for the record, a launch in the copy's session", true, false, Session::desktop},
      {"a FIFO for the record, a launch from no session", true, false, Session::none},
      {"a FIFO for the lock and no copy, a launch from no session", false, true, Session::none},
  };
  for (const Row& r : rows) {
    AppWorld w;
    w.offline();
    w.env.insert("TIDEWICK_LOG_STDERR", "1");
    w.env.insert("TIDEWICK_STALL_SAMPLES", "0");
    Copies copies(w);
    pid_t copyPid = 0;
    if (r.copyRuns) {
      ASSERT_TRUE(copies.startFirst()) << r.name << "\n" << copies.seen.toStdString();
      copyPid = pid_t(copies.running->processId());
    }
    const QString record = profileLockOf(w).chopped(5) + ".where";
    const QString fifo = r.fifoForTheLock ? profileLockOf(w) : record;
    QDir().mkpath(profileLockFolder(w));
    QFile::remove(fifo);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << r.name << ": " << std::strerror(errno);
    QProcessEnvironment env = sessionEnv(w, r.launch);
    // A launch that reaches the copy waits for its answer as long as ever; one that cannot, only
    // a short while.
    if (r.launch != Session::desktop) env.insert("TIDEWICK_SINGLE_COPY_WAIT_MS", kShortWait);
    QProcess& launch = copies.start({"tidewick://auth/past-a-fifo"}, env);
    if (!r.copyRuns) {
      QString seen;
      EXPECT_TRUE(startsAsTheCopy(launch, seen)) << r.name << "\n" << seen.toStdString();
      continue;
    }
    const Finished f = finish(launch, 90000);
    EXPECT_TRUE(f.normal) << r.name << ": the launch hangs on the FIFO";
    if (r.launch == Session::desktop) {
      EXPECT_EQ(f.code, 0) << r.name << "\n" << f.err.toStdString();
      EXPECT_TRUE(copies.logs("open: received tidewick://auth/past-a-fifo")) << r.name;
    } else {
      EXPECT_EQ(f.code, 1) << r.name;
      EXPECT_TRUE(f.err.contains(QString("Tidewick is running as pid %1 but does not answer").arg(copyPid)))
          << r.name << "\n"
          << f.err.toStdString();
    }
    EXPECT_EQ(copies.alive(), 1) << r.name;
  }
}

// One profile spelled another way (a trailing slash, a "." on its way, a link to it) is still the
// one profile: a launch so spelled meets the copy. Its usual spelling keeps the name its locks
// always had.
TEST(SingleCopy, OneProfileSpelledTwoWaysHasOneCopy) {
  struct Row {
    const char* name;
    std::function<QString(AppWorld&)> spelling;
  };
  const std::vector<Row> rows = {
      {"with a trailing slash", [](AppWorld& w) { return w.profile() + "/"; }},
      {"with a \".\" on its way", [](AppWorld& w) { return w.root.path() + "/./profile"; }},
      {"through a link",
       [](AppWorld& w) {
         const QString link = w.root.path() + "/profile-link";
         QFile::link(w.profile(), link);
         return link;
       }},
  };
  for (const Row& r : rows) {
    AppWorld w;
    w.offline();
    w.env.insert("TIDEWICK_LOG_STDERR", "1");
    w.env.insert("TIDEWICK_STALL_SAMPLES", "0");
    // The profile as its usual spelling names it.
    w.env.insert("TIDEWICK_PROFILE_DIR", QFileInfo(w.profile()).canonicalFilePath());
    Copies copies(w);
    ASSERT_TRUE(copies.startFirst()) << r.name << "\n" << copies.seen.toStdString();
    EXPECT_TRUE(QFileInfo::exists(profileLockOf(w))) << r.name << ": the key of the usual spelling changed";
    QProcessEnvironment env = w.env;
    env.insert("TIDEWICK_PROFILE_DIR", r.spelling(w));
    QProcess& launch = copies.start({"tidewick://auth/spelled-otherwise"}, env);
    const Finished f = finish(launch, 30000);
    EXPECT_TRUE(f.normal) << r.name << ": the launch runs as a second copy of the profile";
    EXPECT_EQ(f.code, 0) << r.name << "\n" << f.err.toStdString();
    EXPECT_TRUE(copies.logs("open: received tidewick://auth/spelled-otherwise")) << r.name;
    EXPECT_EQ(copies.alive(), 1) << r.name;
  }
}
