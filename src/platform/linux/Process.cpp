#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/CodeIdentity.h"
#include "platform/OwnedFd.h"

extern char** environ;

namespace platform::Process {

namespace {
std::optional<unsigned long long> startTimeIn(const QByteArray& procDir) {
  const OwnedFd dir(::open(procDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  return CodeIdentity::startTicksAt(dir.fd);
}
}  // namespace

std::optional<QStringList> ownArguments() {
  QFile f(QStringLiteral("/proc/self/cmdline"));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  QStringList out;
  for (const QByteArray& a : f.readAll().split('\0')) out << QString::fromLocal8Bit(a);
  // Every argument ends in a NUL, so the split leaves one empty piece after the last.
  if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
  return out;
}

std::optional<unsigned long long> startTime(qint64 pid) {
  if (pid <= 0) return std::nullopt;
  return startTimeIn(QByteArray("/proc/") + QByteArray::number(pid));
}

std::optional<unsigned long long> ownStartTime() { return startTimeIn(QByteArrayLiteral("/proc/self")); }

bool alive(qint64 pid, unsigned long long startTicks) {
  if (pid <= 0) return false;
  const OwnedFd dir(
      ::open((QByteArray("/proc/") + QByteArray::number(pid)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return false;
  const auto stat = CodeIdentity::statAt(dir.fd);
  return stat && stat->startTicks == startTicks && stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

QString commandName(qint64 pid) {
  if (pid <= 0) return {};
  QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
  if (!comm.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(comm.readAll()).trimmed();
}

QList<qint64> running(const QString& program) {
  QList<qint64> pids;
  const qint64 self = ::getpid();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (number && pid != self && QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget() == program)
      pids << pid;
  }
  return pids;
}

Started startQuiet(const QStringList& argv, Apart apart) {
  std::vector<QByteArray> copies;
  for (const QString& a : argv) copies.push_back(QFile::encodeName(a));
  std::vector<char*> args;
  args.reserve(copies.size() + 1);
  for (QByteArray& c : copies) args.push_back(c.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool setup = !argv.isEmpty() && posix_spawnattr_init(&attr) == 0;
  const bool attrMade = setup;
  const bool actionsMade = posix_spawn_file_actions_init(&actions) == 0;
  setup = setup && actionsMade;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // No signal blocked or ignored by whichever thread of ours starts it.
  const short apartFlag = apart == Apart::session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  setup = setup && posix_spawnattr_setflags(&attr, apartFlag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  setup = setup && (apart == Apart::session || posix_spawnattr_setpgroup(&attr, 0) == 0);
  setup = setup && posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0;
  setup = setup && posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
  setup = setup && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0;
  setup = setup && posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
  // Nothing of ours beyond the three: no socket, no lock, no pipe outlives us in it.
  setup = setup && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  const int setupErrno = errno;
  pid_t pid = -1;
  const int rc = setup ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) : 0;
  if (actionsMade) posix_spawn_file_actions_destroy(&actions);
  if (attrMade) posix_spawnattr_destroy(&attr);
  if (setup && rc == 0) return {pid, true, 0};
  return {-1, setup, setup ? rc : setupErrno};
}

Ending runToEnd(const QString& program, const QStringList& arguments, int seconds, const std::function<bool()>& stop) {
  const Started started = startQuiet(QStringList{program} + arguments, Apart::group);
  if (started.pid < 0) return {Ending::Kind::notStarted, started.setUp ? started.error : 0};
  const pid_t pid = pid_t(started.pid);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, seconds));
  Ending::Kind late = Ending::Kind::exited;
  for (;;) {
    // Looked at without reaping it: until it is reaped its id, and its group's, stay its own.
    siginfo_t info{};
    const int r = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) break;
    if (r < 0 && errno != EINTR) return {Ending::Kind::lost, 0};
    if (stop && stop()) {
      late = Ending::Kind::stopped;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      late = Ending::Kind::timedOut;
      break;
    }
    QThread::msleep(50);
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late != Ending::Kind::exited) return {late, 0};
  if (WIFSIGNALED(status)) return {Ending::Kind::signalled, WTERMSIG(status)};
  return {Ending::Kind::exited, WEXITSTATUS(status)};
}

}  // namespace platform::Process
