// What a finished or abandoned swap leaves beside the bundle: each start and each check
// removes it, but never while a swap script holds the bundle's lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/Paths.h"
#include "updater/KXUpdate.h"

namespace KXUpdate {
namespace {
bool present(const QString& path, struct stat* st) { return ::lstat(QFile::encodeName(path).constData(), st) == 0; }

bool remove(const QString& path) {
  struct stat st {};
  if (!present(path, &st)) return true;
  // A link is removed as itself, never followed.
  if (S_ISDIR(st.st_mode)) QDir(path).removeRecursively();
  else QFile::remove(path);
  return !present(path, &st);
}
}  // namespace

QStringList removeSwapLeftovers(const QString& bundlePath) {
  QStringList removed;
  struct stat st {};
  if (bundlePath.isEmpty() || !present(bundlePath, &st) || !S_ISDIR(st.st_mode)) return removed;
  const QString lock = lockPathFor(bundlePath);
  platform::Paths::ensureFolder(QFileInfo(lock).path());
  const int fd = ::open(QFile::encodeName(lock).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return removed;
  // Held: a script is swapping or waiting for a copy it opened; it clears up itself.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return removed;
  }
  const QFileInfo bundle(bundlePath);
  const QString folder = bundle.path(), name = bundle.fileName();
  const QString old = name + ".old", incoming = "." + name + ".incoming";
  QStringList candidates;
  for (const QString& entry :
       QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    // The previous bundle stays while the build in place is on trial, under either name a swap
    // leaves it at.
    if (((entry == old || entry == incoming) && !keptForTrial(bundlePath, folder + "/" + entry)) ||
        entry.startsWith(old + ".stuck.") || entry.startsWith(incoming + ".stuck."))
      candidates << folder + "/" + entry;
  }
  for (const QString& path : candidates)
    if (remove(path)) removed << path;
  ::close(fd);
  for (const QString& path : removed) trace(QStringLiteral("removed what an earlier swap left: %1").arg(path));
  return removed;
}

}  // namespace KXUpdate
