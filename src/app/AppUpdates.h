#pragma once
#include <QList>
#include <functional>

class QMenu;

// The application's side of the updater: its key, feed and keys, the experience layer and the
// marks a relaunch leaves in the environment.
namespace AppUpdates {
// Reads and removes KX_BACKGROUND_LAUNCH and KX_FOREGROUND_LAUNCH (nothing this process starts
// inherits them); call first thing in main.
void takeLaunchMarks();
// This launch is a relaunch the updater asked for in the background: it never takes the focus,
// and a window it shows at launch is shown minimised.
bool backgroundLaunch();
// "tidewick-linux-<arch>", or empty (updater off) when this build has no feed address or keys.
QString appKey();
// Last step of did-finish-launching: configures the updater, adopts its experience layer with
// the menus that get the update items, and starts it.
void start(std::function<QList<QMenu*>()> menus);
}  // namespace AppUpdates
