/*
 * Turns inotify events into batches of changes in the class's own event bits. add() returns a
 * watch number, and the changes for that path carry the same number. A notifier on the
 * non-blocking descriptor leads to readChanges(), which drains the queue and calls onChanges once
 * for the whole batch. If inotify cannot start, add() answers -1 and remove() does nothing.
 */
#include "platform/FileWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <utility>

namespace platform {

namespace {
// One table serves both directions. The kernel reports IN_ISDIR, IN_IGNORED and IN_Q_OVERFLOW
// without being asked for them.
constexpr std::pair<uint32_t, uint32_t> kEvents[] = {
    {FileWatch::Modified, IN_MODIFY},         {FileWatch::ClosedWritten, IN_CLOSE_WRITE},
    {FileWatch::Created, IN_CREATE},          {FileWatch::Deleted, IN_DELETE},
    {FileWatch::MovedIn, IN_MOVED_TO},        {FileWatch::MovedOut, IN_MOVED_FROM},
    {FileWatch::SelfDeleted, IN_DELETE_SELF}, {FileWatch::SelfMoved, IN_MOVE_SELF},
    {FileWatch::IsFolder, IN_ISDIR},          {FileWatch::Ended, IN_IGNORED},
    {FileWatch::Overflow, IN_Q_OVERFLOW},
};

uint32_t toSystem(uint32_t events) {
  uint32_t mask = 0;
  for (const auto& [ours, system] : kEvents)
    if (events & ours) mask |= system;
  return mask;
}

uint32_t fromSystem(uint32_t mask) {
  uint32_t events = 0;
  for (const auto& [ours, system] : kEvents)
    if (mask & system) events |= ours;
  return events;
}
}  // namespace

FileWatch::FileWatch(QObject* parent) : QObject(parent) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  auto* notifier = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] { readChanges(); });
}

FileWatch::~FileWatch() {
  // The notifier (a child) must stop looking at the descriptor before it is closed.
  qDeleteAll(findChildren<QSocketNotifier*>(Qt::FindDirectChildrenOnly));
  if (fd_ >= 0) ::close(fd_);
}

int FileWatch::add(const QString& path, uint32_t events, bool folderOnly) {
  if (fd_ < 0) return -1;
  // Adding a path that is already watched returns the existing number and replaces its event mask.
  // With IN_ONLYDIR the call fails for anything but a folder.
  return ::inotify_add_watch(fd_, QFile::encodeName(path).constData(),
                             toSystem(events) | (folderOnly ? IN_ONLYDIR : 0));
}

void FileWatch::remove(int watch) {
  if (fd_ >= 0 && watch >= 0) ::inotify_rm_watch(fd_, watch);
}

void FileWatch::readChanges() {
  alignas(inotify_event) char buf[16 * 1024];
  std::vector<Change> batch;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      // Records vary in length: len counts the name with its padding, so a 16-byte header with a
      // len of 16 moves on by 32. It is zero for an event on the watched path itself, which then
      // gets an empty name.
      off += ssize_t(sizeof(inotify_event) + e->len);
      batch.push_back({e->wd, fromSystem(e->mask), e->len ? QFile::decodeName(e->name) : QString()});
    }
  }
  if (batch.empty() || !onChanges) return;
  // The handler may destroy this object: nothing of it is touched after the call.
  const auto handler = onChanges;
  // Called through the copy, so the running function stays alive even if onChanges is destroyed
  // with the object.
  handler(batch);
}

}  // namespace platform
