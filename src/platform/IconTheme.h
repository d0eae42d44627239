#pragma once
#include <QString>
#include <QStringList>

namespace platform {

// Where the desktop finds our icons by name. An installed copy's icons are in the hicolor theme
// of the data folders; a copy that is not installed (an application folder, the build folder)
// carries an hicolor theme of its own, which a tray host or a notification server is pointed at.
namespace IconTheme {
// hicolor/scalable/apps/<name>.svg in $XDG_DATA_HOME or a folder of $XDG_DATA_DIRS.
bool installed(const QString& name);
// The folder whose hicolor theme holds <name>.svg for this copy: the bundle's
// Contents/Resources/icons, else icons/ beside the program; empty when neither does.
QString localThemePath(const QString& name);
// The icon's file in that theme; empty when there is none.
QString localFile(const QString& name);
// The rule, open to tests: the first of `themes` whose hicolor theme holds the icon.
QString firstHolding(const QStringList& themes, const QString& name);
}  // namespace IconTheme

}  // namespace platform
