// After an update moved the bundle to a new name, the desktop entries this application owns
// (its autostart entry and its URL-scheme entry) still name the old executable: the relaunched
// copy points them at itself.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "platform/DesktopEntry.h"
#include "platform/LoginItem.h"
#include "platform/Paths.h"
#include "updater/KXUpdate.h"

namespace KXUpdate {

namespace {
// Only a program inside an application folder that is gone: the path this copy had.
bool gone(const QString& program, const QString& executable) {
  return QDir::isAbsolutePath(program) && program.contains(QLatin1String(".app/Contents/MacOS/")) &&
         program != executable && !QFileInfo::exists(program);
}
}  // namespace

QStringList refreshDesktopEntries(const QString& identifier, const QString& executable) {
  QStringList rewritten;
  if (identifier.isEmpty() || identifier.contains(u'/') || executable.isEmpty()) return rewritten;
  const QString autostart = platform::Paths::configHome() + "/autostart/" + identifier + ".desktop";
  const QStringList files = {autostart, platform::Paths::dataHome() + "/applications/" + identifier + ".desktop"};
  // What starts at login passes the login item's own rule, whoever writes the entry.
  const std::optional<QString> unsafe = platform::LoginItem::changeableByOthers(executable);
  for (const QString& path : files) {
    QFile f(path);
    if (QFileInfo(path).isSymLink() || !f.open(QIODevice::ReadOnly)) continue;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    f.close();
    QStringList out;
    bool changed = false;
    for (const QString& line : lines) {
      const qsizetype eq = line.indexOf(u'=');
      const QString key = eq > 0 ? line.left(eq).trimmed() : QString();
      if (key == QLatin1String("TryExec")) {
        // A plain path, no command line.
        const QString program = platform::DesktopEntry::unescaped(line.mid(eq + 1).trimmed());
        if (!gone(program, executable) || (path == autostart && unsafe)) {
          out << line;
          continue;
        }
        trace(QStringLiteral("the desktop entry %1 named %2; it now names %3").arg(path, program, executable));
        out << key + "=" + platform::DesktopEntry::escaped(executable);
        changed = true;
        continue;
      }
      if (key != QLatin1String("Exec")) {
        out << line;
        continue;
      }
      // Read and written back through the one reader and writer of the format.
      std::optional<platform::DesktopEntry::ExecLine> exec = platform::DesktopEntry::execArguments(line.mid(eq + 1));
      if (!exec) {
        out << line;
        continue;
      }
      QList<QByteArray>& args = exec->argv;
      // The program may follow "env NAME=value …", as the autostart entry runs it.
      qsizetype at = 0;
      if (!args.isEmpty() && (args[0] == "env" || args[0].endsWith("/env")))
        for (at = 1; at < args.size() && args[at].contains('=') && !args[at].startsWith('/');) ++at;
      if (at >= args.size() || !gone(QString::fromUtf8(args[at]), executable)) {
        out << line;
        continue;
      }
      const QString program = QString::fromUtf8(args[at]);
      if (path == autostart && unsafe) {
        trace(QStringLiteral(
                  "the autostart entry %1 names %2, which is gone; it stays so, since other accounts can change %3")
                  .arg(path, program, *unsafe));
        out << line;
        continue;
      }
      args[at] = QFile::encodeName(executable);
      const std::optional<QString> value = platform::DesktopEntry::execValue(args, exec->fieldCode);
      if (!value) {
        trace(
            QStringLiteral("the desktop entry %1 names %2, which is gone; it stays so, since no Exec line can name %3")
                .arg(path, program, executable));
        out << line;
        continue;
      }
      trace(QStringLiteral("the desktop entry %1 named %2; it now names %3").arg(path, program, executable));
      out << key + "=" + *value;
      changed = true;
    }
    if (!changed) continue;
    QSaveFile save(path);
    if (save.open(QIODevice::WriteOnly) && save.write(out.join(u'\n').toUtf8()) >= 0 && save.commit())
      rewritten << path;
  }
  return rewritten;
}

}  // namespace KXUpdate
