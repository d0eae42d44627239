#pragma once
#include <sys/types.h>
#include <QByteArray>
#include <QString>
#include <optional>

namespace platform {

// The application's own login item: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/com.quorvane.tidewick.desktop, that starts the program with
// TIDEWICK_LOGIN_LAUNCH=1 so that the launch knows it came from the login. The desktop asks no
// one's approval for it, so one rule here decides what it may start (changeableByOthers), and
// every writer of the entry asks it: LoginItemGate through registerProgram, and the updater when
// it points the entry at a moved copy.
namespace LoginItem {
enum class Status { notRegistered, enabled, requiresApproval, notFound };

QString entryPath();
// Enabled when the entry (a link at its name is read through to what it holds) is a regular
// file holding a desktop entry that starts `program` as a login launch and is neither hidden
// nor switched off in the session's startup settings; anything else reads as not registered,
// so an entry left by a moved or another copy is written again when asked.
Status status(const QByteArray& program);
// The place itself (not a link) belongs to `user` or root and neither group nor others may
// write it; a regular file, or a folder when `folder`.
bool ownedSafely(const QString& path, uid_t user, bool folder);
// The first place on which what `program` starts depends that another account could change, or
// nothing when there is none. For X.app/Contents/MacOS/<program>: the folder holding X.app,
// X.app, Contents, MacOS and the program; for a program outside a bundle: its folder and the
// program. Each must belong to this account or root and be writable by neither group nor others.
// Then every folder above, up to "/" (folderChangeableByOthers): whoever may rename one of them
// may put a program of their own in place of this one.
std::optional<QString> changeableByOthers(const QString& program);
// The first folder from `folder` up to "/", by the path as named and as resolved, that another
// account could change, or nothing. Each belongs to this account or root, and neither group nor
// others may write it, unless it is sticky (as /tmp is): there they cannot rename or remove what
// is not theirs. A link along the way belongs to this account or root.
std::optional<QString> folderChangeableByOthers(const QString& folder);
// The sentence that refuses an entry for a program another account could change at `place`.
QString changeableSentence(const QString& place);
// Writes the entry for `program` in one step. Nothing on success, else the sentence to show;
// a link at the entry's name is left as it is and named in the sentence, and a program another
// account could change gets no entry.
std::optional<QString> registerProgram(const QByteArray& program);
// Removes the entry (a link is removed as a link). Nothing on success, else the sentence.
std::optional<QString> unregister();
// The Exec value that starts `program` as a login launch; nothing when no quoting can carry the
// path through unchanged (a control character, invalid UTF-8, "=" which env would take for an
// assignment, or a relative path).
std::optional<QString> execFor(const QByteArray& program);
}  // namespace LoginItem

}  // namespace platform
