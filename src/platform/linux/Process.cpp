#include "platform/Process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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

QString ownImage() {
  const QString image = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
  return image.endsWith(QLatin1String(" (deleted)")) ? QString() : image;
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

namespace {

// A child that must end with the thread that started it: no spawn attribute asks the kernel for
// that, so it is forked and set up by hand, as posix_spawn would, before the exec. Between the
// fork and the exec only async-signal-safe calls run: other threads of ours may hold locks.
Started forkInGroup(char* const* args) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, false, errno};
  const pid_t parent = ::getpid();
  sigset_t all, before, none;
  sigfillset(&all);
  sigemptyset(&none);
  // No handler of ours runs in the child before it has set every signal back to its default.
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int out = report[1];
    const auto fail = [&out](int e) {
      (void)!::write(out, &e, sizeof e);
      ::_exit(127);
    };
    if (::setpgid(0, 0) != 0) fail(errno);
    // Killed when the thread that started it ends, which waits for it: so a copy of ours that is
    // killed meanwhile leaves no probe behind. A parent gone before the request took is caught by
    // the look after it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL and SIGSTOP refuse
    if (out <= 2) {
      out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
      if (out < 0) fail(errno);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    for (int fd = 0; fd <= 2; ++fd)
      if (fd != null && ::dup2(null, fd) < 0) fail(errno);
    // Nothing of ours beyond the three and the report, which closes itself at the exec.
    if (out > 3) ::close_range(3, unsigned(out) - 1, 0);
    ::close_range(unsigned(out) + 1, ~0U, 0);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args, environ);
    fail(errno);
    ::_exit(127);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, false, forkError};
  }
  // The report closes unread at a successful exec; a failure before it sends its error number.
  int error = 0;
  ssize_t n;
  do n = ::read(report[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != ssize_t(sizeof error)) return {pid, true, 0};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {-1, true, error};
}

}  // namespace

Started startQuiet(const QStringList& argv, Apart apart) {
  std::vector<QByteArray> copies;
  for (const QString& a : argv) copies.push_back(QFile::encodeName(a));
  std::vector<char*> args;
  args.reserve(copies.size() + 1);
  for (QByteArray& c : copies) args.push_back(c.data());
  args.push_back(nullptr);
  if (argv.isEmpty()) return {-1, false, EINVAL};
  if (apart == Apart::group) return forkInGroup(args.data());

  // The posix_spawn calls answer their error number instead of setting errno: the first one
  // that fails is the one told.
  int failed = 0;
  const auto step = [&failed](int rc) {
    if (failed == 0) failed = rc;
    return failed == 0;
  };
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  const bool attrMade = step(posix_spawnattr_init(&attr));
  const bool actionsMade = attrMade && step(posix_spawn_file_actions_init(&actions));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // No signal blocked or ignored by whichever thread of ours starts it.
  const bool setup =
      actionsMade &&
      step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) &&
      step(posix_spawnattr_setsigmask(&attr, &none)) && step(posix_spawnattr_setsigdefault(&attr, &all)) &&
      step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) &&
      step(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) &&
      step(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0)) &&
      // Nothing of ours beyond the three: no socket, no lock, no pipe outlives us in it.
      step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
  pid_t pid = -1;
  const int rc = setup ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) : 0;
  if (actionsMade) posix_spawn_file_actions_destroy(&actions);
  if (attrMade) posix_spawnattr_destroy(&attr);
  if (!setup) return {-1, false, failed};
  if (rc == 0) return {pid, true, 0};
  return {-1, true, rc};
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
