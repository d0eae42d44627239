#pragma once
#include <sys/types.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

// What /proc says of the processes a test started, directly or through others.
namespace procs {

struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = 0;  // 'T' stopped, 't' held by a tracer, 'Z' ended and not reaped yet
  QByteArray name;
};

// The process `pid`, or one with pid 0 when it is gone.
inline Process of(pid_t pid) {
  QFile f(QString("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return {};
  // pid (name) state ppid ...: the name may hold spaces and brackets, so fields are counted after
  // the last ')'.
  const QByteArray stat = f.readAll();
  const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
  if (open < 0 || close < open) return {};
  const QList<QByteArray> after = stat.mid(close + 2).split(' ');
  if (after.size() < 2 || after[0].isEmpty()) return {};
  return {pid, pid_t(after[1].toInt()), after[0].at(0), stat.mid(open + 1, close - open - 1)};
}

// The children of `parent`, those that ended and wait to be reaped too.
inline QList<Process> childrenOf(pid_t parent) {
  QList<Process> out;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const pid_t pid = pid_t(entry.toInt(&number));
    if (!number) continue;
    const Process p = of(pid);
    if (p.pid != 0 && p.parent == parent) out << p;
  }
  return out;
}

}  // namespace procs
