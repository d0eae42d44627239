/*
 * Reads a zip archive from memory with libarchive, either to unpack it into a folder or to add up
 * the room it claims. unzip takes the entries in archive order: a name is split and checked, its
 * parent folders are opened one step at a time from a single root descriptor, and then the folder
 * is made or writeData fills the file. One byte budget is shared by all entries, so the limit
 * holds for the whole archive. unpackedSize walks the same headers but writes nothing. Neither
 * cleans up after a refusal; downloadAndVerify removes the staging folder.
 */
#include "updater/KXUpdateUnzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QSet>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/OwnedFd.h"
#include "updater/KXUpdateArchiveLib.h"

namespace KXUpdate {

namespace {
struct ArchiveFree {
  const ArchiveLib* lib;
  void operator()(archive* a) const { lib->read_free(a); }
};

using Fd = platform::OwnedFd;

// Opens (creating when missing) each folder of `parts` below `root`, never through a link.
Fd openFolders(int root, const QStringList& parts) {
  // Works on a duplicate, so `root` stays open for later entries while `dir` moves down. With no
  // parts the duplicate itself is the result.
  Fd dir(::dup(root));
  for (const QString& p : parts) {
    const QByteArray name = QFile::encodeName(p);
    const bool made = ::mkdirat(dir.fd, name.constData(), 0700) == 0;
    // EEXIST is normal, since an earlier entry may have made the folder. Whether the name is a
    // real folder and not a link is settled by the openat that follows.
    if (!made && errno != EEXIST) return Fd();
    Fd next(::openat(dir.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Only a folder made by this call gets its mode here, through the descriptor, so the umask has
    // no say; one that was there keeps its mode.
    if (next.fd < 0 || (made && ::fchmod(next.fd, 0755) != 0)) return Fd();
    dir = std::move(next);
  }
  return dir;
}

// A system call failed: the reason, with its error number kept for the caller.
bool systemFailure(QString* why, int* systemError, const QString& text) {
  if (systemError) *systemError = errno;
  *why = text;
  return false;
}

// Copies one entry's data to `fd` and takes what it writes, holes included, off `budget`. With 100
// bytes left, a block of 40 at offset 30 costs 30 for the hole and 40 for the data, leaving 30.
bool writeData(const ArchiveLib& lib, archive* a, int fd, qint64* budget, QString* why, int* systemError) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t at = 0;
  for (;;) {
    const int r = lib.read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK) {
      *why = QStringLiteral("the archive is damaged: %1").arg(QString::fromUtf8(lib.error_string(a)));
      return false;
    }
    // Sparse holes are written out as zeros: the file we make is plain.
    if (offset > at) {
      const qint64 gap = offset - at;
      if (gap > *budget) {
        *why = QStringLiteral("the archive unpacks to more than the allowed size");
        return false;
      }
      // ftruncate lengthens the file with zeros, and lseek moves the write position past them;
      // without the seek the block would land at the start of the hole.
      if (::ftruncate(fd, offset) != 0 || ::lseek(fd, offset, SEEK_SET) < 0)
        return systemFailure(why, systemError,
                             QStringLiteral("cannot write: %1").arg(QString::fromLocal8Bit(strerror(errno))));
      *budget -= gap;
      at = offset;
    }
    // Checked before the write, so the files never grow past the limit, whatever size the header
    // announced.
    if (qint64(size) > *budget) {
      *why = QStringLiteral("the archive unpacks to more than the allowed size");
      return false;
    }
    const char* p = static_cast<const char*>(block);
    size_t left = size;
    while (left > 0) {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped.
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of zero bytes sets no errno, so one is supplied for the message and for
        // `systemError`.
        if (n == 0) errno = EIO;
        return systemFailure(why, systemError,
                             QStringLiteral("cannot write: %1").arg(QString::fromLocal8Bit(strerror(errno))));
      }
      p += n;
      left -= size_t(n);
    }
    *budget -= qint64(size);
    at += la_int64_t(size);
  }
}
}  // namespace

