/*
 * Serves sign-in codes to admitted local peers over a Unix stream socket. Listener, clients, code
 * store and message state are worked on from one serial queue, which the public methods enter with
 * sync when the caller needs a result and async when it does not. An accepted connection is
 * checked on a second queue, returns through afterCheck, and becomes a client in admit, which
 * greets it and replays stored codes. Codes are sent after a recheck of their receivers, and a
 * client that fails it, or a send, goes through drop. Lines coming back from clients mark codes as
 * used.
 */
#include "codes/CodeBridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/CodeIdentity.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace codes {

namespace {

constexpr char logCategory[] = "codes";
// Linux gives sun_path 108 bytes, so a path at this limit still leaves room for the closing NUL.
constexpr size_t maxPathBytes = 103;

void logLine(const QString& text) { platform::Log::notice(logCategory, QStringLiteral("ostrel codes: ") + text); }

// Fills a Unix address; false when the path does not fit.
bool fillAddress(const QByteArray& path, sockaddr_un& addr, socklen_t& len) {
  // The zeroed structure supplies the NUL after the path, since the copy below brings only the
  // path's own bytes.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (static_cast<size_t>(path.size()) > maxPathBytes) return false;
  std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
  // Counts the address family field, the path and its NUL: on Linux a 20-byte path gives 2 + 20 +
  // 1 = 23.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Is another server live at the path?
bool answers(const QByteArray& path) {
  // Non-blocking: a server whose backlog is full is live too, and must not stall start().
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = 0;
  bool live = false;
  if (fillAddress(path, addr, len)) {
    int r;
    do r = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    while (r != 0 && errno == EINTR);
    // A socket file left by a process that is gone refuses the connection and counts as not live,
    // which lets startOnQueue replace it.
    live = r == 0 || errno == EAGAIN;
  }
  close(fd);
  return live;
}

QString errnoText(int e) { return QString::number(e); }

// A source may be retired from inside its own handler: silence it now, free it later.
void retire(QSocketNotifier* source) {
  source->setEnabled(false);
  source->deleteLater();
}

}  // namespace

CodeBridge::CodeBridge(QString path, QString requirement, bool hardening, Clock now)
    : CodeBridge(std::move(path), peer::Policy{std::move(requirement), hardening, {}}, std::move(now)) {}

CodeBridge::CodeBridge(QString path, peer::Policy policy, Clock now)
    : path_(std::move(path)),
      policy_(std::move(policy)),
      now_(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      queue_(std::make_unique<platform::SerialQueue>(QStringLiteral("com.quorvane.tidewick.codes"))) {}

// The shared flag is cleared first, so client counts still queued for the application's event loop
// no longer reach the hook.
CodeBridge::~CodeBridge() {
  *alive_ = false;
  // Stopped first, so no new check starts; checks in flight then hand their connections back
  // to the bridge queue, which closes them before it goes.
  queue_->sync([this] {
    onClients = nullptr;
    // This also sets listenFD_ to -1, which is how afterCheck knows to close a connection instead
    // of admitting it.
    stopOnQueue();
  });
  // The checks post their results to queue_, so their queue has to go first.
  verifyQueue_.reset();
  queue_.reset();
}

void CodeBridge::start() {
  // The error is caught on the bridge queue and carried out by value, so that it is thrown in the
  // caller and does not unwind through the queue.
  std::optional<BridgeError> failure;
  queue_->sync([&] {
    try {
      startOnQueue();
    } catch (const BridgeError& e) {
      failure = e;
    }
  });
  if (!failure) return;
  // Said once per start: the bridge stays off until the next one, and the log is where a person
  // helping the user looks first.
  logLine(QStringLiteral("not listening: ") + failure->text());
  throw *failure;
}

void CodeBridge::stop() {
  queue_->sync([this] { stopOnQueue(); });
}

void CodeBridge::offer(const SigninCode& code) {
  queue_->async([this, code] {
    // A code the store does not take is not sent to anyone.
    if (!store_.add(code, now_())) return;
    std::vector<int> fds;
    // The descriptors are copied because stillAdmitted and send may drop clients, which erases
    // from the map being walked.
    for (const auto& [fd, c] : clients_) fds.push_back(fd);
    for (int fd : stillAdmitted(fds)) {
      // An earlier failed send in this loop may have dropped it.
      if (clients_.count(fd)) send(fd, line(code));
    }
  });
}

void CodeBridge::setMessages(MessagesState state) {
  queue_->async([this, state] {
    // An unchanged state sends nothing; a changed one reaches connected clients as the same hello
    // that admit sends first.
    if (state == messages_) return;
    messages_ = state;
    std::vector<int> fds;
    for (const auto& [fd, c] : clients_) fds.push_back(fd);
    for (int fd : fds)
      if (clients_.count(fd)) send(fd, protocol::hello(messages_));
  });
}

// Waits for the bridge queue's turn and returns a copy, which later codes do not change.
QSet<QString> CodeBridge::liveIDs() {
  QSet<QString> ids;
  queue_->sync([&] {
    for (const auto& [id, c] : store_.live()) ids.insert(id);
  });
  return ids;
}

// Returns only when the folder belongs to this user and gives no access to group or others;
// otherwise it throws with a reason and, mostly, a remedy. It creates a missing folder and
// tightens a plain one, but leaves the target of a link as it is.
void CodeBridge::secureFolder(const QString& folder) {
  const QByteArray f = QFile::encodeName(folder);
  const QString reopen = QStringLiteral(", then quit and reopen Tidewick.");
  struct stat st {};
  // lstat looks at the entry itself, so a link is recognised here and gets its own rules below.
  if (lstat(f.constData(), &st) != 0) {
    // The chmod sets the exact mode whatever the umask left on the new folder.
    if (!platform::Paths::ensureFolder(folder) || chmod(f.constData(), 0700) != 0)
      throw BridgeError(BridgeError::Kind::folder, QStringLiteral("could not create %1").arg(folder),
                        QStringLiteral("Check that this account can write to %1 and that its disk has room")
                                .arg(QFileInfo(folder).path()) +
                            reopen);
    // Read again so that the checks below judge what is now at the path, including a folder just
    // made.
    if (lstat(f.constData(), &st) != 0)
      throw BridgeError(BridgeError::Kind::folder, QStringLiteral("could not read %1").arg(folder));
  }
  const QString notFolder = QStringLiteral("%1 is not a folder").arg(folder);
  const QString moveAway = QStringLiteral("Move the file at %1 out of the way").arg(folder) + reopen;
  if (S_ISLNK(st.st_mode)) {
    // A data folder kept elsewhere through a link is the user's own arrangement. What keeps
    // another user from placing or reaching the socket is the folder the link resolves to:
    // it is looked at and used through one descriptor, and it must already be the user's and
    // private, since a folder reached through a link may be one the user shares on purpose.
    const QString target = QFileInfo(folder).symLinkTarget();
    // Follows the link on purpose; O_DIRECTORY makes a target that is no folder fail with ENOTDIR.
    const int dfd = open(f.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      if (errno == ENOENT)
        throw BridgeError(BridgeError::Kind::folder,
                          QStringLiteral("%1 links to %2, which is not there").arg(folder, target),
                          QStringLiteral("Create the folder %1 or remove the link").arg(target) + reopen);
      if (errno == ENOTDIR) throw BridgeError(BridgeError::Kind::folder, notFolder, moveAway);
      throw BridgeError(BridgeError::Kind::folder, QStringLiteral("could not read %1").arg(folder));
    }
    struct stat resolved {};
    const bool looked = fstat(dfd, &resolved) == 0;
    close(dfd);
    if (!looked) throw BridgeError(BridgeError::Kind::folder, QStringLiteral("could not read %1").arg(folder));
    if (resolved.st_uid != geteuid())
      throw BridgeError(
          BridgeError::Kind::folder, QStringLiteral("%1 belongs to another user").arg(target),
          QStringLiteral("Give it back to this account (sudo chown -R \"$(id -un)\" \"%1\")").arg(target) + reopen);
    // Tests group and other bits only: 0750 & 077 leaves 050 and is refused, while 0700 leaves 0
    // and passes.
    if ((resolved.st_mode & 077) != 0)
      throw BridgeError(BridgeError::Kind::folder,
                        QStringLiteral("%1 links to %2, which other users may open").arg(folder, target),
                        QStringLiteral("Make it private (chmod 700 \"%1\")").arg(target) + reopen);
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw BridgeError(BridgeError::Kind::folder, notFolder, moveAway);
  if (st.st_uid != geteuid())
    throw BridgeError(
        BridgeError::Kind::folder, QStringLiteral("%1 belongs to another user").arg(folder),
        QStringLiteral("Give it back to this account (sudo chown -R \"$(id -un)\" \"%1\")").arg(folder) + reopen);
  // The mask includes the setuid, setgid and sticky bits, so a folder at 02700 is also set back to
  // 0700.
  if ((st.st_mode & 07777) != 0700) {
    // Change the folder we looked at, never what a link swapped in meanwhile points to.
    const int dfd = open(f.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat again {};
    // Matching device and inode prove that the descriptor is the folder lstat saw. The chain stops
    // at the first failure, so fchmod is not reached for another one.
    const bool ok = dfd >= 0 && fstat(dfd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino &&
                    fchmod(dfd, 0700) == 0;
    if (dfd >= 0) close(dfd);
    if (!ok)
      throw BridgeError(BridgeError::Kind::folder, QStringLiteral("could not set %1 to 700").arg(folder),
                        QStringLiteral("Make it private (chmod 700 \"%1\")").arg(folder) + reopen);
  }
}

void CodeBridge::startOnQueue() {
  // Already listening: a second start changes nothing.
  if (listenFD_ >= 0) return;
  const QString folder = QFileInfo(path_).path();
  secureFolder(folder);

  const QByteArray p = QFile::encodeName(path_);
  struct stat st {};
  // bind fails on a name that exists, so a leftover must go first. A folder or a socket that
  // answers stops the start; another entry is unlinked, and for a link that removes the link, not
  // its target.
  if (lstat(p.constData(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      throw BridgeError(BridgeError::Kind::socket, QStringLiteral("a folder sits at %1").arg(path_),
                        QStringLiteral("Move or delete the folder at %1, then quit and reopen Tidewick.").arg(path_));
    if (S_ISSOCK(st.st_mode) && answers(p))
      throw BridgeError(BridgeError::Kind::socket, QStringLiteral("another copy of Tidewick is serving codes"));
    unlink(p.constData());
  }

  sockaddr_un addr;
  socklen_t len = 0;
  // The limit counts encoded bytes, not characters: 60 characters of two bytes each make 120 and
  // do not fit in 103.
  if (!fillAddress(p, addr, len))
    throw BridgeError(
        BridgeError::Kind::socket, QStringLiteral("the socket path is too long"),
        QStringLiteral("The path %1 must fit in %2 bytes: give Tidewick a data folder with a shorter path "
                       "(XDG_DATA_HOME), then quit and reopen Tidewick.")
            .arg(path_)
            .arg(maxPathBytes));

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw BridgeError(BridgeError::Kind::socket, QStringLiteral("socket() failed: %1").arg(errnoText(errno)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    close(fd);
    throw BridgeError(BridgeError::Kind::socket, QStringLiteral("bind failed: %1").arg(errnoText(e)));
  }
  // Nobody can connect before listen, so the mode is in place before the first peer could get in.
  if (chmod(p.constData(), 0600) != 0 || listen(fd, listenBacklog) != 0) {
    const int e = errno;
    close(fd);
    unlink(p.constData());
    throw BridgeError(BridgeError::Kind::socket, QStringLiteral("listen failed: %1").arg(errnoText(e)));
  }
  // acceptAll accepts until nothing is waiting; on a blocking socket that last accept would hold
  // up the whole queue.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Remembers which file this bridge made, so stopOnQueue can tell it from one put at the same
  // path later.
  if (lstat(p.constData(), &st) == 0) socketID_ = std::make_pair(st.st_dev, st.st_ino);
  listenFD_ = fd;

  acceptSource_ = new QSocketNotifier(fd, QSocketNotifier::Read, queue_->context());
  QObject::connect(acceptSource_, &QSocketNotifier::activated, acceptSource_, [this] { acceptAll(); });
  acceptSource_->setEnabled(true);
  logLine(QStringLiteral("listening"));
  if (policy_.hardening) {
    // Only a debugger still attached when a peer is looked at is seen; say who may attach.
    const auto scope = platform::CodeIdentity::ptraceScope();
    if (!scope)
      logLine(QStringLiteral("no Yama: any process of this user may debug Ostrel Browser unseen between checks"));
    else if (*scope == 0)
      logLine(
          QStringLiteral("ptrace_scope 0: any process of this user may debug Ostrel Browser unseen between checks"));
    else if (*scope == 1)
      logLine(
          QStringLiteral("ptrace_scope 1: the program that started Ostrel Browser may debug it unseen between checks"));
  }
}

// Each step checks whether there is something to undo, so this also serves a bridge that never
// started or has already stopped.
void CodeBridge::stopOnQueue() {
  std::vector<int> fds;
  // Copied first, since drop erases from clients_.
  for (const auto& [fd, c] : clients_) fds.push_back(fd);
  for (int fd : fds) drop(fd);
  // A resume still pending from acceptAll finds this false and returns without touching the
  // notifier.
  acceptPaused_ = false;
  if (acceptSource_) {
    // Silenced before the descriptor closes, as the kernel may give the same number to another
    // file.
    retire(acceptSource_);
    acceptSource_ = nullptr;
  }
  if (listenFD_ >= 0) close(listenFD_);
  listenFD_ = -1;
  if (socketID_) {
    const QByteArray p = QFile::encodeName(path_);
    struct stat st {};
    // Removes the file only if it is still the one this bridge bound; another server may have put
    // its own there since.
    if (lstat(p.constData(), &st) == 0 && st.st_dev == socketID_->first && st.st_ino == socketID_->second)
      unlink(p.constData());
    socketID_.reset();
  }
}

void CodeBridge::acceptAll() {
  if (listenFD_ < 0) return;
  for (;;) {
    // On Linux the accepted socket does not inherit O_NONBLOCK from the listener; admit sets it
    // later.
    const int fd = accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      // The call was interrupted or that peer left before it was accepted; others may still be
      // waiting.
      if (e == EINTR || e == ECONNABORTED) continue;
      if ((e == EMFILE || e == ENFILE) && !acceptPaused_ && acceptSource_) {
        // Out of descriptors: the socket stays readable, so wait instead of spinning.
        acceptSource_->setEnabled(false);
        acceptPaused_ = true;
        queue_->after(acceptPauseMs, [this] {
          if (!acceptPaused_) return;
          acceptPaused_ = false;
          if (acceptSource_) acceptSource_->setEnabled(true);
        });
      }
      return;
    }
    // Connections under check hold a place too. With maxPeers - 2 clients and two checks pending,
    // the next one is closed, so a burst cannot pass the limit while verdicts are out.
    if (static_cast<int>(clients_.size()) + verifying_ >= maxPeers) {
      close(fd);
      refused(QStringLiteral("too many clients"));
      continue;
    }
    ++verifying_;
    // Taken at once, because the check may wait behind others on its queue.
    const unsigned long long acceptedAt = platform::CodeIdentity::bootTicksNow();
    // Made when the first peer comes: a bridge nobody connects to keeps no thread for checks.
    if (!verifyQueue_)
      verifyQueue_ = std::make_unique<platform::SerialQueue>(QStringLiteral("com.quorvane.tidewick.codes.verify"));
    // Checking on its own queue keeps a slow check from delaying codes to admitted clients. Until
    // afterCheck runs, fd is in no map, so stopOnQueue does not close it.
    verifyQueue_->async([this, fd, acceptedAt] {
      peer::Admission admission;
      const std::optional<QString> verdict = peer::refusal(fd, acceptedAt, policy_, &admission);
      queue_->async([this, fd, verdict, admission] { afterCheck(fd, verdict, admission); });
    });
    if (listenFD_ < 0) return;
  }
}

void CodeBridge::afterCheck(int fd, const std::optional<QString>& verdict, const peer::Admission& admission) {
  // Gives the place back on every path; when the peer is admitted, its entry in clients_ takes it
  // over.
  --verifying_;
  // The bridge stopped while the check ran, so even an accepted peer is closed.
  if (listenFD_ < 0) {
    close(fd);
    return;
  }
  if (!verdict) {
    admit(fd, admission);
    return;
  }
  close(fd);
  refused(*verdict);
}

void CodeBridge::admit(int fd, const peer::Admission& admission) {
  // Writes wait at most a second for room (see send); reads never block the queue.
  const timeval tv{sendTimeoutMs / 1000, (sendTimeoutMs % 1000) * 1000L};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // With this, readable returns when there is no data and send can limit its wait with poll.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  auto client = std::make_unique<Client>();
  client->fd = fd;
  client->admission = admission;
  client->source = new QSocketNotifier(fd, QSocketNotifier::Read, queue_->context());
  QObject::connect(client->source, &QSocketNotifier::activated, client->source, [this, fd] { readable(fd); });
  // Entered before the first send, because a failed send calls drop, which finds the client here.
  clients_[fd] = std::move(client);
  logLine(QStringLiteral("Ostrel Browser connected"));

  // False means send has already dropped the client and reported the count, so nothing is left to
  // do.
  if (!send(fd, protocol::hello(messages_))) return;
  const std::vector<SigninCode> replay = store_.replayable(now_());
  // The recheck is made only when codes are about to follow; a peer that fails it is dropped
  // inside the call.
  if (!replay.empty() && stillAdmitted({fd}).empty()) return;
  for (const SigninCode& c : replay)
    if (!send(fd, line(c))) return;
  notifyClients();
}

// Returns those of fds that are still clients and pass a fresh check, and drops the others. For
// clients 7 and 9 with a verdict against 9, it drops 9 and returns 7.
std::vector<int> CodeBridge::stillAdmitted(const std::vector<int>& fds) {
  std::vector<int> live;
  std::vector<peer::Admission> admissions;
  for (int fd : fds) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) continue;
    live.push_back(fd);
    admissions.push_back(it->second->admission);
  }
  if (live.empty()) return live;
  // verdicts[i] is read as the answer for live[i], so both lists must keep the same order and
  // length.
  const auto verdicts = peer::recheck(admissions, policy_);
  std::vector<int> out;
  for (size_t i = 0; i < live.size(); ++i) {
    if (!verdicts[i]) {
      out.push_back(live[i]);
      continue;
    }
    drop(live[i]);
    refused(*verdicts[i], true);
  }
  return out;
}

void CodeBridge::readable(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  char buf[protocol::readPiece];
  // One read per activation is enough: the notifier fires again while data remains.
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n == 0) {
    drop(fd);
    return;
  }
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) drop(fd);
    return;
  }
  Client& c = *it->second;
  // c stays valid through the loop because handle touches only the store; a handler that dropped
  // clients would break this.
  for (const QByteArray& l : c.buffer.take(buf, n)) handle(l);
  // Complete lines are handled before an overflow ends the connection. drop frees c, so it comes
  // last.
  if (c.buffer.overflowed()) drop(fd);
}

void CodeBridge::handle(const QByteArray& l) {
  // A line that yields no id is ignored and the connection stays open.
  if (const auto id = protocol::usedId(l)) store_.markUsed(*id, now_());
}

// Sends the whole message or drops the client and returns false, so a caller must not use the
// client after false.
bool CodeBridge::send(int fd, const QJsonObject& object) {
  const QByteArray data = protocol::encode(object);
  qsizetype off = 0;
  while (off < data.size()) {
    // May take only part: if 200 of 300 bytes go, off becomes 200 and the next call offers the
    // last 100. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = ::send(fd, data.constData() + off, static_cast<size_t>(data.size() - off), MSG_NOSIGNAL);
    if (n > 0) {
      off += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      // Holds the bridge queue until the peer makes room or sendTimeoutMs passes; a timeout
      // returns 0 and falls through to drop.
      do r = poll(&p, 1, sendTimeoutMs);
      while (r < 0 && errno == EINTR);
      if (r == 1 && !(p.revents & (POLLERR | POLLNVAL))) continue;
    }
    drop(fd);
    return false;
  }
  return true;
}

void CodeBridge::drop(int fd) {
  auto it = clients_.find(fd);
  // An unknown descriptor is ignored, so a second drop cannot close it twice.
  if (it == clients_.end()) return;
  std::unique_ptr<Client> c = std::move(it->second);
  clients_.erase(it);
  // The notifier is disabled before the close, so it never watches a number that may be reused.
  retire(c->source);
  close(c->fd);
  notifyClients();
}

void CodeBridge::notifyClients() {
  if (!onClients) return;
  // Hook, flag and count are copied because the call runs later from the application's event loop,
  // when the bridge may be gone. The hook gets the count as it was here.
  auto hook = onClients;
  auto alive = alive_;
  const int count = static_cast<int>(clients_.size());
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app,
        [hook, alive, count] {
          if (*alive) hook(count);
        },
        Qt::QueuedConnection);
}

void CodeBridge::refused(const QString& text, bool wasAdmitted) {
  // A steady clock keeps the window right when the system time is changed.
  const auto now = std::chrono::steady_clock::now();
  while (!refusalLog_.empty() && now - refusalLog_.front() >= std::chrono::seconds(refusalLogWindowSeconds))
    refusalLog_.pop_front();
  // Once refusalLogLimit lines fall within the window, further ones are skipped until the oldest
  // ages out. Skipped ones are not recorded, so steady refusals cannot keep the log silent.
  if (static_cast<int>(refusalLog_.size()) >= refusalLogLimit) return;
  refusalLog_.push_back(now);
  logLine((wasAdmitted ? QStringLiteral("dropped Ostrel Browser (%1)") : QStringLiteral("refused a connection (%1)"))
              .arg(text));
}

}  // namespace codes
