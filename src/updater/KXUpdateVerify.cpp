// Download, verification and the private staging folders.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "platform/Bundle.h"
#include "platform/CodeSeal.h"
#include "platform/OwnedFd.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateUnzip.h"

namespace KXUpdate {

namespace {
QString systemError(const QString& what) {
  return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

bool diskFull(int error) { return error == ENOSPC || error == EDQUOT; }

// Bytes free for us on the disk of `path` (0 when it cannot be told).
qint64 freeBytes(const QString& path) { return platform::Paths::freeSpace(path).value_or(0); }

bool ownFolder(const QString& path, bool exact0700) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return !exact0700 || (st.st_mode & 0777) == 0700;
}

QString stagingPrefix() { return QStringLiteral("KXUpdate-%1-").arg(engine().config.appKey); }

// Removes a folder we made, following no link.
void removeFolder(const QString& path) { QDir(path).removeRecursively(); }

// A plain executable named by one plain name.
bool plainName(const QString& name) {
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(u'/') &&
         !name.contains(QChar(0)) && !name.contains(u'\n');
}
}  // namespace

QString stagingRoot(QString* error) {
  QString root = platform::Paths::cacheFolder() + "/KXUpdate";
  if (!platform::Paths::ensureFolder(platform::Paths::cacheFolder())) {
    if (error) *error = systemError(QStringLiteral("cannot create ") + platform::Paths::cacheFolder());
    return {};
  }
  if (::mkdir(QFile::encodeName(root).constData(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = systemError(QStringLiteral("cannot create ") + root);
    return {};
  }
  if (ownFolder(root, false) && !ownFolder(root, true)) ::chmod(QFile::encodeName(root).constData(), 0700);
  if (!ownFolder(root, true)) {
    if (error) *error = root + " is not a private folder of this account";
    return {};
  }
  return root;
}

bool isStagedBundle(const QString& staged) {
  const QString bundle = QDir::cleanPath(staged);
  const QFileInfo b(bundle);
  const QString folder = b.path();
  const QString root = QFileInfo(folder).path();
  QString why;
  const QString ourRoot = stagingRoot(&why);
  if (ourRoot.isEmpty() || root != ourRoot) return false;
  if (!QFileInfo(folder).fileName().startsWith(QLatin1String("KXUpdate-")) || !ownFolder(folder, false)) return false;
  if (!b.fileName().endsWith(QLatin1String(".app")) || b.fileName().size() <= 4) return false;
  struct stat st {};
  return ::lstat(QFile::encodeName(bundle).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeStagingOf(const QString& staged) {
  if (isStagedBundle(staged)) removeFolder(QFileInfo(QDir::cleanPath(staged)).path());
}

bool stagingHeld(const QString& folder) {
  const int fd = ::open(QFile::encodeName(folder + "/" + QLatin1String(kStagingHold)).constData(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

void removeUnheldStaging() {
  QString why;
  const QString root = stagingRoot(&why);
  if (root.isEmpty() || engine().config.appKey.isEmpty()) return;
  QStringList ours;
  {
    Engine& e = engine();
    QMutexLocker lock(&e.stateLock);
    if (e.state.pendingStaged) ours << QFileInfo(QDir::cleanPath(*e.state.pendingStaged)).path();
    if (!e.state.claimedStaged.isEmpty()) ours << QFileInfo(QDir::cleanPath(e.state.claimedStaged)).path();
    if (e.state.swapScheduled) ours << QFileInfo(QDir::cleanPath(e.state.swapStaged)).path();
  }
  const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QString& name : names) {
    if (!name.startsWith(stagingPrefix())) continue;
    const QString path = root + "/" + name;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // The build this process holds, and one a swap script is installing, stay.
    if (ours.contains(path) || stagingHeld(path)) continue;
    removeFolder(path);
    trace(QStringLiteral("removed a staging folder no swap holds: %1").arg(path));
  }
}

QString doesNotStart(const QString& program, int seconds, bool* couldRun) {
  *couldRun = true;
  Engine& e = engine();
  const int limit = std::max(1, seconds);
  using Kind = platform::Process::Ending::Kind;
  const platform::Process::Ending end =
      platform::Process::runToEnd(program, {QStringLiteral("--version")}, limit, [&e] { return e.stopping(); });
  switch (end.kind) {
    case Kind::exited:
      if (end.value == 0) return {};
      return QStringLiteral("it exited with %1 as it started").arg(end.value);
    case Kind::signalled: return QStringLiteral("it ended by signal %1 as it started").arg(end.value);
    case Kind::timedOut: return QStringLiteral("it did not answer --version within %1 seconds").arg(limit);
    case Kind::notStarted: {
      const QString text = end.value == 0 ? QStringLiteral("the start could not be set up")
                                          : QString::fromLocal8Bit(std::strerror(end.value));
      // A program the loader cannot even begin (no interpreter, not a program of this system) is
      // a build that does not start; a disk that forbids running programs says nothing of it.
      if (end.value == ENOENT || end.value == ENOEXEC || end.value == ELIBBAD)
        return QStringLiteral("it cannot be run (%1)").arg(text);
      *couldRun = false;
      return text;
    }
    case Kind::stopped: *couldRun = false; return QStringLiteral("the application is quitting");
    case Kind::lost: break;
  }
  *couldRun = false;
  return QStringLiteral("its end could not be told");
}

QString downloadAndVerify(const Appcast& feed) {
  // 1. A fresh private folder per download: a build held from an earlier one stays intact.
  QString why;
  const QString root = stagingRoot(&why);
  if (root.isEmpty()) throw err(why);
  QByteArray pattern =
      QFile::encodeName(root + "/" + stagingPrefix() + feed.version + "-" + QString::number(feed.build) + "-XXXXXX");
  if (!::mkdtemp(pattern.data())) throw err(systemError(QStringLiteral("cannot create a staging folder")));
  const QString staging = QFile::decodeName(pattern);
  bool keep = false;
  struct Cleanup {
    const QString& path;
    const bool& keep;
    ~Cleanup() {
      if (!keep) removeFolder(path);
    }
  } cleanup{staging, keep};

  // 2-3, 6. Download, written to update.zip as it arrives: memory holds a piece at a time.
  const QString archivePath = staging + "/update.zip";
  {
    const platform::OwnedFd out(
        ::open(QFile::encodeName(archivePath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) throw err(systemError(QStringLiteral("cannot write update.zip")));
    // An archive announced larger than the room left is not begun.
    const Download d = downloadTo(QNetworkRequest(feed.url), out.fd, engine().config.archiveCapBytes,
                                  engine().config.downloadTimeoutSeconds,
                                  [&root](qint64 length) { return length <= freeBytes(root); });
    // What is written so far goes with the staging.
    if (d.noRoom) throw noRoom(*d.announced, freeBytes(root), root);
    if (diskFull(d.writeError)) throw noRoom(d.announced.value_or(d.bytes + 1), freeBytes(root) + d.bytes, root);
    if (d.writeError) {
      errno = d.writeError;
      throw err(systemError(QStringLiteral("cannot write update.zip")));
    }
    if (!d.ok) throw err(QStringLiteral("download failed"));
    trace(QStringLiteral("downloaded %1 bytes from %2").arg(d.bytes).arg(feed.url.fileName()));
  }
  // The digest, the signature and the unpack read the one file, mapped rather than copied.
  QFile archive(archivePath);
  if (!archive.open(QIODevice::ReadOnly))
    throw err(QStringLiteral("cannot read update.zip: %1").arg(archive.errorString()));
  const qint64 size = archive.size();
  const uchar* mapped = size > 0 ? archive.map(0, size) : nullptr;
  if (size > 0 && !mapped) throw err(QStringLiteral("cannot read update.zip: %1").arg(archive.errorString()));
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), size);

  // 4-5. Digest.
  const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  if (digest != feed.sha256)
    throw err(QStringLiteral("sha256 mismatch (got %1%3, manifest %2%3)")
                  .arg(digest.left(12), feed.sha256.left(12), QChar(0x2026)));
  trace(QStringLiteral("sha256 matches the manifest"));

  // The archive's own signature, before a single byte of it is unpacked.
  if (feed.signature.isEmpty()) throw err(QStringLiteral("archive not signed"));
  QString archiveKey;
  for (const QString& key : engine().config.pinnedKeys)
    if (platform::CodeIdentity::Ed25519::verify(QByteArray::fromHex(key.toLatin1()), bytes, feed.signature)) {
      archiveKey = key;
      break;
    }
  if (archiveKey.isEmpty()) throw err(QStringLiteral("archive signature invalid"));
  trace(QStringLiteral("archive signature verifies (key %1)").arg(platform::CodeIdentity::shortKey(archiveKey)));

  // 7. Unpack the verified bytes, once there is room for what they unpack to: the room asked for
  // is the archive's and its content's together, as a download from the start needs it.
  const std::optional<qint64> unpacked = unpackedSize(bytes, &why);
  if (unpacked && freeBytes(root) < *unpacked) throw noRoom(size + *unpacked, freeBytes(root) + size, root);
  int unzipError = 0;
  if (!unzip(bytes, staging, &why, {}, &unzipError)) {
    if (diskFull(unzipError)) throw noRoom(size + unpacked.value_or(0) + 1, freeBytes(root) + size, root);
    trace(QStringLiteral("unzip refused: %1").arg(why));
    throw err(QStringLiteral("unzip failed"));
  }
  trace(QStringLiteral("unzipped into %1").arg(staging));

  // 8. The first bundle by name at the top.
  QStringList apps;
  for (const QFileInfo& fi : QDir(staging).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
    if (fi.fileName().endsWith(QLatin1String(".app")) && !fi.isSymLink()) apps << fi.filePath();
  if (apps.isEmpty()) throw err(QStringLiteral("no .app in the archive"));
  QString bundle = apps.first();

  // 9-10. The seal, and who made it.
  const platform::CodeIdentity::SealCheck seal = platform::CodeIdentity::verifySeal(bundle);
  if (!seal.ok()) {
    trace(QStringLiteral("seal check: %1").arg(seal.detail));
    throw err(QStringLiteral("code signature invalid"));
  }
  if (!engine().config.pinnedKeys.contains(seal.keyHex, Qt::CaseInsensitive))
    throw err(QStringLiteral("wrong signer (key %1 is not pinned)").arg(platform::CodeIdentity::shortKey(seal.keyHex)));

  // 12. The same application, and the build the feed announced.
  const QMap<QString, QString> staged = platform::Bundle::readInfo(bundle + "/Contents/Info");
  const QString stagedID = staged.value(QStringLiteral("CFBundleIdentifier"));
  const QString runningID = runningInfo().value(QStringLiteral("CFBundleIdentifier"));
  if (stagedID.isEmpty() || runningID.isEmpty() || stagedID != runningID)
    throw err(QStringLiteral("different app in the feed (%1 is not %2); keeping this one")
                  .arg(stagedID.isEmpty() ? QStringLiteral("no id") : stagedID,
                       runningID.isEmpty() ? QStringLiteral("this app") : runningID));
  const QString stagedVersion = staged.value(QStringLiteral("CFBundleShortVersionString"));
  const qint64 stagedBuild = pieceValue(staged.value(QStringLiteral("CFBundleVersion"))).value_or(0);
  if (stagedVersion != feed.version || stagedBuild != feed.build)
    throw err(QStringLiteral("the archive holds v%1 (%2), not the feed's v%3 (%4); keeping this one")
                  .arg(stagedVersion, QString::number(stagedBuild), feed.version, QString::number(feed.build)));
  const QString exe = staged.value(QStringLiteral("CFBundleExecutable"));
  const QFileInfo exeInfo(bundle + "/Contents/MacOS/" + exe);
  if (!plainName(exe) || !exeInfo.isFile() || exeInfo.isSymLink() || !exeInfo.isExecutable())
    throw err(QStringLiteral("the archive's bundle has no main executable"));

  // The program must start here, before the application quits for it: one that cannot (a
  // library the loader does not find, a crash or a hang before main) would have the swap give up
  // after each quit, and the application quit again for it at each check.
  bool couldRun = true;
  const QString start = doesNotStart(exeInfo.filePath(), engine().config.probeSeconds, &couldRun);
  if (!couldRun) {
    if (engine().stopping()) throw err(QStringLiteral("the application quit before the new build was tried"));
    trace(QStringLiteral("cannot run the staged program here (%1); the swap tries it beside the bundle").arg(start));
  } else if (!start.isEmpty()) {
    Error e = err(QStringLiteral("the new build does not start: %1").arg(start));
    e.plain = QStringLiteral(
                  "The new build does not start on this computer, so it was not installed; %1 keeps working "
                  "as it is.")
                  .arg(appDisplayName());
    throw e;
  }

  trace(QStringLiteral("verified (seal, key %1, archive signature) and staged at %2")
            .arg(platform::CodeIdentity::shortKey(seal.keyHex), bundle));
  keep = true;
  return bundle;
}

}  // namespace KXUpdate
