#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

// Where Tidewick keeps its files. Under a test profile (TIDEWICK_PROFILE_DIR) the support,
// Messages, preference, cache and state folders move into the profile; the system log stays.
namespace Paths {
QString home();
// The home the account record names (never $HOME, which whoever starts the program sets), links
// resolved: the ~/Applications that decides what may start at login and where updates install.
QString accountHome();
// The test profile's directory, fixed at first use; empty when no profile is active.
QString profileDir();
bool profileActive();
// $XDG_DATA_HOME/Tidewick, or <profile>/Application Support/Tidewick.
QString supportFolder();
// $XDG_CACHE_HOME/Tidewick, or <profile>/Caches/Tidewick.
QString cacheFolder();
// $XDG_STATE_HOME/Tidewick, or <profile>/State/Tidewick: log files and the updater's locks.
QString stateFolder();
// $XDG_CONFIG_HOME/Tidewick, or <profile>/Preferences: one JSON file per defaults suite.
QString preferencesFolder();
// <profile>/Preferences: where a profile keeps its suites, also seen from outside it.
QString preferencesFolderOf(const QString& profile);
// $HOME/Library/Messages, or <profile>/Messages.
QString messagesFolder();
QString codeSocketPath();
// $XDG_DATA_HOME/applications, or <profile>/Applications: the user's own desktop entries.
QString applicationsFolder();
// $XDG_CONFIG_HOME/mimeapps.list, or <profile>/Preferences/mimeapps.list: the user's default
// handlers.
QString mimeAppsList();
// $XDG_DATA_HOME, then each folder of $XDG_DATA_DIRS (/usr/local/share:/usr/share without it):
// where installed data such as icon themes is looked for. Never moved by a profile.
QStringList dataDirs();
// $XDG_CONFIG_HOME and $XDG_DATA_HOME themselves (~/.config, ~/.local/share without them), where
// the desktop looks for autostart and application entries. Never moved by a profile.
QString configHome();
QString dataHome();
// $XDG_STATE_HOME itself (~/.local/state without it). Never moved by a profile.
QString stateHome();
// The user's pictures: $XDG_PICTURES_DIR when absolute, else the user-dirs.dirs entry, else
// ~/Pictures. Never moved by a profile.
QString picturesFolder();
QString stallsFolder();
// True when `path` lies inside `folder` (compared with a trailing "/", so /tmp/p2 is not in /tmp/p).
bool isUnder(const QString& path, const QString& folder);
// Creates the folder and its parents, owner-only for the ones it makes.
bool ensureFolder(const QString& path);
// The bytes this account may still write on the file system holding `path`; nothing when it
// cannot be told.
std::optional<qint64> freeSpace(const QString& path);
// Swaps what two paths in one file system name, in one step (either both or neither).
bool exchange(const QString& a, const QString& b);
}  // namespace Paths

}  // namespace platform
