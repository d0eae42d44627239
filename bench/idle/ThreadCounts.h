#pragma once
// Per-thread context switches and CPU of a process, read from /proc/<pid>/task/*: voluntary and
// involuntary switches from status, CPU nanoseconds from schedstat.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <map>

namespace threadcounts {

struct ThreadCounts {
  QString name;
  qint64 switches = 0, voluntary = 0, cpuNs = 0;
};
using Counts = std::map<qint64, ThreadCounts>;  // by thread id

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline qint64 field(const QByteArray& status, const char* key) {
  const QRegularExpression re(QString("^%1:\\s*(\\d+)").arg(key), QRegularExpression::MultilineOption);
  const auto m = re.match(QString::fromLatin1(status));
  return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

// `pid` "self" reads this process.
inline Counts read(const QString& pid) {
  Counts out;
  const QString base = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString& tid : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QByteArray status = readFile(base + '/' + tid + "/status");
    if (status.isEmpty()) continue;
    ThreadCounts t;
    t.name = QString::fromUtf8(readFile(base + '/' + tid + "/comm")).trimmed();
    t.voluntary = field(status, "voluntary_ctxt_switches");
    t.switches = t.voluntary + field(status, "nonvoluntary_ctxt_switches");
    t.cpuNs = readFile(base + '/' + tid + "/schedstat").split(' ').value(0).toLongLong();
    out[tid.toLongLong()] = t;
  }
  return out;
}

}  // namespace threadcounts
