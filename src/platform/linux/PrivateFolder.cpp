/*
 * Opens a folder and returns its descriptor once it has proved to be a real folder owned by the
 * effective user, creating it or narrowing its mode on request. Owner and mode are checked on the
 * open descriptor, so they hold for the folder the caller gets even if the path is renamed
 * meanwhile. A failure returns no descriptor, but a fault and an error number, which is 0 when no
 * system call failed.
 */
#include "platform/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <utility>

#include "platform/Paths.h"

namespace platform {

PrivateFolder openPrivateFolder(const QString& path, bool create, bool restrictMode) {
  PrivateFolder out;
  const QByteArray p = QFile::encodeName(path);
  const auto fail = [&](PrivateFolder::Fault f, int e = 0) {
    out.fd = OwnedFd();
    out.fault = f;
    out.error = e;
    return std::move(out);
  };
  if (create) {
    const QString parent = QFileInfo(path).path();
    if (parent != path && !Paths::ensureFolder(parent)) return fail(PrivateFolder::Fault::cannotMake, errno);
    // Something already there passes for now; the open below decides whether it is a folder.
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) return fail(PrivateFolder::Fault::cannotMake, errno);
  }
  // O_NOFOLLOW refuses a link in the last part of the path only; links among the parents are
  // followed.
  out.fd = OwnedFd(::open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd.fd < 0) {
    const int e = errno;
    if (e == ENOENT) return fail(PrivateFolder::Fault::missing, e);
    if (e == ENOTDIR || e == ELOOP) return fail(PrivateFolder::Fault::notAFolder, e);
    // There but closed to us: another account's folder (root's, after a start with sudo), which
    // no mkdir could repair.
    struct stat st {};
    if ((e == EACCES || e == EPERM) && ::lstat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid != ::geteuid()) {
      out.owner = st.st_uid;
      return fail(PrivateFolder::Fault::anotherOwner, e);
    }
    return fail(PrivateFolder::Fault::cannotMake, e);
  }
  struct stat st {};
  if (::fstat(out.fd.fd, &st) != 0) return fail(PrivateFolder::Fault::cannotMake, errno);
  if (!S_ISDIR(st.st_mode)) return fail(PrivateFolder::Fault::notAFolder);
  if (st.st_uid != ::geteuid()) {
    out.owner = st.st_uid;
    return fail(PrivateFolder::Fault::anotherOwner);
  }
  // The comparison covers the special bits too: 0755 and 01700 are both set to 0700, while an
  // exact 0700 needs no call.
  if (restrictMode && (st.st_mode & 07777) != 0700 && ::fchmod(out.fd.fd, 0700) != 0)
    return fail(PrivateFolder::Fault::cannotRestrict, errno);
  return out;
}

}  // namespace platform
