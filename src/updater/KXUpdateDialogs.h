#pragma once
#include <QString>
#include <functional>

// The engine's own dialogs, shown on the main thread without a nested event loop.
namespace KXUpdate {
void presentAlert(const QString& title, const QString& message);
// Calls answer once: true for "Install and Relaunch", false for "Later".
void presentInstallQuestion(const QString& version, qint64 build, std::function<void(bool)> answer);
// Ends every window-modal dialog attached to a window of ours (a sheet would hold up the quit).
void endSheets();
}  // namespace KXUpdate
