#include "platform/Bundle.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace platform::Bundle {
namespace {
struct Snapshot {
  QString executable;
  QString folder;
  QMap<QString, QString> info;
};

Snapshot take() {
  Snapshot s;
  // The kernel's name for our image, links resolved; it stays right if the file moves later.
  s.executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  if (s.executable.isEmpty()) s.executable = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
  s.folder = appFolderOf(s.executable);
  if (!s.folder.isEmpty()) s.info = readInfo(s.folder + "/Contents/Info");
  return s;
}

// Taken while the process starts, before anything can replace the bundle under us.
const Snapshot& snapshot() {
  static const Snapshot s = take();
  return s;
}
[[maybe_unused]] const bool takenAtStart = (snapshot(), true);
}  // namespace

QString appFolderOf(const QString& executablePath) {
  // Only the folder right above Contents/MacOS is ours: a copy nested inside another bundle
  // (Other.app/Contents/Library/Tidewick.app) is its own bundle, never the one around it.
  const QStringList parts = executablePath.split(u'/', Qt::SkipEmptyParts);
  const qsizetype n = parts.size();
  if (n < 4 || parts[n - 2] != QLatin1String("MacOS") || parts[n - 3] != QLatin1String("Contents")) return {};
  const QString& bundle = parts[n - 4];
  if (bundle.size() < 5 || !bundle.toLower().endsWith(QLatin1String(".app"))) return {};
  return "/" + parts.mid(0, n - 3).join(u'/');
}

QMap<QString, QString> readInfo(const QString& file) {
  QMap<QString, QString> values;
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return values;
  // A manifest is a few lines; anything far larger is not one.
  const QByteArray raw = f.read(256LL * 1024);
  for (QString line : QString::fromUtf8(raw).split(u'\n')) {
    if (line.endsWith(u'\r')) line.chop(1);
    if (line.trimmed().isEmpty() || line.trimmed().startsWith(u'#')) continue;
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0) continue;
    values.insert(line.left(eq).trimmed(), line.mid(eq + 1));
  }
  return values;
}

QString path() {
  const Snapshot& s = snapshot();
  return s.folder.isEmpty() ? s.executable : s.folder;
}

QString executable() { return snapshot().executable; }

bool isAppFolder() { return !snapshot().folder.isEmpty(); }

const QMap<QString, QString>& info() { return snapshot().info; }

std::optional<QString> infoString(const QString& key) {
  const auto& values = info();
  const auto it = values.constFind(key);
  if (it == values.constEnd()) return std::nullopt;
  return *it;
}

}  // namespace platform::Bundle
