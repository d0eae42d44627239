// One copy of a profile runs, whatever a launch hands the running copy and whatever state that
// copy is in: the real program under a test profile, its real lock and socket.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>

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
  for (const Launch& l : launches) {
    const std::string row = std::string(l.name) + ", the running copy " + stateName;
    // Each row in a profile of its own, from one copy that answers.
    AppWorld w;
    w.offline();
    w.env.insert("TIDEWICK_LOG_STDERR", "1");
    // How long the running copy waits for the rest of a message cut mid-way.
    w.env.insert("TIDEWICK_SINGLE_COPY_WAIT_MS", "2000");
    QProcessEnvironment launchEnv = w.env;
    if (state == State::stopped) launchEnv.insert("TIDEWICK_SINGLE_COPY_WAIT_MS", kShortWait);
    else launchEnv.remove("TIDEWICK_SINGLE_COPY_WAIT_MS");
    Copies copies(w);
    ASSERT_TRUE(copies.startFirst()) << row << "\n" << copies.seen.toStdString();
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
    const Finished later = runApp({after}, w.env, 30000);
    EXPECT_EQ(later.code, 0) << row << "\n" << later.err.toStdString();
    EXPECT_TRUE(copies.logs("open: received " + after)) << row << "\n" << copies.seen.toStdString();
    EXPECT_EQ(copies.alive(), 1) << row;
    EXPECT_EQ(copies.running->state(), QProcess::Running) << row;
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
  enum class Session { desktop, none, another };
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
    const auto envOf = [&](Session s) {
      QProcessEnvironment e = w.env;
      if (s == Session::none) e.remove("XDG_RUNTIME_DIR");
      if (s == Session::another) {
        const QString other = w.root.path() + "/runtime-2";
        QDir().mkpath(other);
        QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        e.insert("XDG_RUNTIME_DIR", other);
      }
      return e;
    };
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
