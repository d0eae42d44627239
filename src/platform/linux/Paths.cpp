/*
 * Works out where the program's files live and adds a few file system helpers. Most of the
 * program's own folders follow one pattern: inside the profile when one is active, otherwise under
 * an XDG variable or its default below the home folder. The plain config, data and state homes,
 * the pictures folder and the data folder list do not look at the profile.
 */
#include "platform/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtGlobal>
#include <cstdio>

namespace platform::Paths {
namespace {
QString xdg(const char* var, const QString& fallback) {
  QString v = qEnvironmentVariable(var);
  // The basedir rules ignore relative paths.
  if (!v.isEmpty() && QDir::isAbsolutePath(v)) return v;
  return home() + fallback;
}
}  // namespace

QString home() {
  const QString h = qEnvironmentVariable("HOME");
  return h.isEmpty() ? QDir::homePath() : h;
}

// Asks the account's password record first, so a changed HOME does not alter the answer while that
// record is usable. Links are resolved when the folder exists; otherwise the path is just made
// absolute and cleaned.
QString accountHome() {
  QString record;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    const QByteArray raw(pw->pw_dir);
    const QString text = QString::fromUtf8(raw);
    if (text.toUtf8() == raw) record = text;  // not valid UTF-8 otherwise
  }
  if (record.isEmpty()) record = QDir::homePath();
  const QString canonical = QFileInfo(record).canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(QDir(record).absolutePath()) : canonical;
}

QString profileDir() {
  // Read once, at the first call: setting the variable later in the run has no effect.
  static const QString dir = qEnvironmentVariable("TIDEWICK_PROFILE_DIR");
  return dir;
}

bool profileActive() { return !profileDir().isEmpty(); }

QString supportFolder() {
  if (profileActive()) return profileDir() + "/Application Support/Tidewick";
  return xdg("XDG_DATA_HOME", "/.local/share") + "/Tidewick";
}

// A test profile keeps every file of its run in the profile: a demonstration or a test leaves
// nothing in the user's own folders.
QString cacheFolder() {
  if (profileActive()) return profileDir() + "/Caches/Tidewick";
  return xdg("XDG_CACHE_HOME", "/.cache") + "/Tidewick";
}

QString stateFolder() {
  if (profileActive()) return profileDir() + "/State/Tidewick";
  return xdg("XDG_STATE_HOME", "/.local/state") + "/Tidewick";
}

QString preferencesFolder() {
  if (profileActive()) return preferencesFolderOf(profileDir());
  return xdg("XDG_CONFIG_HOME", "/.config") + "/Tidewick";
}

QString preferencesFolderOf(const QString& profile) { return profile + "/Preferences"; }

QString messagesFolder() {
  if (profileActive()) return profileDir() + "/Messages";
  return home() + "/Library/Messages";
}

QString codeSocketPath() { return supportFolder() + "/ostrel-codes.sock"; }

QString applicationsFolder() {
  if (profileActive()) return profileDir() + "/Applications";
  return xdg("XDG_DATA_HOME", "/.local/share") + "/applications";
}

QStringList dataDirs() {
  // The user's own folder comes first, so a search in list order finds the user's files before the
  // system's.
  QStringList out{dataHome()};
  QStringList system;
  for (const QString& d : qEnvironmentVariable("XDG_DATA_DIRS").split(':', Qt::SkipEmptyParts))
    if (QDir::isAbsolutePath(d)) system << d;
  // Applies also when each entry was dropped as relative: "share:lib" ends up as the two defaults.
  if (system.isEmpty()) system = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
  return out + system;
}

QString configHome() { return xdg("XDG_CONFIG_HOME", "/.config"); }

QString dataHome() { return xdg("XDG_DATA_HOME", "/.local/share"); }

QString stateHome() { return xdg("XDG_STATE_HOME", "/.local/state"); }

QString picturesFolder() {
  const QString env = qEnvironmentVariable("XDG_PICTURES_DIR");
  if (!env.isEmpty() && QDir::isAbsolutePath(env)) return QDir::cleanPath(env);
  // Qt reads user-dirs.dirs and falls back to ~/Pictures.
  const QString fromDirs = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (!fromDirs.isEmpty()) return QDir::cleanPath(fromDirs);
  return home() + QStringLiteral("/Pictures");
}

QString mimeAppsList() {
  if (profileActive()) return profileDir() + "/Preferences/mimeapps.list";
  return xdg("XDG_CONFIG_HOME", "/.config") + "/mimeapps.list";
}

QString stallsFolder() { return supportFolder() + "/stalls"; }

// Compares text alone: links and ".." are not resolved. The added slash keeps /a/bc from counting
// as under /a/b, and a folder is not under itself.
bool isUnder(const QString& path, const QString& folder) {
  if (folder.isEmpty()) return false;
  const QString f = folder.endsWith('/') ? folder : folder + '/';
  return path.startsWith(f);
}

// Creates missing parents from the top down, asking for mode 0700 for each new folder. Folders
// that exist keep their mode, and a link to a folder counts as one.
bool ensureFolder(const QString& path) {
  if (QFileInfo(path).isDir()) return true;
  const QString parent = QFileInfo(path).path();
  if (parent != path && !ensureFolder(parent)) return false;
  if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0) return true;
  // mkdir also fails when another process made the folder in the meantime, which is as good as
  // success.
  return QFileInfo(path).isDir();
}

std::optional<qint64> freeSpace(const QString& path) {
  struct statvfs fs {};
  if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes.
  return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

// Swaps the two names in one atomic step, so neither is missing at any moment. Both must exist on
// the same file system; otherwise the answer is false and nothing moves.
bool exchange(const QString& a, const QString& b) {
  return ::renameat2(AT_FDCWD, QFile::encodeName(a).constData(), AT_FDCWD, QFile::encodeName(b).constData(),
                     RENAME_EXCHANGE) == 0;
}

}  // namespace platform::Paths
