/*
 * Formats lifecycle lines and sends them to the platform log unless a process-wide atomic flag
 * mutes them.
 */
#include "core/Life.h"

#include <atomic>

#include "platform/Log.h"

namespace Life {

namespace {
std::atomic<bool> gMuted{false};
}

void log(const QString& line) {
  if (gMuted.load()) return;
  platform::Log::notice("life", line);
}

QString launchedLine(const char* version, const char* build, const QString& path) {
  auto text = [](const char* v) {
    const QString t = v ? QString::fromUtf8(v).trimmed() : QString();
    return t.isEmpty() ? QStringLiteral("?") : t;
  };
  // One arg() call fills all three places, so a "%2" inside a version or path is not replaced.
  return QStringLiteral("launched %1 (%2) from %3").arg(text(version), text(build), path);
}

void setMuted(bool muted) { gMuted.store(muted); }
bool muted() { return gMuted.load(); }

}  // namespace Life
