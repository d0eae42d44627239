/*
 * Manages the desktop autostart entry that opens the program at login: one function writes it, one
 * deletes it, and one reads it back to tell whether it still stands for a given program path. The
 * file on disk is the record, so nothing is remembered between calls. Writer and reader build the
 * Exec value through the same function, and an entry counts only when the two texts are identical.
 * Before anything is written, the program's path is checked up to the root, and the first place
 * another account could change stops the registration. Registering and removing return a sentence
 * for the user on failure and nullopt on success.
 */
#include "platform/LoginItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>

#include "platform/Bundle.h"
#include "platform/DesktopEntry.h"

namespace platform::LoginItem {
namespace {
QString configHome() {
  // A relative value is passed over, as the basedir rules ask. With no usable value and
  // HOME=/home/a the result is /home/a/.config.
  QString v = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!v.isEmpty() && QDir::isAbsolutePath(v)) return v;
  const QString home = qEnvironmentVariable("HOME");
  return (home.isEmpty() ? QDir::homePath() : home) + "/.config";
}

// The [Desktop Entry] group's keys, or nothing when the text holds no such group.
std::optional<QMap<QString, QString>> entryGroup(const QByteArray& text) {
  QMap<QString, QString> keys;
  bool seen = false, inGroup = false;
  for (const QByteArray& raw : text.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(u'[')) {
      // Any other header ends the group, so the Exec of a later action group cannot replace the
      // one of the entry itself.
      inGroup = line == u"[Desktop Entry]";
      seen = seen || inGroup;
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    // eq is -1 for a line without "=" and 0 for one with an empty key; neither gives a key.
    if (!inGroup || line.startsWith(u'#') || eq <= 0) continue;
    // Split at the first "=" alone: "Exec=env A=1 /x" gives the key Exec and the value "env A=1
    // /x". A key that comes twice keeps its last value.
    keys.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
  }
  if (!seen) return std::nullopt;
  return keys;
}

QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// A path as a sentence may show it: control characters become spaces.
QString shown(const QByteArray& path) {
  QString s = QString::fromUtf8(path);
  for (QChar& c : s)
    if (c.category() == QChar::Other_Control) c = u' ';
  return s;
}
}  // namespace

// Examines the path itself through lstat, so a symbolic link fails both as a folder and as a file.
// The owner must be the user or root, and neither group nor others may write: mode 0755 passes,
// 0775 does not. A path that cannot be examined fails too.
bool ownedSafely(const QString& path, uid_t user, bool folder) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != user && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Returns the first place that fails, or nullopt when none does. For /opt/t/bin/x outside a bundle
// it checks /opt/t/bin, then the file, then leaves /opt and what is above it, starting at /opt/t,
// to folderChangeableByOthers.
std::optional<QString> changeableByOthers(const QString& program) {
  if (!QDir::isAbsolutePath(program)) return program;
  const QString bundle = Bundle::appFolderOf(program);
  QStringList places;
  if (bundle.isEmpty()) {
    places << QFileInfo(program).path();
  } else {
    places << QFileInfo(bundle).path() << bundle << bundle + "/Contents" << bundle + "/Contents/MacOS";
  }
  // Whoever can write to one of these folders can swap what lies in it, so every level down to the
  // program counts. The test is stricter than the one higher up: links and sticky folders are
  // refused here.
  for (const QString& p : places)
    if (!ownedSafely(p, ::geteuid(), true)) return p;
  if (!ownedSafely(program, ::geteuid(), false)) return program;
  const QString above = QFileInfo(places.first()).path();
  // The root is its own parent, so nothing is left to check above it.
  if (above == places.first()) return std::nullopt;
  return folderChangeableByOthers(above);
}

std::optional<QString> folderChangeableByOthers(const QString& folder) {
  const uid_t user = ::geteuid();
  const auto safe = [user](const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    if (st.st_uid != user && st.st_uid != 0) return false;
    // Where a link leads is judged as its own path; who may replace the link, by its folder's.
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    // A sticky folder such as /tmp with mode 1777 passes: others may add names there, but may not
    // rename or remove entries that belong to someone else.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
  };
  const auto upward = [](QString path) {
    QStringList chain;
    for (;;) {
      chain << path;
      const QString parent = QFileInfo(path).path();
      if (parent == path) return chain;
      path = parent;
    }
  };
  // A relative path has no fixed chain up to the root, so it is itself the answer.
  if (!QDir::isAbsolutePath(folder)) return folder;
  const QString named = QDir::cleanPath(folder);
  QStringList chain = upward(named);
  const QString real = QFileInfo(named).canonicalFilePath();
  // When the path goes through a link, the folders it really leads to are missing from the first
  // chain. Both chains are walked, since a change in either could put another program in place.
  if (!real.isEmpty() && real != named) chain << upward(real);
  for (const QString& p : chain)
    if (!safe(p)) return p;
  return std::nullopt;
}

