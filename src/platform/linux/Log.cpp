/*
 * Writes each message to syslog and, on request, to stderr and an in-memory list. setCapture()
 * switches the list on and off and captured() returns a copy; one mutex guards both the flag and
 * the list.
 */
#include "platform/Log.h"

#include <syslog.h>
#include <QMutex>
#include <QStringList>
#include <cstdio>

namespace platform::Log {
namespace {
QMutex gMutex;
bool gCapture = false;
QStringList gLines;

int priority(Level l) {
  switch (l) {
    case Level::Debug: return LOG_DEBUG;
    case Level::Info: return LOG_INFO;
    case Level::Notice: return LOG_NOTICE;
    case Level::Error: return LOG_ERR;
    case Level::Fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

void openOnce() {
  // A static initialiser runs once, even when several threads log their first line together.
  static bool opened = [] {
    openlog("com.quorvane.tidewick", LOG_PID, LOG_USER);
    return true;
  }();
  (void)opened;
}
}  // namespace

void write(const char* category, Level level, const QString& text) {
  const QString line = QStringLiteral("[%1] %2").arg(QString::fromUtf8(category), text);
  const QByteArray bytes = line.toUtf8();
  openOnce();
  // The text is an argument, never the format, so a percent sign in it is harmless.
  syslog(priority(level), "%s", bytes.constData());
  if (qEnvironmentVariable("TIDEWICK_LOG_STDERR") == "1") std::fprintf(stderr, "%s\n", bytes.constData());
  QMutexLocker lock(&gMutex);
  if (gCapture) gLines.append(line);
}

void setCapture(bool on) {
  QMutexLocker lock(&gMutex);
  gCapture = on;
  // Switching off clears too, so captured() must be called before that.
  gLines.clear();
}

QStringList captured() {
  QMutexLocker lock(&gMutex);
  return gLines;
}

}  // namespace platform::Log
