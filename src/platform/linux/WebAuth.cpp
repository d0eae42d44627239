#include "platform/WebAuth.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "platform/DesktopEntry.h"
#include "platform/Paths.h"

namespace platform::WebAuth {
namespace {

// Replaces the file in one step; an unchanged file is not touched. A file that exists but
// cannot be read is never overwritten blind.
bool writeIfChanged(const QString& path, const QByteArray& content) {
  QFile old(path);
  if (old.exists()) {
    if (!old.open(QIODevice::ReadOnly)) return false;
    if (old.readAll() == content) return true;
  }
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  if (f.write(content) != content.size()) return false;
  return f.commit();
}

}  // namespace

bool registerCallbackHandler(const QByteArray& program) {
  const auto exec = DesktopEntry::execValue({program}, QStringLiteral("%u"));
  if (!exec) return false;
  const QByteArray entry = QByteArray("[Desktop Entry]\n"
                                      "Type=Application\n"
                                      "Name=Tidewick\n"
                                      "Exec=") +
                           exec->toUtf8() +
                           "\n"
                           "Icon=com.quorvane.tidewick\n"
                           "NoDisplay=true\n"
                           "Terminal=false\n"
                           "MimeType=" + QByteArray(kSchemeType) + ";\n" +
                           QByteArray(kRegisteredKey) + "=true\n";
  const QString folder = Paths::applicationsFolder();
  if (!Paths::ensureFolder(folder) || !writeIfChanged(folder + '/' + kDesktopId, entry)) return false;

  const QString list = Paths::mimeAppsList();
  QByteArray before;
  QFile current(list);
  if (current.exists()) {
    if (!current.open(QIODevice::ReadOnly)) return false;
    before = current.readAll();
    current.close();
  }
  if (!Paths::ensureFolder(QFileInfo(list).path())) return false;
  return writeIfChanged(list, DesktopEntry::withDefaultHandler(before, kSchemeType, kDesktopId));
}

bool isOwnRegistration(const QMap<QString, QString>& group) {
  return group.value(QString::fromLatin1(kRegisteredKey)).compare(u"true", Qt::CaseInsensitive) == 0;
}

}  // namespace platform::WebAuth
