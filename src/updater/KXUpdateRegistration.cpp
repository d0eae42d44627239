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
QString valueEscape(const QString& text) {
  QString out;
  for (const QChar c : text) {
    if (c == u'\\') out += QLatin1String("\\\\");
    else if (c == u'\n') out += QLatin1String("\\n");
    else if (c == u'\t') out += QLatin1String("\\t");
    else if (c == u'\r') out += QLatin1String("\\r");
    else out += c;
  }
  return out;
}
}  // namespace

QString execQuote(const QString& arg) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool needs = arg.isEmpty();
  for (const QChar c : arg) needs = needs || reserved.contains(c);
  if (!needs) return arg;
  QString out = QStringLiteral("\"");
  for (const QChar c : arg) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += u'\\';
    out += c;
  }
  return out + u'"';
}

QStringList execArguments(const QString& value) {
  const QString v = platform::DesktopEntry::unescaped(value);
  QStringList args;
  QString cur;
  bool in = false, quoted = false;
  for (qsizetype i = 0; i < v.size(); ++i) {
    const QChar c = v[i];
    if (quoted) {
      if (c == u'\\' && i + 1 < v.size()) cur += v[++i];
      else if (c == u'"') quoted = false;
      else cur += c;
    } else if (c == u'"') {
      quoted = in = true;
    } else if (c == u' ' || c == u'\t') {
      if (in) args << cur;
      cur.clear();
      in = false;
    } else {
      cur += c;
      in = true;
    }
  }
  if (in) args << cur;
  return args;
}

QString execValue(const QStringList& args) {
  QStringList quoted;
  for (const QString& a : args) quoted << execQuote(a);
  return valueEscape(quoted.join(u' '));
}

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
      if (key != QLatin1String("Exec") && key != QLatin1String("TryExec")) {
        out << line;
        continue;
      }
      QStringList args = execArguments(line.mid(eq + 1));
      // The program may follow "env NAME=value …", as the autostart entry runs it.
      qsizetype at = 0;
      if (!args.isEmpty() && (args[0] == QLatin1String("env") || args[0].endsWith(QLatin1String("/env"))))
        for (at = 1; at < args.size() && args[at].contains(u'=') && !args[at].startsWith(u'/');) ++at;
      // Only a program inside an application folder that is gone: the path this copy had.
      if (at >= args.size() || !QDir::isAbsolutePath(args[at]) ||
          !args[at].contains(QLatin1String(".app/Contents/MacOS/")) || args[at] == executable ||
          QFileInfo::exists(args[at])) {
        out << line;
        continue;
      }
      if (path == autostart && unsafe) {
        trace(QStringLiteral(
                  "the autostart entry %1 names %2, which is gone; it stays so, since other accounts can change %3")
                  .arg(path, args[at], *unsafe));
        out << line;
        continue;
      }
      trace(QStringLiteral("the desktop entry %1 named %2; it now names %3").arg(path, args[at], executable));
      args[at] = executable;
      out << key + "=" + execValue(args);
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
