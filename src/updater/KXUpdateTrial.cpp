// A build a swap put in place is on trial until it has stayed up a while or quit normally: the
// previous bundle waits at ".old" until then. A build that crashes at start or soon after, or
// hangs, never gets that far; its next start puts the previous bundle back and runs that.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QThread>

#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "updater/KXUpdate.h"

namespace KXUpdate {
namespace {
// Before the engine exists: straight to the updater log and the system log.
void note(const QString& message) {
  platform::Log::write("KXUpdate", platform::Log::Level::Notice, message);
  const QString when = QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  appendLogLine(when + " app: " + message + "\n");
}

// TERM, and KILL for what is still there ten seconds later: a copy that hangs holding the
// single-copy lock would take the previous build's start for a second copy.
void endCopiesOf(const QString& program) {
  QList<qint64> pids = platform::Process::running(program);
  if (pids.isEmpty()) return;
  QStringList named;
  for (const qint64 pid : pids) named << QString::number(pid);
  note(QStringLiteral("ending the copy of %1 that never stayed up (pid %2)").arg(program, named.join(u' ')));
  for (const qint64 pid : pids) ::kill(pid_t(pid), SIGTERM);
  for (int i = 0; i < 100 && !(pids = platform::Process::running(program)).isEmpty(); ++i) QThread::msleep(100);
  for (const qint64 pid : pids) ::kill(pid_t(pid), SIGKILL);
  for (int i = 0; i < 600 && !platform::Process::running(program).isEmpty(); ++i) QThread::msleep(100);
}

bool isFolder(const QString& path) {
  const QFileInfo f(path);
  return f.isDir() && !f.isSymLink();
}
}  // namespace

QString trialPathFor(const QString& bundlePath) {
  QString lock = lockPathFor(bundlePath);
  lock.chop(int(qstrlen(".swaplock")));
  return lock + ".trial";
}

void recoverAtLaunch(char** argv) {
  // A run with an option is a test or auxiliary mode, not a start of the application.
  if (!platform::Bundle::isAppFolder() || (argv[0] && argv[1] && argv[1][0] == '-' && argv[1][1] == '-')) return;
  const QString bundle = platform::Bundle::path();
  const QString trial = trialPathFor(bundle);
  // Only a swap script writes the record; a start with no update behind it has none to keep.
  QFile record(trial);
  if (!record.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::ExistingOnly)) return;
  record.seek(0);
  const QList<QByteArray> lines = record.readAll().split('\n');
  const QString previous = QFile::decodeName(lines.value(0));
  const bool startedBefore = lines.contains(QByteArray("start"));
  // A swap script holding the lock opened this copy and judges it itself.
  const int fd =
      ::open(QFile::encodeName(lockPathFor(bundle)).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const bool scriptAtWork = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  // A start that came up and still runs: this one is a second copy, which hands over to it.
  const bool upAndRunning =
      lines.contains(QByteArray("confirmed")) && !platform::Process::running(platform::Bundle::executable()).isEmpty();
  if (scriptAtWork || !startedBefore || upAndRunning) {
    record.write("start\n");
    record.flush();
    ::fsync(record.handle());
    if (fd >= 0) ::close(fd);
    return;
  }
  record.close();
  const QString old = previous + ".old";
  if (previous.isEmpty() || !isFolder(old)) {
    note(QStringLiteral("the build at %1 did not stay up after its last start, but no previous bundle waits at %2")
             .arg(bundle, old));
    QFile::remove(trial);
    ::close(fd);
    return;
  }
  endCopiesOf(platform::Bundle::executable());
  bool back = false;
  if (previous == bundle) {
    back = platform::Paths::exchange(old, bundle);
  } else if (!QFileInfo::exists(previous)) {
    back = ::rename(QFile::encodeName(old).constData(), QFile::encodeName(previous).constData()) == 0;
  }
  if (!back) {
    note(QStringLiteral("the build at %1 did not stay up after its last start; putting back %2 FAILED")
             .arg(bundle, old));
    ::close(fd);
    return;
  }
  ::sync();
  QDir(previous == bundle ? old : bundle).removeRecursively();
  QFile::remove(trial);
  ::close(fd);
  note(QStringLiteral("the build at %1 did not stay up after its last start; the previous bundle is back at %2")
           .arg(bundle, previous));
  const QString exe =
      platform::Bundle::readInfo(previous + "/Contents/Info").value(QStringLiteral("CFBundleExecutable"));
  if (exe.isEmpty() || exe == QLatin1String(".") || exe == QLatin1String("..") || exe.contains(u'/')) return;
  const QByteArray program = QFile::encodeName(previous + "/Contents/MacOS/" + exe);
  ::execv(program.constData(), argv);
  note(QStringLiteral("opening the previous bundle at %1 FAILED: %2")
           .arg(previous, QString::fromLocal8Bit(strerror(errno))));
}

bool settleLaunch() {
  const QString bundle = bundlePath();
  if (bundle.isEmpty()) return false;
  const QString trial = trialPathFor(bundle);
  if (!QFile::exists(trial) || !QFile::remove(trial)) return false;
  trace(QStringLiteral("this build stayed up: the previous bundle is no longer kept"));
  return true;
}

}  // namespace KXUpdate
