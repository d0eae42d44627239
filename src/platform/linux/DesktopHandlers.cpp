// The desktop's answer to "which application opens this type": what GIO (g_app_info_get_default_for_type)
// answers, and so what a browser handing a tidewick:// link to the desktop reaches. It is read
// afresh from the files each time, where GLib keeps its first answer's folders for the life of
// the process.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include "platform/DesktopEntry.h"
#include "platform/FileAccess.h"
#include "platform/Paths.h"

namespace platform::DesktopEntry {
namespace {

// One key file's groups: each key's value split into its list.
using KeyFile = QHash<QString, QHash<QString, QStringList>>;

KeyFile readKeyFile(const QString& path) {
  KeyFile out;
  // Only a file is read: a FIFO in a list's place would hold the sign-in until a writer came.
  const std::optional<QByteArray> bytes = FileAccess::readRegular(path, true);
  if (!bytes) return out;
  QString group;
  for (const QByteArray& raw : bytes->split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    if (line.startsWith(u'[') && line.endsWith(u']')) {
      group = line.mid(1, line.size() - 2);
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    if (eq <= 0 || group.isEmpty()) continue;
    QStringList values;
    for (const QString& v : line.mid(eq + 1).split(u';', Qt::SkipEmptyParts))
      if (!v.trimmed().isEmpty()) values << v.trimmed();
    out[group].insert(line.left(eq).trimmed(), values);
  }
  return out;
}

// What one folder says about a type: the mimeapps.list files' three groups, and for an
// applications folder its mimeinfo.cache and the entries it holds.
struct Folder {
  QStringList defaults, added, removed, cached;
  QHash<QString, QString> apps;  // desktop id -> file
};

void readLists(const QString& folder, const QStringList& names, const QString& type, Folder* into) {
  for (const QString& name : names) {
    const KeyFile lists = readKeyFile(folder + u'/' + name);
    into->defaults += lists.value(QStringLiteral("Default Applications")).value(type);
    if (name == u"defaults.list") continue;  // the old name holds defaults only
    into->added += lists.value(QStringLiteral("Added Associations")).value(type);
    into->removed += lists.value(QStringLiteral("Removed Associations")).value(type);
  }
}

QStringList listNames(bool applications) {
  QStringList names;
  for (const QString& desktop : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts))
    names << desktop.toLower() + QStringLiteral("-mimeapps.list");
  names << QStringLiteral("mimeapps.list");
  if (applications) names << QStringLiteral("defaults.list");
  return names;
}

// A desktop id names a file in a subfolder with "-" in place of "/".
QHash<QString, QString> entriesIn(const QString& folder) {
  QHash<QString, QString> apps;
  QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QString id = QDir(folder).relativeFilePath(path);
    id.replace(u'/', u'-');
    if (!apps.contains(id)) apps.insert(id, path);
  }
  return apps;
}

// The program an Exec value starts: its first word, with the shell's quoting undone.
QString firstWord(const QString& exec) {
  QString word;
  QChar quote;
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (quote.isNull() && c.isSpace()) {
      if (!word.isEmpty()) break;
      continue;
    }
    if (quote.isNull() && (c == u'"' || c == u'\'')) {
      quote = c;
    } else if (!quote.isNull() && c == quote) {
      quote = QChar();
    } else if (c == u'\\' && quote != u'\'' && i + 1 < exec.size()) {
      word += exec[++i];
    } else {
      word += c;
    }
  }
  return word;
}

bool findsProgram(const QString& program) {
  if (program.isEmpty()) return false;
  if (program.contains(u'/')) {
    const QFileInfo f(program);
    return f.isFile() && f.isExecutable();
  }
  const QString path = qEnvironmentVariable("PATH", QStringLiteral("/bin:/usr/bin:."));
  return !QStandardPaths::findExecutable(program, path.split(u':', Qt::SkipEmptyParts)).isEmpty();
}

// GIO takes only an application whose programs (TryExec, Exec) can be found.
bool launchable(const QString& path) {
  const auto group = readEntryGroup(path);
  if (!group || group->value(QStringLiteral("Type")) != u"Application") return false;
  const QString tryExec = unescaped(group->value(QStringLiteral("TryExec")));
  if (!tryExec.isEmpty() && !findsProgram(tryExec)) return false;
  const QString exec = unescaped(group->value(QStringLiteral("Exec")));
  return exec.isEmpty() || findsProgram(firstWord(exec));
}

}  // namespace

std::optional<QString> defaultHandler(const QString& type) {
  // Highest first: the user's configuration, the system's, then the user's applications and
  // the system's.
  QList<Folder> folders;
  QStringList configs{Paths::configHome()};
  configs += qEnvironmentVariable("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg")).split(u':', Qt::SkipEmptyParts);
  for (const QString& c : configs) {
    Folder f;
    readLists(c, listNames(false), type, &f);
    folders << f;
  }
  for (const QString& d : Paths::dataDirs()) {
    const QString apps = d + QStringLiteral("/applications");
    Folder f;
    readLists(apps, listNames(true), type, &f);
    f.cached = readKeyFile(apps + QStringLiteral("/mimeinfo.cache")).value(QStringLiteral("MIME Cache")).value(type);
    f.apps = entriesIn(apps);
    folders << f;
  }
  // An id a higher folder holds an entry for is that entry's to declare.
  const auto masked = [&](qsizetype at, const QString& id) {
    for (qsizetype i = 0; i < at; ++i)
      if (folders[i].apps.contains(id)) return true;
    return false;
  };
  QStringList candidates, blocked;
  for (const Folder& f : folders)
    for (const QString& id : f.defaults)
      if (!candidates.contains(id)) candidates << id;
  for (qsizetype i = 0; i < folders.size(); ++i) {
    const auto take = [&](const QStringList& ids, QStringList* into) {
      for (const QString& id : ids)
        if (!masked(i, id) && !blocked.contains(id) && !candidates.contains(id)) *into << id;
    };
    take(folders[i].added, &candidates);
    take(folders[i].removed, &blocked);
    take(folders[i].cached, &candidates);
  }
  for (const QString& id : candidates)
    for (const Folder& f : folders) {
      const auto it = f.apps.constFind(id);
      if (it == f.apps.constEnd()) continue;
      if (launchable(*it)) return *it;
    }
  return std::nullopt;
}

}  // namespace platform::DesktopEntry
