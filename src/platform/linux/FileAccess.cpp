/*
 * Reads whole regular files into memory up to a size limit, and appends text to log files. Both
 * functions open first and then check the descriptor with fstat, so the check holds for the very
 * file that is used, whatever the path names a moment later. Folders, FIFOs and devices are
 * refused.
 */
#include "platform/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "platform/OwnedFd.h"
#include "platform/Paths.h"

namespace platform::FileAccess {

std::optional<QByteArray> readRegular(const QString& path, bool followLink, QString* why, qint64 limit) {
  if (why) why->clear();
  const QByteArray p = QFile::encodeName(path);
  // Non-blocking: opening a FIFO for reading would wait for a writer that may never come.
  const OwnedFd fd(::open(p.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW)));
  if (fd.fd < 0) {
    const int e = errno;
    // A missing file leaves the reason empty, so a caller can tell it from a real failure. ELOOP
    // means a link at the path only when links are not followed; otherwise it is a loop of links
    // and gets the general text.
    if (why && e != ENOENT)
      *why = e == ELOOP && !followLink
                 ? QStringLiteral("%1 is a link").arg(path)
                 : QStringLiteral("%1 cannot be read (%2)").arg(path, QString::fromLocal8Bit(std::strerror(e)));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (why) *why = QStringLiteral("%1 is not a regular file").arg(path);
    return std::nullopt;
  }
  const auto tooLarge = [&] {
    // A limit of 2097152 is shown as "2 MB", one of 1572864 as "1536 KB".
    if (why)
      *why = QStringLiteral("%1 is larger than %2")
                 .arg(path, limit % (1024 * 1024) == 0 ? QStringLiteral("%1 MB").arg(limit / (1024 * 1024))
                                                       : QStringLiteral("%1 KB").arg(limit / 1024));
    return std::nullopt;
  };
  if (st.st_size > limit) return tooLarge();
  QByteArray out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n > 0) {
      // A file still growing as it is read stops at the limit too.
      if (out.size() + n > limit) return tooLarge();
      out.append(buf, n);
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (why) *why = QStringLiteral("%1 cannot be read (%2)").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
  }
}

bool appendToLog(const QString& path, const QByteArray& text, qint64 limit) {
  Paths::ensureFolder(QFileInfo(path).path());
  const QByteArray p = QFile::encodeName(path);
  struct stat st {};
  // A log past the limit is deleted whole and started anew by the open below. One exactly at the
  // limit is kept, so the file can outgrow the limit by the last text added.
  if (::lstat(p.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > limit) ::unlink(p.constData());
  const OwnedFd fd(::open(p.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.fd < 0) return false;
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  qint64 done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the next one resumes at done. After a failure
    // midway the first part stays in the file.
    const ssize_t n = ::write(fd.fd, text.constData() + done, size_t(text.size() - done));
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace platform::FileAccess
