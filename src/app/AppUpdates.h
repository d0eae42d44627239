#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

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

// Where updates come from: the update host, the keys whose builds are accepted, and a
// certificate file the updater alone trusts besides the system's (empty: none).
struct Source {
  QString feedBase;
  QStringList keys;
  QString trustPEM;
};
// The address and keys this build was configured with; both empty keeps the updater off.
Source compiledSource();
// The update host a test profile names in its own defaults (Settings::updateFeedBase, updateKeys,
// updateTrustPEM): taken only under an active profile, for an https address on this machine,
// well-formed keys and an absolute certificate path. Nothing when the profile names none;
// `why` says what made a named one unusable.
std::optional<Source> profileSource(bool profileActive, const QVariant& feedBase, const QVariant& keys,
                                    const QVariant& trustPEM, QString* why = nullptr);
// "tidewick-linux-<arch>", or empty (updater off) when the source has no feed address or keys.
QString appKey(const Source& source);
// Sets the updater's key, feed and keys: first thing at launch, so the menus built before the
// updater starts know whether this build updates at all.
void configure();
// Last step of did-finish-launching: adopts the updater's experience layer with the menus that
// get the update items, and starts it.
void start(std::function<QList<QMenu*>()> menus);
}  // namespace AppUpdates