QString changeableSentence(const QString& place) {
  return QStringLiteral(
             "Tidewick will not open at login while other accounts can change %1. Make it belong to "
             "you or to root, writable by no one else, then turn Open at Login on again.")
      .arg(place);
}

QString entryPath() { return configHome() + "/autostart/com.quorvane.tidewick.desktop"; }

std::optional<QString> execFor(const QByteArray& program) {
  // env takes leading words with "=" as variables to set, so a path such as /opt/a=b/x would be
  // read as a setting and not be run.
  if (!program.startsWith('/') || program.contains('=')) return std::nullopt;
  return DesktopEntry::execValue({"env", "TIDEWICK_LOGIN_LAUNCH=1", program});
}

Status status(const QByteArray& program) {
  // Read through a link: what it holds is what the desktop starts. Only a regular file counts,
  // and opening never waits on a pipe or a device.
  const int fd = ::open(QFile::encodeName(entryPath()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Status::notRegistered;
  QFile f;
  struct stat st {};
  // The check is made on the open descriptor, so it speaks of the same file that is read below.
  // Once f.open succeeds the QFile closes the descriptor; before that it must be closed by hand.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return Status::notRegistered;
  }
  // At most 65536 bytes are read, so an oversized file cannot fill memory; keys beyond that point
  // are not seen.
  const auto keys = entryGroup(f.read(64LL * 1024));
  if (!keys || keys->value("Type") != u"Application") return Status::notRegistered;
  // An entry for another copy, or one that no longer exists, is not this copy's item.
  const std::optional<QString> exec = execFor(program);
  if (!exec || keys->value("Exec") != *exec) return Status::notRegistered;
  // Hidden=true means the entry is to be treated as deleted, though the file is there.
  if (keys->value("Hidden").compare(u"true", Qt::CaseInsensitive) == 0) return Status::notRegistered;
  if (keys->value("X-GNOME-Autostart-enabled").compare(u"false", Qt::CaseInsensitive) == 0)
    return Status::notRegistered;
  return Status::enabled;
}

// The checks come before the first change on disk, so a refused program path leaves not even the
// autostart folder behind.
std::optional<QString> registerProgram(const QByteArray& program) {
  const std::optional<QString> exec = execFor(program);
  if (!exec)
    return QStringLiteral(
               "Tidewick cannot open at login from %1: the path holds a line break, a control character, "
               "\"=\" or text that is not UTF-8. Move Tidewick to a folder whose name has none of these.")
        .arg(shown(program));
  // At every login this account would run whatever sits there: only a copy no other account
  // can change is worth an entry.
  if (const std::optional<QString> place = changeableByOthers(QFile::decodeName(program)))
    return changeableSentence(*place);
  const QString path = entryPath();
  const QString folder = QFileInfo(path).path();
  if (!QDir().mkpath(folder))
    return QStringLiteral(
               "Tidewick could not create %1 for its autostart entry. Check that the folder is yours and can be "
               "written.")
        .arg(folder);
  // A link at our name is someone's choice of where the entry lives: writing would go to its
  // target, replacing it would undo that choice. Neither happens unasked.
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode))
    return QStringLiteral(
               "Tidewick did not change its autostart entry %1: it is a link to %2. Remove the link to let "
               "Tidewick write its own entry.")
        .arg(path, shown(QFile::encodeName(QFileInfo(path).symLinkTarget())));
  // The text goes to a temporary file that takes the entry's name at commit. If a step fails
  // before that, an earlier entry stays whole.
  QSaveFile out(path);
  const QByteArray text =
      "[Desktop Entry]\nType=Application\nName=Tidewick\nComment=Opens Tidewick when you log in\nExec=" +
      exec->toUtf8() + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
    return QStringLiteral(
               "Tidewick could not write its autostart entry in %1: %2. Check that the folder is yours and can be "
               "written.")
        .arg(folder, out.errorString());
  return std::nullopt;
}

// unlink removes a link itself and leaves its target alone. An entry that is already gone counts
// as success, so calling this twice does no harm.
std::optional<QString> unregister() {
  const QByteArray path = QFile::encodeName(entryPath());
  if (::unlink(path.constData()) == 0) return std::nullopt;
  // Copied at once, because later calls may overwrite errno before the sentence is built.
  const int e = errno;
  if (e == ENOENT) return std::nullopt;
  return QStringLiteral(
             "Tidewick could not remove its autostart entry %1: %2. Remove the file to stop Tidewick opening at login.")
      .arg(entryPath(), errnoText(e));
}

}  // namespace platform::LoginItem
