#pragma once
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

namespace platform {

// Desktop entries (the freedesktop.org Desktop Entry rules): what the desktop runs for an
// application, a scheme handler or an autostart item.
namespace DesktopEntry {
// The value of an Exec key that runs `argv` as given: each argument quoted where the rules
// ask for it, "%" doubled, then escaped as a string value; `fieldCode` (e.g. "%u") follows
// unquoted. Nothing when `argv` or its program is empty, an argument is not UTF-8 or holds a control
// character, or the program's path holds "%": no quoting carries those through every
// launcher unchanged.
std::optional<QString> execValue(const QList<QByteArray>& argv, const QString& fieldCode = {});
// What an Exec value runs, as a launcher reads it: the string value's escapes undone, quoting
// removed, "%%" a literal "%". A field code standing as the last word (such as "%u") comes back
// apart from the arguments.
struct ExecLine {
  QList<QByteArray> argv;
  QString fieldCode;
};
// Nothing for a value no writer here makes and so none can write back unchanged: quoting that
// does not close, a backslash or single quote outside quotes, a field code anywhere but the end.
std::optional<ExecLine> execArguments(const QString& value);
// A string value with its escapes (\s \n \t \r \\) undone.
QString unescaped(const QString& value);
// `text` as a string value: backslash, line feed, tab and carriage return escaped.
QString escaped(const QString& text);
// The running program's path as the kernel names it, bytes unchanged.
QByteArray runningProgram();
// `text` (a mimeapps.list) with `desktopId` as the default handler of `mimeType` in its
// [Default Applications] group; every other line is kept as it was.
QByteArray withDefaultHandler(const QByteArray& text, const QByteArray& mimeType, const QByteArray& desktopId);
// The keys of the [Desktop Entry] group of the file at `path`, values trimmed; nothing when the
// file cannot be opened.
std::optional<QMap<QString, QString>> readEntryGroup(const QString& path);
// The file of the entry the desktop opens `type` (a MIME type, "x-scheme-handler/<scheme>") with,
// found as GIO finds it: the mimeapps.list defaults, then their added associations and each
// applications folder's mimeinfo.cache (kept by update-desktop-database), never an entry's own
// MimeType line; only an entry whose program can be found. Nothing when GIO names none.
std::optional<QString> defaultHandler(const QString& type);
}  // namespace DesktopEntry

}  // namespace platform
