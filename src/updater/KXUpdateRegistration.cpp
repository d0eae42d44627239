// After an update moved the bundle to a new name, the desktop entries this application owns
// (its autostart entry and its URL-scheme entry) still name the old executable: the relaunched
// copy points them at itself.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <functional>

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

// The entries this application owns that start its program: the autostart entry first, then the
// menu entries and the sign-in handler's, in the user's folder and a profile's.
QStringList entryFiles(const QString& identifier) {
  QStringList files = {platform::Paths::configHome() + "/autostart/" + identifier + ".desktop"};
  for (const QString& folder : {platform::Paths::dataHome() + "/applications", platform::Paths::applicationsFolder()})
    for (const QString& name : {identifier + ".desktop", identifier + ".signin.desktop"})
      if (!files.contains(folder + "/" + name)) files << folder + "/" + name;
  return files;
}

struct Rewrite {
  QString path;
  QStringList pairs;  // each line changed, then the line in its place
  QStringList lines;  // the whole entry afterwards
};

// The entries in which `replace` picks a program to be named `executable` instead. `unsafeFor`:
// the program whose places decide whether the autostart entry may be changed. `say` logs.
QList<Rewrite> rewrites(const QString& identifier, const QString& executable,
                        const std::function<bool(const QString&)>& replace, const QString& unsafeFor, bool say) {
  QList<Rewrite> result;
  if (identifier.isEmpty() || identifier.contains(u'/') || executable.isEmpty()) return result;
  const QStringList files = entryFiles(identifier);
  const QString& autostart = files.first();
  // What starts at login passes the login item's own rule, whoever writes the entry.
  const std::optional<QString> unsafe = platform::LoginItem::changeableByOthers(unsafeFor);
  const auto trace = [say](const QString& line) {
    if (say) KXUpdate::trace(line);
  };
  for (const QString& path : files) {
    QFile f(path);
    if (QFileInfo(path).isSymLink() || !f.open(QIODevice::ReadOnly)) continue;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    f.close();
    QStringList out;
    QStringList pairs;
    bool changed = false;
    for (const QString& line : lines) {
      const qsizetype eq = line.indexOf(u'=');
      const QString key = eq > 0 ? line.left(eq).trimmed() : QString();
      if (key == QLatin1String("TryExec")) {
        // A plain path, no command line.
        const QString program = platform::DesktopEntry::unescaped(line.mid(eq + 1).trimmed());
        if (!replace(program) || (path == autostart && unsafe)) {
          out << line;
          continue;
        }
        trace(QStringLiteral("the desktop entry %1 named %2; it now names %3").arg(path, program, executable));
        out << key + "=" + platform::DesktopEntry::escaped(executable);
        pairs << line << out.last();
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
      if (at >= args.size() || !replace(QString::fromUtf8(args[at]))) {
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
      pairs << line << out.last();
      changed = true;
    }
    if (changed) result.append(Rewrite{path, pairs, out});
  }
  return result;
}
}  // namespace

QStringList refreshDesktopEntries(const QString& identifier, const QString& executable) {
  QStringList rewritten;
  const auto isGone = [&executable](const QString& program) { return gone(program, executable); };
  for (const Rewrite& r : rewrites(identifier, executable, isGone, executable, true)) {
    QSaveFile save(r.path);
    if (save.open(QIODevice::WriteOnly) && save.write(r.lines.join(u'\n').toUtf8()) >= 0 && save.commit())
      rewritten << r.path;
  }
  return rewritten;
}

QList<ShimInputs::Entry> desktopEntryRepoints(const QString& identifier, const QString& from, const QString& to) {
  QList<ShimInputs::Entry> entries;
  if (from.isEmpty() || from == to) return entries;
  const auto named = [&from](const QString& program) { return program == from; };
  // The bundle keeps its folders as it is renamed: what others could change is judged where it is.
  for (const Rewrite& r : rewrites(identifier, to, named, from, false)) entries.append({r.path, r.pairs});
  return entries;
}

}  // namespace KXUpdate
