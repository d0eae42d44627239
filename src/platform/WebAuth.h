#pragma once
#include <QByteArray>
#include <QMap>
#include <QString>

namespace platform {

// Stands in for the web-authentication sheet: the sign-in page opens in the default browser,
// and the tidewick:// callback comes back through the desktop's scheme handler. A copy that
// no installed desktop entry routes the scheme to registers a handler of its own first.
namespace WebAuth {
inline constexpr char kDesktopId[] = "com.quorvane.tidewick.desktop";
// The id the handler takes when the application's own id belongs to an entry it did not write.
inline constexpr char kHandlerDesktopId[] = "com.quorvane.tidewick.signin.desktop";
inline constexpr char kSchemeType[] = "x-scheme-handler/tidewick";
// Marks an entry this layer wrote, so a later copy knows it may rewrite it.
inline constexpr char kRegisteredKey[] = "X-Tidewick-Sign-In-Handler";

// Writes a hidden desktop entry that runs `program` with the callback address into
// Paths::applicationsFolder() and makes it the scheme's default in Paths::mimeAppsList(),
// both atomically, every other line of that list (and its line endings) kept. The entry takes
// the application's own id only where that id names nothing else, or an entry this layer wrote;
// a launcher the user made, a link, or an installed entry the own id would hide is left alone
// and the handler takes kHandlerDesktopId. No entry is written through a link. Under a test
// profile both files live in the profile. Neither file is opened in a way that waits on what is
// there: a FIFO or a device in a file's place fails at once. False when `program` cannot be named
// in an entry or a file cannot be read or written; `problem`, when given, then names the file and
// what is wrong with it ("<path> is not a regular file"), or stays empty when no file is to blame.
bool registerCallbackHandler(const QByteArray& program, QString* problem = nullptr);
// True for an entry's [Desktop Entry] group that registerCallbackHandler wrote.
bool isOwnRegistration(const QMap<QString, QString>& group);
}  // namespace WebAuth

}  // namespace platform
