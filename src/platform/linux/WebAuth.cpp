#include "platform/WebAuth.h"

#include <sys/stat.h>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <optional>

#include "platform/DesktopEntry.h"
#include "platform/FileAccess.h"
#include "platform/Paths.h"

namespace platform::WebAuth {
namespace {

bool isLink(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Replaces the file in one step; an unchanged file is not touched. A file that exists but
// cannot be read (a FIFO or a device in its place among them, looked at without waiting on it)
// is never overwritten blind, and `why` says so. A link is followed only with `followLink`.
bool writeIfChanged(const QString& path, const QByteArray& content, bool followLink, QString* why) {
  if (exists(path)) {
    const std::optional<QByteArray> old = FileAccess::readRegular(path, followLink, why);
    if (!old) return false;
    if (*old == content) return true;
  }
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size() || !f.commit()) {
    *why = QStringLiteral("%1 cannot be written (%2)").arg(path, f.errorString());
    return false;
  }
  return true;
}

// True when the regular file at `path` carries the mark in its [Desktop Entry] group.
bool markedByUs(const QString& path) {
  if (isLink(path)) return false;
  const auto group = DesktopEntry::readEntryGroup(path);
  return group && isOwnRegistration(*group);
}

// Where the handler entry goes: the application's own id when that is free or ours already,
// else an id of the handler's own; nothing when both are taken by entries we did not write.
std::optional<QString> handlerEntryPath(const QString& folder) {
  const QString own = folder + '/' + kDesktopId;
  // Outside a profile, a new entry under the own id would hide an installed one of that id.
  const bool installedElsewhere =
      !Paths::profileActive() &&
      !QStandardPaths::locate(QStandardPaths::ApplicationsLocation, QString::fromLatin1(kDesktopId)).isEmpty();
  if (exists(own) ? markedByUs(own) : !installedElsewhere) return own;
  const QString handler = folder + '/' + kHandlerDesktopId;
  if (!exists(handler) || markedByUs(handler)) return handler;
  return std::nullopt;
}

bool registerHandler(const QByteArray& program, QString* why) {
  const auto exec = DesktopEntry::execValue({program}, QStringLiteral("%u"));
  if (!exec) return false;
  const QByteArray entry = QByteArray(
                               "[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=Tidewick\n"
                               "Exec=") +
                           exec->toUtf8() +
                           "\n"
                           "Icon=com.quorvane.tidewick\n"
                           "NoDisplay=true\n"
                           "Terminal=false\n"
                           "MimeType=" +
                           QByteArray(kSchemeType) + ";\n" + QByteArray(kRegisteredKey) + "=true\n";
  const QString folder = Paths::applicationsFolder();
  if (!Paths::ensureFolder(folder)) return false;
  const std::optional<QString> path = handlerEntryPath(folder);
  if (!path || !writeIfChanged(*path, entry, false, why)) return false;

  // The list may be a link a dotfile manager made: it is read and written through it, as before.
  const QString list = Paths::mimeAppsList();
  QByteArray before;
  if (exists(list)) {
    const std::optional<QByteArray> current = FileAccess::readRegular(list, true, why);
    if (!current) return false;
    before = *current;
  }
  if (!Paths::ensureFolder(QFileInfo(list).path())) return false;
  return writeIfChanged(
      list, DesktopEntry::withDefaultHandler(before, kSchemeType, QFileInfo(*path).fileName().toUtf8()), true, why);
}

}  // namespace

bool registerCallbackHandler(const QByteArray& program, QString* problem) {
  QString why;
  const bool done = registerHandler(program, &why);
  if (problem) *problem = done ? QString() : why;
  return done;
}

bool isOwnRegistration(const QMap<QString, QString>& group) {
  return group.value(QString::fromLatin1(kRegisteredKey)).compare(u"true", Qt::CaseInsensitive) == 0;
}

}  // namespace platform::WebAuth
