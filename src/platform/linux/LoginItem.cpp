#include "platform/LoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/DesktopEntry.h"

namespace platform::LoginItem {
namespace {
QString configHome() {
  const QString v = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!v.isEmpty() && QDir::isAbsolutePath(v)) return v;
  const QString home = qEnvironmentVariable("HOME");
  return (home.isEmpty() ? QDir::homePath() : home) + "/.config";
}

// The [Desktop Entry] group's keys, or nothing when the text holds no such group.
std::optional<QMap<QString, QString>> entryGroup(const QByteArray& text) {
  QMap<QString, QString> keys;
  bool seen = false, inGroup = false;
  for (const QByteArray& raw : text.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(u'[')) {
      inGroup = line == u"[Desktop Entry]";
      seen = seen || inGroup;
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    if (!inGroup || line.startsWith(u'#') || eq <= 0) continue;
    keys.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
  }
  if (!seen) return std::nullopt;
  return keys;
}

QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// A path as a sentence may show it: control characters become spaces.
QString shown(const QByteArray& path) {
  QString s = QString::fromUtf8(path);
  for (QChar& c : s)
    if (c.category() == QChar::Other_Control) c = u' ';
  return s;
}
}  // namespace

QString entryPath() { return configHome() + "/autostart/com.quorvane.tidewick.desktop"; }

std::optional<QString> execFor(const QByteArray& program) {
  if (!program.startsWith('/') || program.contains('=')) return std::nullopt;
  return DesktopEntry::execValue({"env", "TIDEWICK_LOGIN_LAUNCH=1", program});
}

Status status() {
  const QByteArray path = QFile::encodeName(entryPath());
  struct stat st{};
  // A link may point anywhere: it is not the entry we wrote.
  if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return Status::notRegistered;
  QFile f(entryPath());
  if (!f.open(QIODevice::ReadOnly)) return Status::notRegistered;
  const auto keys = entryGroup(f.read(64 * 1024));
  if (!keys || keys->value("Type") != u"Application" || keys->value("Exec").isEmpty()) return Status::notRegistered;
  if (keys->value("Hidden").compare(u"true", Qt::CaseInsensitive) == 0) return Status::notRegistered;
  if (keys->value("X-GNOME-Autostart-enabled").compare(u"false", Qt::CaseInsensitive) == 0)
    return Status::notRegistered;
  return Status::enabled;
}

std::optional<QString> registerProgram(const QByteArray& program) {
  const std::optional<QString> exec = execFor(program);
  if (!exec)
    return QStringLiteral("Tidewick cannot open at login from %1: the path holds a line break, a control character, "
                          "\"=\" or text that is not UTF-8. Move Tidewick to a folder whose name has none of these.")
        .arg(shown(program));
  const QString path = entryPath();
  const QString folder = QFileInfo(path).path();
  if (!QDir().mkpath(folder))
    return QStringLiteral("Tidewick could not create %1 for its autostart entry. Check that the folder is yours and can be written.")
        .arg(folder);
  // A link at our name would send the write elsewhere: replace it with a file of our own.
  struct stat st{};
  const QByteArray raw = QFile::encodeName(path);
  if (::lstat(raw.constData(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(raw.constData());
  QSaveFile out(path);
  const QByteArray text = "[Desktop Entry]\nType=Application\nName=Tidewick\nComment=Opens Tidewick when you log in\nExec=" +
                          exec->toUtf8() + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
    return QStringLiteral("Tidewick could not write its autostart entry in %1: %2. Check that the folder is yours and can be written.")
        .arg(folder, out.errorString());
  return std::nullopt;
}

std::optional<QString> unregister() {
  const QByteArray path = QFile::encodeName(entryPath());
  if (::unlink(path.constData()) == 0) return std::nullopt;
  const int e = errno;
  if (e == ENOENT) return std::nullopt;
  return QStringLiteral("Tidewick could not remove its autostart entry %1: %2. Remove the file to stop Tidewick opening at login.")
      .arg(entryPath(), errnoText(e));
}

}  // namespace platform::LoginItem
