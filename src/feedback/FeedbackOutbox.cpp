/*
 * Keeps report bodies on disk and clears out old ones. save() and remove() pass the work to the
 * shared serial queue, while saveIn(), removeFile() and prune() do it on the calling thread.
 * saveIn() writes under a temporary name, renames, then prunes through the same folder descriptor.
 * Pruning recognises files by name alone, so the names made in saveIn() and the two patterns here
 * must change together.
 */
#include "feedback/FeedbackOutbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "feedback/FeedbackQueue.h"
#include "platform/OwnedFd.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"

namespace FeedbackOutbox {
namespace {
// Accepts upper-case hex only, which is why saveIn() calls toUpper(): pruning would pass over a
// lower-case name.
const QRegularExpression& bodyName() {
  static const QRegularExpression re(
      QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.json$"));
  return re;
}
const QRegularExpression& tempName() {
  static const QRegularExpression re(
      QStringLiteral("^\\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.json\\.tmp$"));
  return re;
}

using Fd = platform::OwnedFd;

// The folder opened without following a link, made when missing; refused when it is a link, not
// a folder, or not the user's own. Made owner-only when it is ours.
int openFolder(const QString& folder, bool create) {
  platform::PrivateFolder f = platform::openPrivateFolder(folder, create);
  // The exchange leaves -1 behind, so the caller becomes the only owner of the descriptor and f
  // has nothing left to close.
  return f ? std::exchange(f.fd.fd, -1) : -1;
}

// write() may take only part of the data, so the loop moves on by what was taken and repeats an
// interrupted call.
bool writeAll(int fd, const QByteArray& data) {
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

void pruneAt(int dirfd, const QDateTime& now) {
  // closedir() also closes the descriptor given to fdopendir(). Listing through a duplicate keeps
  // dirfd open for the calls below and for the caller.
  const int listFd = ::dup(dirfd);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return;
  }
  const qint64 nowSecs = now.toSecsSinceEpoch();
  struct Kept {
    qint64 mtimeNs;
    QByteArray name;
  };
  std::vector<Kept> bodies;
  while (dirent* e = ::readdir(dir)) {
    const QString name = QFile::decodeName(e->d_name);
    const bool body = bodyName().match(name).hasMatch();
    const bool temp = !body && tempName().match(name).hasMatch();
    if (!body && !temp) continue;
    struct stat st {};
    // Links are not followed, so a link or a folder is left alone even when its name fits a
    // pattern.
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const qint64 age = nowSecs - qint64(st.st_mtim.tv_sec);
    if (temp) {
      // A younger temporary file may belong to a save still under way, so it stays until it is
      // more than an hour old.
      if (age > kTempAgeSeconds) ::unlinkat(dirfd, e->d_name, 0);
      continue;
    }
    // 30 days are 2592000 seconds; a file of exactly that age stays.
    if (age > qint64(kKeepDays) * 86400) {
      ::unlinkat(dirfd, e->d_name, 0);
      continue;
    }
    bodies.push_back({qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, QByteArray(e->d_name)});
  }
  ::closedir(dir);
  if (bodies.size() <= size_t(kKeepCount)) return;
  std::sort(bodies.begin(), bodies.end(), [](const Kept& a, const Kept& b) {
    // Newest first, with the name deciding between equal times so that the order is always
    // definite. Of 103 files, the last three in this order are deleted.
    return a.mtimeNs != b.mtimeNs ? a.mtimeNs > b.mtimeNs : a.name > b.name;
  });
  for (size_t i = kKeepCount; i < bodies.size(); ++i) ::unlinkat(dirfd, bodies[i].name.constData(), 0);
}
}  // namespace

QString directory() { return platform::Paths::supportFolder() + QStringLiteral("/FeedbackOutbox"); }

std::optional<QString> saveIn(const QString& folder, const QByteArray& body, const QDateTime& now) {
  Fd dir(openFolder(folder, true));
  if (dir.fd < 0) return std::nullopt;
  const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json");
  const QByteArray finalName = QFile::encodeName(name);
  // The leading dot and the suffix keep an unfinished file from matching bodyName(), so it never
  // counts as a report.
  const QByteArray partial = "." + finalName + ".tmp";
  bool ok = false;
  {
    // O_EXCL makes an existing name an error instead of overwriting it, and mode 0600 leaves the
    // file to its owner alone.
    Fd file(::openat(dir.fd, partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    ok = file.fd >= 0 && writeAll(file.fd, body) && ::fsync(file.fd) == 0;
  }
  if (ok) ok = ::renameat(dir.fd, partial.constData(), dir.fd, finalName.constData()) == 0;
  if (!ok) {
    ::unlinkat(dir.fd, partial.constData(), 0);
    return std::nullopt;
  }
  ::fsync(dir.fd);
  pruneAt(dir.fd, now);
  return folder + QLatin1Char('/') + name;
}

void removeFile(const QString& path) {
  if (path.isEmpty()) return;
  ::unlink(QFile::encodeName(path).constData());
}

void prune(const QString& folder, const QDateTime& now) {
  Fd dir(openFolder(folder, false));
  if (dir.fd >= 0) pruneAt(dir.fd, now);
}

QCoro::Task<std::optional<QString>> save(QByteArray body, QDateTime now) {
  const QString folder = directory();
  std::function<std::optional<QString>()> work = [folder, body, now] { return saveIn(folder, body, now); };
  // The outer optional is empty when the work never ran, the inner one when saveIn() failed; the
  // caller gets nothing in both cases.
  const std::optional<std::optional<QString>> result = co_await FeedbackQueue::run(std::move(work));
  if (!result) co_return std::nullopt;
  co_return *result;
}

QCoro::Task<> remove(std::optional<QString> path) {
  if (!path) co_return;
  const QString p = *path;
  // run() wraps the work's result in an optional, which cannot hold void, so the work returns a
  // bool that nobody reads.
  std::function<bool()> work = [p] {
    removeFile(p);
    return true;
  };
  const std::optional<bool> done = co_await FeedbackQueue::run(std::move(work));
  Q_UNUSED(done);
}
}  // namespace FeedbackOutbox
