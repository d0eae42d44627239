#pragma once
#include <QString>

namespace platform {

// The system log. Lines go to syslog(3) under the application's identifier, tagged with a
// category ("life", "codes", "stall", or a bracketed kit tag), and are mirrored to stderr when
// TIDEWICK_LOG_STDERR=1. The text is always passed as an argument, never as the format.
// Callers never put a secret in a line.
namespace Log {
enum class Level { Debug, Info, Notice, Error, Fault };
void write(const char* category, Level level, const QString& text);
inline void info(const char* category, const QString& text) { write(category, Level::Info, text); }
inline void notice(const char* category, const QString& text) { write(category, Level::Notice, text); }
inline void error(const char* category, const QString& text) { write(category, Level::Error, text); }
// Collects lines in memory instead of (and as well as) the system log, for tests.
void setCapture(bool on);
QStringList captured();
}  // namespace Log

}  // namespace platform