bool unzip(const QByteArray& zip, const QString& into, QString* why, const UnzipLimits& limits, int* systemError) {
  const ArchiveLib* lib = archiveLib(why);
  if (!lib) return false;
  std::unique_ptr<archive, ArchiveFree> a(lib->read_new(), ArchiveFree{lib});
  lib->read_support_format_zip(a.get());
  if (lib->read_open_memory(a.get(), zip.constData(), size_t(zip.size())) != ARCHIVE_OK) {
    *why = QStringLiteral("not a zip archive");
    return false;
  }
  // Later paths are resolved from this descriptor, not from the text of `into`. O_NOFOLLOW refuses
  // `into` when it is itself a link.
  Fd root(::open(QFile::encodeName(into).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) {
    *why = QStringLiteral("cannot open the staging folder");
    return false;
  }
  qint64 entries = 0;
  qint64 budget = limits.maxBytes;
  QSet<QString> seen;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = lib->read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable header, so only worse results end the unpack.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      *why = QStringLiteral("the archive is damaged: %1").arg(QString::fromUtf8(lib->error_string(a.get())));
      return false;
    }
    // Counted before the name is looked at, so "./" entries count too. With a limit of 4096, the
    // 4097th entry is refused.
    if (++entries > limits.maxEntries) {
      *why = QStringLiteral("the archive holds more than %1 entries").arg(limits.maxEntries);
      return false;
    }
    const char* utf8 = lib->entry_pathname_utf8(e);
    const QString raw = utf8 ? QString::fromUtf8(utf8) : QFile::decodeName(lib->entry_pathname(e));
    if (raw.isEmpty() || raw.startsWith(u'/')) {
      *why = QStringLiteral("an entry has an absolute or empty name: %1").arg(raw);
      return false;
    }
    QStringList parts;
    // Brings different spellings to one form, so the duplicate check below can compare them:
    // "a//b/./c" and "a/b/c/" both become "a/b/c". Any ".." is refused, even in "a/../b", which
    // would stay inside.
    for (const QString& p : raw.split(u'/', Qt::SkipEmptyParts)) {
      if (p == QLatin1String("..")) {
        *why = QStringLiteral("an entry climbs out of the archive: %1").arg(raw);
        return false;
      }
      if (p != QLatin1String(".")) parts << p;
    }
    if (parts.isEmpty()) continue;  // "./" names the staging folder itself
    const QString name = parts.join(u'/');
    const mode_t type = lib->entry_filetype(e);
    // The link fields are tested besides the type, because a hard link can be marked as a regular
    // file.
    if ((type != AE_IFREG && type != AE_IFDIR) || lib->entry_hardlink(e) || lib->entry_symlink(e)) {
      *why = QStringLiteral("an entry is neither a file nor a folder: %1").arg(name);
      return false;
    }
    // Only names the archive lists are recorded, not parents made on the way, so "a/b" followed by
    // "a/" is accepted.
    if (seen.contains(name)) {
      *why = QStringLiteral("an entry appears twice: %1").arg(name);
      return false;
    }
    seen.insert(name);
    // An early refusal only: the announced size may be absent or wrong, and writeData counts the
    // real bytes.
    if (type == AE_IFREG && lib->entry_size_is_set(e) && lib->entry_size(e) > budget) {
      *why = QStringLiteral("the archive unpacks to more than the allowed size");
      return false;
    }
    const QString leaf = parts.takeLast();
    Fd parent = openFolders(root.fd, parts);
    if (parent.fd < 0)
      return systemFailure(why, systemError, QStringLiteral("cannot make the folders of %1").arg(name));
    const QByteArray leafName = QFile::encodeName(leaf);
    if (type == AE_IFDIR) {
      // The folder may exist already as the parent of an earlier entry, so EEXIST passes and the
      // open below checks what is there.
      if (::mkdirat(parent.fd, leafName.constData(), 0700) != 0 && errno != EEXIST)
        return systemFailure(why, systemError, QStringLiteral("cannot make %1").arg(name));
      Fd d(::openat(parent.fd, leafName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (d.fd < 0 || ::fchmod(d.fd, 0755) != 0)
        return systemFailure(why, systemError, QStringLiteral("cannot make %1").arg(name));
      continue;
    }
    // O_EXCL keeps an entry from overwriting anything present. In downloadAndVerify the folder
    // also holds update.zip, the mapped source of these bytes, so an entry of that name fails
    // here.
    Fd f(::openat(parent.fd, leafName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) return systemFailure(why, systemError, QStringLiteral("cannot create %1").arg(name));
    if (!writeData(*lib, a.get(), f.fd, &budget, why, systemError)) return false;
    // Set on the descriptor, so the umask cannot change what the seal records.
    const mode_t mode = (lib->entry_perm(e) & 0111) ? 0755 : 0644;
    if (::fchmod(f.fd, mode) != 0) {
      *why = QStringLiteral("cannot set the mode of %1").arg(name);
      return false;
    }
  }
  return true;
}

}  // namespace KXUpdate

namespace KXUpdate {

// Sums the claims in the headers, so the result is an estimate for the free-space check and no
// limit; unzip enforces its own.
std::optional<qint64> unpackedSize(const QByteArray& zip, QString* why) {
  const ArchiveLib* lib = archiveLib(why);
  if (!lib) return std::nullopt;
  std::unique_ptr<archive, ArchiveFree> a(lib->read_new(), ArchiveFree{lib});
  lib->read_support_format_zip(a.get());
  if (lib->read_open_memory(a.get(), zip.constData(), size_t(zip.size())) != ARCHIVE_OK) {
    *why = QStringLiteral("not a zip archive");
    return std::nullopt;
  }
  qint64 total = 0;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = lib->read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return total;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      *why = QStringLiteral("the archive is damaged: %1").arg(QString::fromUtf8(lib->error_string(a.get())));
      return std::nullopt;
    }
    // Each entry in whole blocks, and a block of its own; saturated, since what entries claim is
    // outside input.
    constexpr qint64 block = 4096, most = std::numeric_limits<qint64>::max() / 2;
    qint64 size = block;
    if (lib->entry_filetype(e) == AE_IFREG && lib->entry_size_is_set(e) && lib->entry_size(e) > 0)
      size += lib->entry_size(e) >= most ? most : (lib->entry_size(e) + block - 1) / block * block;
    // `total` never exceeds `most`, so the subtraction cannot go negative, and comparing this way
    // avoids an overflowing sum.
    total = size >= most - total ? most : total + size;
    if (lib->read_data_skip(a.get()) != ARCHIVE_OK) {
      *why = QStringLiteral("the archive is damaged: %1").arg(QString::fromUtf8(lib->error_string(a.get())));
      return std::nullopt;
    }
  }
}

}  // namespace KXUpdate
