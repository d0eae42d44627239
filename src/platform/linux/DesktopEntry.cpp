#include "platform/DesktopEntry.h"

#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <climits>

#include "platform/FileAccess.h"

namespace platform::DesktopEntry {
namespace {

std::optional<QString> decodeStrictly(const QByteArray& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString s = utf8.decode(bytes);
  if (utf8.hasError()) return std::nullopt;
  return s;
}

std::optional<QString> quoted(const QByteArray& bytes) {
  const auto text = decodeStrictly(bytes);
  if (!text) return std::nullopt;
  for (const QChar c : *text)
    if (c.category() == QChar::Other_Control) return std::nullopt;
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool needsQuotes = text->isEmpty();
  for (const QChar c : *text)
    if (reserved.contains(c)) needsQuotes = true;
  QString arg;
  if (needsQuotes) {
    arg += u'"';
    for (const QChar c : *text) {
      if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') arg += u'\\';
      arg += c;
    }
    arg += u'"';
  } else {
    arg = *text;
  }
  // A literal percent sign would read as a field code.
  arg.replace(u'%', QStringLiteral("%%"));
  // The quoting is read after the string value's own escapes are undone.
  arg.replace(u'\\', QStringLiteral("\\\\"));
  return arg;
}

bool isGroupHeader(const QByteArray& line, QByteArray* name) {
  const QByteArray t = line.trimmed();
  if (t.size() < 2 || !t.startsWith('[') || !t.endsWith(']')) return false;
  *name = t.mid(1, t.size() - 2);
  return true;
}

bool isKey(const QByteArray& line, const QByteArray& key) {
  const QByteArray t = line.trimmed();
  if (t.startsWith('#')) return false;
  const qsizetype eq = t.indexOf('=');
  return eq > 0 && t.left(eq).trimmed().toLower() == key.toLower();
}

}  // namespace

std::optional<QString> execValue(const QList<QByteArray>& argv, const QString& fieldCode) {
  if (argv.isEmpty() || argv.first().isEmpty()) return std::nullopt;
  // GLib looks the program up before it turns "%%" back into "%", and drops an entry whose
  // program it cannot find: a program path with a percent sign cannot be named for it.
  if (argv.first().contains('%')) return std::nullopt;
  QStringList parts;
  for (const QByteArray& a : argv) {
    auto q = quoted(a);
    if (!q) return std::nullopt;
    parts << *q;
  }
  if (!fieldCode.isEmpty()) parts << fieldCode;
  return parts.join(u' ');
}

QByteArray runningProgram() {
  QByteArray buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), size_t(buf.size()));
  if (n <= 0 || n >= buf.size()) return {};
  buf.truncate(n);
  // A program rebuilt or updated while it runs is named with this suffix; the file that
  // now stands at its path is the one the desktop should start.
  static const QByteArray deleted = " (deleted)";
  if (buf.endsWith(deleted)) {
    QByteArray path = buf.left(buf.size() - deleted.size());
    if (QFileInfo(QFile::decodeName(path)).isExecutable()) return path;
  }
  return buf;
}

QByteArray withDefaultHandler(const QByteArray& text, const QByteArray& mimeType, const QByteArray& desktopId) {
  static const QByteArray group = "Default Applications";
  const QByteArray entry = mimeType + '=' + desktopId + ';';
  // A list written with CRLF line ends keeps them, the lines added here included.
  const bool crlf = text.contains("\r\n");
  QList<QByteArray> lines = text.split('\n');
  if (lines.last().isEmpty()) lines.removeLast();
  if (crlf)
    for (QByteArray& line : lines)
      if (line.endsWith('\r')) line.chop(1);

  QList<QByteArray> out;
  QByteArray current;
  qsizetype firstHeader = -1;
  bool placed = false;
  for (const QByteArray& line : lines) {
    QByteArray name;
    if (isGroupHeader(line, &name)) {
      current = name;
      out << line;
      if (name == group && firstHeader < 0) firstHeader = out.size() - 1;
      continue;
    }
    if (current == group && isKey(line, mimeType)) {
      // A second line for the same type would leave the choice to whichever reader looks.
      if (!placed) out << entry;
      placed = true;
      continue;
    }
    out << line;
  }
  if (!placed && firstHeader >= 0) {
    out.insert(firstHeader + 1, entry);
  } else if (!placed) {
    if (!out.isEmpty() && !out.last().trimmed().isEmpty()) out << QByteArray();
    out << '[' + group + ']' << entry;
  }
  const QByteArray eol = crlf ? "\r\n" : "\n";
  return out.join(eol) + eol;
}

std::optional<QMap<QString, QString>> readEntryGroup(const QString& path) {
  // A FIFO in an entry's place would hold the read until a writer came: only a file is read.
  const std::optional<QByteArray> bytes = FileAccess::readRegular(path, true);
  if (!bytes) return std::nullopt;
  QMap<QString, QString> group;
  bool inEntry = false;
  for (const QByteArray& raw : bytes->split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(u'[')) {
      inEntry = line == u"[Desktop Entry]";
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    if (inEntry && !line.startsWith(u'#') && eq > 0) group.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
  }
  return group;
}

std::optional<ExecLine> execArguments(const QString& value) {
  static const QString fieldCodes = QStringLiteral("fFuUdDnNickvm");
  const QString v = unescaped(value);
  ExecLine line;
  QString word;
  bool inWord = false, quoted = false, fieldCode = false;
  const auto endWord = [&] {
    if (!inWord) return;
    if (fieldCode) line.fieldCode = word;
    else line.argv << word.toUtf8();
    word.clear();
    inWord = fieldCode = false;
  };
  for (qsizetype i = 0; i < v.size(); ++i) {
    const QChar c = v[i];
    // Only the last word may be a field code.
    if (!line.fieldCode.isEmpty() && !c.isSpace()) return std::nullopt;
    if (quoted) {
      if (c == u'"') {
        quoted = false;
      } else if (c == u'\\' && i + 1 < v.size() && QStringLiteral("\"`$\\").contains(v[i + 1])) {
        word += v[++i];
      } else if (c == u'%') {
        if (i + 1 >= v.size() || v[i + 1] != u'%') return std::nullopt;
        word += v[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == u' ' || c == u'\t') {
      endWord();
    } else if (c == u'"') {
      quoted = inWord = true;
    } else if (c == u'\\' || c == u'\'') {
      return std::nullopt;
    } else if (c == u'%') {
      if (i + 1 < v.size() && v[i + 1] == u'%') {
        word += v[++i];
        inWord = true;
      } else if (!inWord && i + 1 < v.size() && fieldCodes.contains(v[i + 1]) &&
                 (i + 2 == v.size() || v[i + 2] == u' ' || v[i + 2] == u'\t')) {
        word = QString(v.mid(i, 2));
        inWord = fieldCode = true;
        ++i;
      } else {
        return std::nullopt;
      }
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return std::nullopt;
  endWord();
  return line;
}

QString escaped(const QString& text) {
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

QString unescaped(const QString& value) {
  QString out;
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] != u'\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const QChar c = value[++i];
    out += c == u's' ? u' ' : c == u'n' ? u'\n' : c == u't' ? u'\t' : c == u'r' ? u'\r' : c;
  }
  return out;
}

}  // namespace platform::DesktopEntry
