#include "platform/SingleInstance.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>

#include "platform/Log.h"
#include "platform/Paths.h"

namespace platform {
namespace {
// The lock and socket folder. The session's runtime folder is the user's own by contract; a
// session without one uses a folder under the user's own state folder, never the shared temp
// folder, where another account could make the name first and shut every copy out (or, if it
// later removed it, let two copies each find an empty folder of their own).
QString lockFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return runtime + "/tidewick";
  return Paths::stateFolder() + "/single-copy";
}

// The profile's own lock folder, beside its data. The runtime folder is the session's, and two
// launches of one profile need not share a session (one from the desktop, one over ssh, su or
// cron has none, or another): the copy is the one that also holds the lock here, and it says
// here where it listens.
QString profileLockFolder() { return Paths::supportFolder() + "/single-copy"; }

// A folder only this user can enter: a real directory (not a link) that we own, with no
// access for group or others, so no one else can listen in our place.
bool privateFolder(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

constexpr quint32 kMagic = 0x54574b31;  // "TWK1"
// A launch's arguments: a callback URL and a few flags. More than any launch passes, fewer
// than the message cap could hold.
constexpr quint32 kMaxArgs = 256;
constexpr qint64 kMaxMessage = 64LL * 1024;
// What a launch may pass in all, in characters: with every argument's length field it stays
// inside the message cap (each character is two bytes on the wire).
constexpr qsizetype kMaxCharacters = 32000;
// A refusal's reason as the launch reads it: one line, never long.
constexpr qsizetype kMaxReply = 1024;
// The running copy answers "k" for a launch it took (all an older launch reads), or "r", the
// reason and a line feed for one it refused. An older running copy refuses by hanging up.
constexpr char kTaken = 'k';
constexpr char kRefused = 'r';
constexpr char kAnswered[] = "tidewickAnswered";

std::chrono::milliseconds patienceFromEnvironment() {
  bool ok = false;
  const qint64 ms = qEnvironmentVariable("TIDEWICK_SINGLE_COPY_WAIT_MS").toLongLong(&ok);
  if (!ok || ms <= 0) return std::chrono::seconds(30);
  return std::chrono::milliseconds(std::clamp<qint64>(ms, 100, 600000));
}

// Whether the launch at the other end has hung up: a launch that gave up waiting told its
// person that nothing was done, so its message is not carried out later.
bool peerGone(const QLocalSocket* s) {
  if (s->state() != QLocalSocket::ConnectedState) return true;
  pollfd p{int(s->socketDescriptor()), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void refuse(QLocalSocket* s, const QString& reason) {
  s->setProperty(kAnswered, true);
  platform::Log::info("life", QStringLiteral("open: refused a launch: %1").arg(reason));
  s->write(kRefused + reason.toUtf8() + '\n');
  s->flush();
  // Whatever else it sends is read and dropped until it hangs up: closing with its bytes unread
  // would reset the connection, and the launch might lose the answer it waits for.
  s->readAll();
}
}  // namespace

SingleInstance::SingleInstance(const QString& appId, QObject* parent)
    : QObject(parent), patience_(patienceFromEnvironment()) {
  // A test profile is a world of its own: its copy must not find the user's.
  const QByteArray scope = (appId + "\n" + Paths::profileDir()).toUtf8();
  const QString key = QString::fromLatin1(QCryptographicHash::hash(scope, QCryptographicHash::Sha256).toHex().left(16));
  const QString folder = lockFolder();
  socketPath_ = folder + "/" + key + ".sock";
  lockPath_ = folder + "/" + key + ".lock";
  profileLockPath_ = profileLockFolder() + "/" + key + ".lock";
  wherePath_ = profileLockFolder() + "/" + key + ".where";
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() {
  // The copy's record: no other launch has written it since.
  if (server_.isListening()) QFile::remove(wherePath_);
  server_.close();
  if (profileLock_) profileLock_->unlock();
  if (lock_) lock_->unlock();
}

std::chrono::milliseconds SingleInstance::patience() { return patienceFromEnvironment(); }

QString SingleInstance::unfit(const QStringList& args) {
  if (args.size() > qsizetype(kMaxArgs))
    return QStringLiteral(
               "this launch names %1 links or options, more than the running copy takes at once (%2); nothing was "
               "handed over.")
        .arg(args.size() - 1)
        .arg(kMaxArgs - 1);
  qsizetype total = 0, longest = 0;
  for (const QString& a : args) {
    total += a.size();
    longest = std::max(longest, a.size());
  }
  if (longest > kMaxCharacters)
    return QStringLiteral(
               "the link is %1 characters long, more than the running copy takes (%2); nothing was handed over.")
        .arg(longest)
        .arg(kMaxCharacters);
  if (total > kMaxCharacters)
    return QStringLiteral(
               "this launch's links and options come to %1 characters, more than the running copy takes (%2); "
               "nothing was handed over.")
        .arg(total)
        .arg(kMaxCharacters);
  return {};
}

SingleInstance::Role SingleInstance::claim() {
  for (const QString& path : {lockPath_, profileLockPath_}) {
    const QString folder = QFileInfo(path).path();
    if (!Paths::ensureFolder(folder) || !privateFolder(folder)) return Role::Failed;
  }
  lock_ = std::make_unique<QLockFile>(lockPath_);
  profileLock_ = std::make_unique<QLockFile>(profileLockPath_);
  for (QLockFile* l : {lock_.get(), profileLock_.get()}) l->setStaleLockTime(0);  // stale only when its process is gone
  switch (takeLocks()) {
    case Locks::taken: return listen() ? Role::Primary : Role::Failed;
    case Locks::held: return Role::Secondary;
    case Locks::failed: break;
  }
  return Role::Failed;
}

// The session's lock first, as every build takes it, then the profile's: whoever holds the
// profile's is the copy, so launches from two sessions never both run, and a copy of an older
// build, which holds only the session's, still keeps a launch of its session out.
SingleInstance::Locks SingleInstance::takeLocks() {
  if (!lock_->tryLock(0)) return lock_->error() == QLockFile::LockFailedError ? Locks::held : Locks::failed;
  if (profileLock_->tryLock(0)) return Locks::taken;
  const bool held = profileLock_->error() == QLockFile::LockFailedError;
  lock_->unlock();
  return held ? Locks::held : Locks::failed;
}

bool SingleInstance::listen() {
  // Only the locks' holder gets here: a socket left at the path is a gone copy's.
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) return false;
  // Where a launch from another session finds this copy. It is written whole or not at all;
  // without it such a launch finds no socket and waits until it names this copy as silent,
  // which still starts no second copy.
  QSaveFile where(wherePath_);
  if (where.open(QIODevice::WriteOnly)) {
    where.write(QFile::encodeName(socketPath_) + '\n');
    where.commit();
  }
  return true;
}

// Where the copy listens: as the profile's record says, when it names a socket in a folder only
// this user can enter; the session's own socket otherwise (a copy of an older build keeps no
// record).
QStringList SingleInstance::targets() const {
  QStringList out;
  QFile where(wherePath_);
  if (where.open(QIODevice::ReadOnly)) {
    const QString path = QFile::decodeName(where.read(4096)).trimmed();
    if (QDir::isAbsolutePath(path) && privateFolder(QFileInfo(path).path())) out << path;
  }
  if (!out.contains(socketPath_)) out << socketPath_;
  return out;
}

qint64 SingleInstance::holder() const {
  // The profile's lock names the copy; a copy of an older build holds only the session's.
  for (const QLockFile* l : {profileLock_.get(), lock_.get()}) {
    qint64 pid = 0;
    if (l && l->getLockInfo(&pid, nullptr, nullptr) && pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM))
      return pid;
  }
  return 0;
}

SingleInstance::Answer SingleInstance::forward(const QStringList& args, std::chrono::milliseconds wait,
                                               const std::function<void(qint64 pid)>& stillWaiting) {
  using Kind = Answer::Kind;
  QElapsedTimer t;
  t.start();
  const qint64 waitMs = wait.count();
  auto left = [&] { return waitMs - t.elapsed(); };
  bool told = false;
  int hangUps = 0;
  QByteArray payload;
  QDataStream out(&payload, QIODevice::WriteOnly);
  out << kMagic << args;

  std::unique_ptr<QLocalSocket> s;
  QByteArray reply;
  for (;;) {
    if (!reply.isEmpty()) {
      if (reply[0] == kTaken) return Answer{Kind::Taken, {}, holder()};
      if (reply[0] != kRefused) return Answer{Kind::Refused, {}, holder()};
      const qsizetype end = reply.indexOf('\n');
      if (end >= 0 || reply.size() > kMaxReply || !s)
        return Answer{Kind::Refused, QString::fromUtf8(reply.mid(1, end >= 0 ? end - 1 : kMaxReply)), holder()};
    }
    // The holder may have ended, or crashed before this launch: then this copy is the one.
    if (lock_ && takeLocks() == Locks::taken) return Answer{listen() ? Kind::Freed : Kind::Failed, {}, 0};
    // Hung up again and again without a word, and still holding the lock: a copy of an older
    // build refuses that way (a copy that is ending stops listening, and its lock comes free).
    if (hangUps >= 3) return Answer{Kind::Refused, {}, holder()};
    if (left() <= 0) return Answer{Kind::Silent, {}, holder()};
    if (!told && stillWaiting && t.elapsed() >= waitMs / 6) {
      told = true;
      stillWaiting(holder());
    }
    const int slice = int(std::clamp<qint64>(left(), 1, 200));
    if (!s) {
      // The holder listens a moment after it took the locks.
      for (const QString& path : targets()) {
        s = std::make_unique<QLocalSocket>();
        s->connectToServer(path);
        if (s->waitForConnected(slice)) break;
        s.reset();
      }
      if (!s) {
        QThread::msleep(50);
        continue;
      }
      s->write(payload);
    }
    if (s->bytesToWrite() > 0) s->waitForBytesWritten(slice);
    else s->waitForReadyRead(slice);
    reply += s->read(kMaxReply + 1 - reply.size());
    if (s->state() == QLocalSocket::UnconnectedState) {
      reply += s->read(kMaxReply + 1 - reply.size());
      if (reply.isEmpty()) ++hangUps;
      s.reset();
    }
  }
}

void SingleInstance::onConnection() {
  while (QLocalSocket* s = server_.nextPendingConnection()) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    // A launch that stops mid-way is told so once the wait is over, and one that goes on
    // sending after its answer is let go after as long again.
    auto* deadline = new QTimer(s);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, s, [s, deadline] {
      if (s->property(kAnswered).toBool()) {
        s->abort();
        return;
      }
      refuse(s, QStringLiteral("its message stopped before its end"));
      deadline->start();
    });
    deadline->start(patience_);
    connect(s, &QLocalSocket::readyRead, this, [this, s] { read(s); });
  }
}

