#pragma once
#include <QMap>
#include <QString>
#include <optional>

namespace platform {

// The running application as a bundle: the application folder "Name.app" whose
// "Contents/Info" manifest (key=value lines) names the application, or, outside such a folder,
// the executable itself. Taken once when the process starts, so a bundle swapped or moved while
// we run does not change what this copy is.
namespace Bundle {
// The bundle folder, or the resolved executable when it runs outside one.
QString path();
// The resolved executable this process started from.
QString executable();
// Whether the executable sits in an application folder.
bool isAppFolder();
// The manifest's values; empty outside a bundle or when it cannot be read.
const QMap<QString, QString>& info();
std::optional<QString> infoString(const QString& key);

// The rule, open to tests: X.app of an executable at X.app/Contents/MacOS/<program> (X.app in
// any case, at least five characters); empty for an executable anywhere else.
QString appFolderOf(const QString& executablePath);
// Reads a manifest: "key=value" lines; blank lines and lines starting with "#" are skipped.
QMap<QString, QString> readInfo(const QString& file);
}  // namespace Bundle

}  // namespace platform
