// The updater log (shared with the swap script, append only) and the texts users see.
#include <unistd.h>

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <cerrno>

#include "platform/FileAccess.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "updater/KXUpdate.h"

namespace KXUpdate {

QString logPath() {
  static const QString path = platform::Paths::stateFolder() + "/updater.log";
  return path;
}

// Short writes are carried on from where they stopped: if 4 of 10 bytes go out, the next call
// offers the remaining 6. On failure the result still holds the count already written, beside the
// error.
WriteResult writeAll(int fd, const QByteArray& bytes) {
  qint64 done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it; otherwise a stale value would
    // be reported.
    return {done, n == 0 ? EIO : errno};
  }
  return {done, 0};
}

void appendLogLine(const QString& line) { platform::FileAccess::appendToLog(logPath(), line.toUtf8(), kLogLimit); }

void systemLog(const QString& message) { platform::Log::write("KXUpdate", platform::Log::Level::Notice, message); }

// The platform log gets the message at once; the file line is queued, and its time is taken when
// the queue reaches it.
void trace(const QString& message) {
  platform::Log::write("KXUpdate", platform::Log::Level::Info, message);
  engine().logQueue().async([message] {
    const QString when = QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    appendLogLine(when + " app: " + message + "\n");
  });
}

void flushLog() {
  platform::SerialQueue& log = engine().logQueue();
  // The empty block returns only after the lines queued before it. From the queue itself that wait
  // would never end, so it is skipped.
  if (!log.isCurrent()) log.sync([] {});
}

void status(const QString& message) {
  trace(message);
  onMain([message] { engine().hooks.onStatus(message); });
}

QString appDisplayName() {
  const QMap<QString, QString> info = runningInfo();
  const auto it = info.constFind(QStringLiteral("CFBundleName"));
  // A name that is present but empty gives "the app"; only a missing one falls back to the
  // bundle's file name.
  if (it != info.constEnd()) return it->isEmpty() ? QStringLiteral("the app") : *it;
  const QString name = QFileInfo(bundlePath()).completeBaseName();
  return name.isEmpty() ? QStringLiteral("the app") : name;
}

// Need rounds up and free space rounds down, so a shortfall of one byte still shows: 1048577
// needed against 1048576 free reads as 2 MB and 1 MB.
Error noRoom(qint64 needed, qint64 free, const QString& folder) {
  constexpr qint64 MB = 1024LL * 1024;
  Error e = err(QStringLiteral("not enough disk space: %1 MB needed, %2 MB free on %3")
                    .arg((needed + MB - 1) / MB)
                    .arg(std::max<qint64>(free, 0) / MB)
                    .arg(folder));
  e.shown = true;
  e.roomNeeded = needed;
  e.roomFolder = folder;
  return e;
}

QString plainFailure(const Error& error) {
  if (!error.plain.isEmpty()) return error.plain;
  if (error.shown) return error.description;
  // No step hands this a transfer error: the download reports its own "download failed".
  return QStringLiteral("The update could not be installed. Try again in a moment; %1 keeps working as it is.")
      .arg(appDisplayName());
}

// The C locale keeps the form fixed: 14:05 gives "2:05pm".
QString timeStamp() { return QLocale::c().toString(QTime::currentTime(), QStringLiteral("h:mmAP")).toLower(); }

}  // namespace KXUpdate