void SingleInstance::read(QLocalSocket* s) {
  if (s->property(kAnswered).toBool()) {
    s->readAll();
    return;
  }
  if (s->bytesAvailable() > kMaxMessage)
    return refuse(s, QStringLiteral("it passed more than the %1 KB a launch may pass").arg(kMaxMessage / 1024));
  QDataStream in(s);
  in.startTransaction();
  quint32 magic = 0, count = 0;
  in >> magic;
  if (in.status() == QDataStream::ReadPastEnd) {  // wait for the rest
    in.rollbackTransaction();
    return;
  }
  if (magic != kMagic) {
    in.abortTransaction();
    return refuse(s, QStringLiteral("its message is not a launch this copy of Tidewick understands"));
  }
  in >> count;
  if (in.status() == QDataStream::ReadPastEnd) {
    in.rollbackTransaction();
    return;
  }
  // The count is read here, not by the list's own reader, which would reserve whatever a
  // peer claims before a single argument arrived.
  if (count > kMaxArgs) {
    in.abortTransaction();
    return refuse(
        s, QStringLiteral("it passed %1 arguments, more than the %2 a launch may pass").arg(count).arg(kMaxArgs));
  }
  QStringList args;
  for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
    QString arg;
    in >> arg;
    args << arg;
  }
  if (in.status() == QDataStream::ReadCorruptData) {
    in.abortTransaction();
    return refuse(s, QStringLiteral("its message is damaged"));
  }
  if (!in.commitTransaction()) return;  // wait for the rest
  s->setProperty(kAnswered, true);
  if (peerGone(s)) {
    platform::Log::info("life", QStringLiteral("open: dropped a launch that stopped waiting for an answer"));
    s->abort();
    return;
  }
  s->write(QByteArray(1, kTaken));
  s->disconnectFromServer();
  emit received(args);
}

}  // namespace platform
