#include "platform/Process.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/CodeIdentity.h"
#include "platform/OwnedFd.h"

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

}  // namespace platform::Process
