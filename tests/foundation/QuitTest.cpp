#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "Processes.h"
#include "RunningCopy.h"

using namespace running;

namespace {

double uptimeSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Whether a thread of `pid` carries the stall watch's name.
bool watchRuns(pid_t pid) {
  const QString tasks = QString("/proc/%1/task").arg(pid);
  for (const QString& t : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks + "/" + t + "/comm");
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("instantclicks.s")) return true;
  }
  return false;
}

// Gone, or a zombie its new parent has not reaped yet.
bool ended(pid_t pid) {
  QFile stat(QString("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray s = stat.readAll();
  const qsizetype close = s.lastIndexOf(')');
  return close < 0 || s.mid(close + 2, 1) == "Z";
}

// Reads what is there without waiting.
void drain(int fd, QByteArray& into) {
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) into.append(buf, n);
}
}  // namespace

// A quit (here a termination signal) while a stall's sample is still being taken: the sampler
// is stopped and joined before main returns. A sampler left running read statics the exit was
// destroying, and the program ended in a crash or a heap error about one quit in a dozen.
// The copy's stderr is a pipe this test fills, so the copy's next log line stalls its main thread
// for as long as the test wants; the sampling tool is a stand-in that stays until it is ended,
// and says so if it ever sees the copy's lock free (main has returned) while it still runs.
TEST(Quit, ASignalDuringAStallSampleEndsTheSamplerBeforeMainReturns) {
  // The watch samples no stall in the machine's first ten minutes.
  if (const double up = uptimeSeconds(); up < 605) {
    std::printf("[ waiting  ] %.0f s for the machine's first ten minutes to pass\n", 605 - up);
    QThread::msleep((unsigned long)((605 - up) * 1000));
  }
  AppWorld w;
  w.offline();
  w.env.insert("TIDEWICK_LOG_STDERR", "1");
  QTemporaryDir tools;
  ASSERT_TRUE(tools.isValid());
  const QString dir = tools.path();
  {
    QFile script(dir + "/eu-stack");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Arguments: -1 -p <pid>. Only the first snapshot is held.
    script.write(QString("#!/bin/sh\n"
                         "mkdir '%1/held' 2>/dev/null || exit 1\n"
                         "echo $$ > '%1/pid.part' && mv '%1/pid.part' '%1/pid'\n"
                         "lock=$(ls \"$XDG_RUNTIME_DIR\"/tidewick/*.lock)\n"
                         "until flock -n \"$lock\" true; do sleep 0.02; done\n"
                         "echo outlived > '%1/outlived'\n"
                         "printf 'TID %%s:\\n#0  0x0000000000401000 main\\n' \"$3\"\n")
                     .arg(dir)
                     .toUtf8());
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  }
  w.env.insert("PATH", dir + ":" + w.env.value("PATH"));

  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // A second opening of the pipe's end of our own: its O_NONBLOCK is not the copy's.
  const int filler =
      ::open(QByteArray("/proc/self/fd/" + QByteArray::number(err[1])).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  ASSERT_EQ(::fcntl(err[0], F_SETFL, O_NONBLOCK), 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<QByteArray> envStore;
  for (const QString& e : w.env.toStringList()) envStore.push_back(e.toUtf8());
  std::vector<char*> envp;
  for (QByteArray& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  QByteArray program = appBinary().toUtf8();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  ASSERT_EQ(spawned, 0);

  QByteArray said;
  auto reap = [&](int ms) {
    int status = -1;
    spinUntil(
        [&] {
          drain(err[0], said);
          return ::waitpid(pid, &status, WNOHANG) == pid;
        },
        ms);
    return status;
  };
  const bool watching = spinUntil([&] {
    drain(err[0], said);
    return watchRuns(pid) && said.contains("launched ");
  });
  if (!watching) {
    ::kill(pid, SIGKILL);
    reap(kPatienceMs);
    FAIL() << "the copy's stall watch never started; it said:\n" << said.toStdString();
  }

  // Full: the copy's next line waits for the test to read.
  const QByteArray block(4096, 'x');
  while (::write(filler, block.constData(), block.size()) > 0) {
  }
  while (::write(filler, "x", 1) > 0) {
  }
  // A relaunch has the copy log "open: relaunch" on its main thread.
  QProcess again;
  startApp(again, {}, w.env);
  const bool sampling = spinUntil([&] { return QFile::exists(dir + "/pid"); });
  drain(err[0], said);
  ::close(filler);
  if (sampling) ::kill(pid, SIGTERM);
  else ::kill(pid, SIGKILL);
  const int status = reap(kPatienceMs);
  drain(err[0], said);
  ::close(err[0]);
  stop(again);  // it is the copy once the first has gone
  ASSERT_TRUE(sampling) << "the watch never sampled the stall; the copy said:\n" << said.toStdString();

  QFile pidFile(dir + "/pid");
  ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
  const pid_t tool = pid_t(pidFile.readAll().trimmed().toInt());
  ASSERT_GT(tool, 0);
  EXPECT_TRUE(spinUntil([&] { return ended(tool); })) << "the sampling tool is still running";
  EXPECT_FALSE(QFile::exists(dir + "/outlived")) << "the sampler still ran when main returned";
  EXPECT_TRUE(WIFEXITED(status)) << "the copy ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : -1)
                                 << "; it said:\n"
                                 << said.toStdString();
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << said.toStdString();
  }
  for (const char* fault : {"AddressSanitizer", "destroying locked mutex", "corrupted"})
    EXPECT_FALSE(said.contains(fault)) << said.toStdString();
  EXPECT_TRUE(said.contains("quitting")) << said.toStdString();
}
