#pragma once
#include <QString>

// The lifecycle log: launch, quit, login-item and e-mail-code lines under the "life" category.
namespace Life {
void log(const QString& line);
// "launched <version> (<build>) from <path>"; a missing or empty version or build reads "?".
QString launchedLine(const char* version, const char* build, const QString& path);
// The self-test mutes it when it begins so its checks write no lines.
void setMuted(bool muted);
bool muted();
}  // namespace Life
