/*
 * Finds the folder that holds a named SVG icon, in the desktop's data folders or in the program's
 * own. Both searches build a list for firstHolding(), which returns the first match, so the order
 * of the list is the order of preference.
 */
#include "platform/IconTheme.h"

#include <QDir>
#include <QFileInfo>

#include "platform/Bundle.h"
#include "platform/Paths.h"

namespace platform::IconTheme {
namespace {
QString relative(const QString& name) {
  return QStringLiteral("hicolor/scalable/apps/") + name + QStringLiteral(".svg");
}
}  // namespace

QString firstHolding(const QStringList& themes, const QString& name) {
  // An empty entry is skipped, as it would turn into a path from the root.
  for (const QString& t : themes)
    if (!t.isEmpty() && QFileInfo(t + '/' + relative(name)).isFile()) return t;
  return {};
}

bool installed(const QString& name) {
  QStringList themes;
  for (const QString& d : Paths::dataDirs()) themes << d + QStringLiteral("/icons");
  return !firstHolding(themes, name).isEmpty();
}

QString localThemePath(const QString& name) {
  const QString program = QFileInfo(Bundle::executable()).absolutePath();
  QStringList themes;
  if (Bundle::isAppFolder()) themes << Bundle::path() + QStringLiteral("/Contents/Resources/icons");
  themes << program + QStringLiteral("/icons");
  return firstHolding(themes, name);
}

QString localFile(const QString& name) {
  const QString theme = localThemePath(name);
  // No theme must give an empty result, not a path starting at "/hicolor".
  return theme.isEmpty() ? QString() : theme + '/' + relative(name);
}

}  // namespace platform::IconTheme
