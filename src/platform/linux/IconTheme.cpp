#include "platform/IconTheme.h"

#include <QDir>
#include <QFileInfo>

#include "platform/Bundle.h"

namespace platform::IconTheme {
namespace {
QString relative(const QString& name) { return QStringLiteral("hicolor/scalable/apps/") + name + QStringLiteral(".svg"); }

QStringList dataDirs() {
  QStringList out;
  const QString home = qEnvironmentVariable("XDG_DATA_HOME");
  out << (home.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/share") : home);
  QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
  if (dirs.isEmpty()) dirs = QStringLiteral("/usr/local/share:/usr/share");
  out << dirs.split(':', Qt::SkipEmptyParts);
  return out;
}
}  // namespace

QString firstHolding(const QStringList& themes, const QString& name) {
  for (const QString& t : themes)
    if (!t.isEmpty() && QFileInfo(t + '/' + relative(name)).isFile()) return t;
  return {};
}

bool installed(const QString& name) {
  QStringList themes;
  for (const QString& d : dataDirs()) themes << d + QStringLiteral("/icons");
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
  return theme.isEmpty() ? QString() : theme + '/' + relative(name);
}

}  // namespace platform::IconTheme
