#include "platform/SingleInstance.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>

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
}  // namespace

SingleInstance::SingleInstance(const QString& appId, QObject* parent) : QObject(parent) {
  // A test profile is a world of its own: its copy must not find the user's.
  const QByteArray scope = (appId + "\n" + Paths::profileDir()).toUtf8();
  const QString key = QString::fromLatin1(QCryptographicHash::hash(scope, QCryptographicHash::Sha256).toHex().left(16));
  const QString folder = lockFolder();
  socketPath_ = folder + "/" + key + ".sock";
  lockPath_ = folder + "/" + key + ".lock";
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() {
  server_.close();
  if (lock_) lock_->unlock();
}

SingleInstance::Role SingleInstance::claim() {
  const QString folder = QFileInfo(lockPath_).path();
  if (!Paths::ensureFolder(folder) || !privateFolder(folder)) return Role::Failed;
  lock_ = std::make_unique<QLockFile>(lockPath_);
  lock_->setStaleLockTime(0);  // a lock is stale only when its process is gone
  if (!lock_->tryLock(0)) {
    if (lock_->error() == QLockFile::LockFailedError) return Role::Secondary;
    return Role::Failed;
  }
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) return Role::Failed;
  return Role::Primary;
}

bool SingleInstance::forward(const QStringList& args, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  // The primary may hold the lock a moment before it listens.
  while (t.elapsed() < timeoutMs) {
    QLocalSocket s;
    s.connectToServer(socketPath_);
    if (s.waitForConnected(250)) {
      QByteArray payload;
      QDataStream out(&payload, QIODevice::WriteOnly);
      out << kMagic << args;
      s.write(payload);
      if (!s.waitForBytesWritten(1000)) return false;
      if (!s.waitForReadyRead(int(qMax<qint64>(100, timeoutMs - t.elapsed())))) return false;
      return s.read(1) == "k";
    }
    QThread::msleep(50);
  }
  return false;
}

bool SingleInstance::takeOver() {
  // The copy that held the lock may have gone since.
  if (lock_) lock_->tryLock(0);
  QLocalServer::removeServer(socketPath_);
  return server_.listen(socketPath_);
}

void SingleInstance::onConnection() {
  while (QLocalSocket* s = server_.nextPendingConnection()) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QLocalSocket::readyRead, this, [this, s] {
      if (s->bytesAvailable() > kMaxMessage) {
        s->abort();
        return;
      }
      QDataStream in(s);
      in.startTransaction();
      quint32 magic = 0, count = 0;
      in >> magic >> count;
      if (in.status() == QDataStream::ReadPastEnd) {  // wait for the rest
        in.rollbackTransaction();
        return;
      }
      // The count is read here, not by the list's own reader, which would reserve whatever a
      // peer claims before a single argument arrived.
      if (magic != kMagic || count > kMaxArgs) {
        s->abort();
        return;
      }
      QStringList args;
      for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString arg;
        in >> arg;
        args << arg;
      }
      if (in.status() == QDataStream::ReadCorruptData) {
        s->abort();
        return;
      }
      if (!in.commitTransaction()) return;  // wait for the rest
      s->write("k");
      s->flush();
      emit received(args);
    });
  }
}

}  // namespace platform
