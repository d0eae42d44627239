#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSaveFile>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/Log.h"
#include "platform/OwnedFd.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"

namespace platform {
namespace {
// The session's runtime folder, when it is one: this user's own folder, closed to everyone else,
// as the base-directory convention requires of it. Anything else (the home folder, a folder open
// to others, another account's that a start with sudo -E or su brought along) is not one, and
// nothing is made or changed in it: the launch goes on as in a session without one.
QString runtimeFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime)) return {};
  struct stat st {};
  if (::stat(QFile::encodeName(runtime).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0777) != 0700)
    return {};
  return runtime;
}

// The profile's own lock folder, beside its data. The runtime folder is the session's, and two
// launches of one profile need not share a session (one from the desktop, one over ssh, su or
// cron has none, or another): the copy is the one that also holds the lock here, and it says
// here where it listens.
QString profileLockFolder() { return Paths::supportFolder() + "/single-copy"; }

bool ownDirectory(const QString& path, struct stat& st) {
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// A folder only this user can enter: a real directory (not a link) that we own, with no access
// for group or others, or inside one such, so no one else can listen in our place.
bool privateFolder(const QString& path) {
  struct stat st {
  }, parent{};
  if (!ownDirectory(path, st)) return false;
  return (st.st_mode & 077) == 0 || (ownDirectory(QFileInfo(path).path(), parent) && (parent.st_mode & 077) == 0);
}

// The profile as a path names it once: "prof", "prof/" and a link to it are one profile, with one
// key. Its usual spelling (absolute, with no link or trailing slash) keeps the key it always had.
QString profileScope() {
  const QString dir = Paths::profileDir();
  if (dir.isEmpty()) return dir;
  const QString canonical = QFileInfo(dir).canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(dir).absoluteFilePath()) : canonical;
}

QString errorText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

QString userName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return QString::fromLocal8Bit(pw->pw_name);
  return QString::number(::geteuid());
}

// This user as chown takes it: "name:" gives the name's own group; an account without a name is
// given by its numbers, which chown takes without a lookup.
QString chownSpec() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return QString::fromLocal8Bit(pw->pw_name) + ':';
  return QStringLiteral("%1:%2").arg(::geteuid()).arg(::getegid());
}

QString ownerName(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name) return QString::fromLocal8Bit(pw->pw_name);
  return QStringLiteral("user %1").arg(uid);
}

// A path as a shell takes it back, for a repair command the user can paste.
QString quoted(const QString& path) { return "'" + QString(path).replace("'", R"('\'')") + "'"; }

// The first part of `path` that stands in the way of a folder there: a file (or link) where a
// folder belongs. Empty when every part that exists is a folder.
QString blockerOf(const QString& path) {
  QString at;
  for (const QString& part : QDir::cleanPath(path).split('/', Qt::SkipEmptyParts)) {
    at += '/' + part;
    struct stat st {};
    if (::lstat(QFile::encodeName(at).constData(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) return at;
  }
  return {};
}

// Root started with another account's folders (sudo -E, su without -): whatever it made there
// would shut that account out, and handing them to root would take them from their owner.
QString rootOnAnothersFolder(const QString& folder, uid_t owner) {
  const QString name = ownerName(owner);
  return QStringLiteral(
             "%1 belongs to %2, and this start runs as root with %2's folders (sudo -E and "
             "su without - start it so). Do not run Tidewick as root on another account's folders: start it as %2 "
             "without sudo, or as root with root's own folders (sudo -i or su -).")
      .arg(folder, name);
}

// For root: the folder `path` would be made in, or is, when another account owns it. Empty when
// that is root's own, or when this start does not run as root.
QString rootRefusal(const QString& path) {
  if (::geteuid() != 0) return {};
  for (QString at = QDir::cleanPath(path);; at = QFileInfo(at).path()) {
    struct stat st {};
    if (::lstat(QFile::encodeName(at).constData(), &st) == 0)
      return st.st_uid == 0 ? QString() : rootOnAnothersFolder(at, st.st_uid);
    if (QFileInfo(at).path() == at) return {};
  }
}

// Why `folder` cannot hold the single-copy lock, and the command that repairs it.
QString folderFault(const QString& folder, const PrivateFolder& f) {
  using Fault = PrivateFolder::Fault;
  switch (f.fault) {
    case Fault::none: break;
    case Fault::anotherOwner:
      if (::geteuid() == 0) return rootOnAnothersFolder(folder, f.owner);
      return QStringLiteral(
                 "the single-copy folder %1 belongs to %2, not to %3 (a start with sudo leaves it so). Repair it "
                 "with: sudo chown -R %4 %5")
          .arg(folder, ownerName(f.owner), userName(), chownSpec(), quoted(folder));
    case Fault::notAFolder:
    case Fault::missing:
    case Fault::cannotMake: {
      // There and ours, but closed to us too (chmod 000): no mkdir repairs that.
      if (struct stat st{}; f.error == EACCES && ownDirectory(folder, st))
        return QStringLiteral("the single-copy folder %1 cannot be opened (%2). Repair it with: chmod 700 %3")
            .arg(folder, errorText(f.error), quoted(folder));
      const QString blocker = blockerOf(folder);
      if (!blocker.isEmpty())
        return QStringLiteral(
                   "the single-copy folder %1 cannot be made: %2 is a file or a link where a folder belongs. Move "
                   "it aside with: mv %3 %4")
            .arg(folder, blocker, quoted(blocker), quoted(blocker + ".aside"));
      return QStringLiteral("the single-copy folder %1 cannot be made (%2). Make it with: mkdir -p -m 700 %3")
          .arg(folder, errorText(f.error ? f.error : ENOENT), quoted(folder));
    }
    case Fault::cannotRestrict:
      return QStringLiteral(
                 "the single-copy folder %1 is open to other users and cannot be closed (%2). Repair it "
                 "with: chmod 700 %3")
          .arg(folder, errorText(f.error), quoted(folder));
  }
  return {};
}

QString lockFault(const QString& path, int e) {
  const QString folder = QFileInfo(path).path();
  // rm -f cannot remove a folder; what is in it may be the person's, so it is kept.
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode))
    return QStringLiteral(
               "the single-copy lock %1 cannot be taken: a folder sits where the lock file belongs. Move it aside "
               "with: mv %2 %3")
        .arg(path, quoted(path), quoted(path + ".aside"));
  QString repair;
  if (e == ENOSPC || e == EDQUOT)
    repair = QStringLiteral("Free some space on that disk (df -h %1 shows it)").arg(quoted(folder));
  else if (e == EROFS) repair = QStringLiteral("Mount that file system writable");
  else if (e == ENOLCK) repair = QStringLiteral("Start the file system's lock manager (rpc.statd for NFS)");
  else repair = QStringLiteral("Remove it with: rm -f %1").arg(quoted(path));
  return QStringLiteral("the single-copy lock %1 cannot be taken (%2). %3.").arg(path, errorText(e), repair);
}

// Puts another account's folder out of the way in a folder of this user's, under a name of its
// own, so the copy makes its own in its place. Renaming within one folder needs no right on the
// folder moved. Empty when it was moved; otherwise why not.
QString moveAside(const QString& folder) {
  struct stat parent {};
  if (!ownDirectory(QFileInfo(folder).path(), parent)) return QStringLiteral("its folder is not yours");
  const QByteArray from = QFile::encodeName(folder);
  for (int n = 0; n < 100; ++n) {
    const QString to = folder + QStringLiteral(".aside-%1-%2").arg(QDateTime::currentSecsSinceEpoch()).arg(n);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(to).constData(), RENAME_NOREPLACE) == 0) {
      Log::notice("life", QStringLiteral("single-copy: moved another account's folder %1 aside to %2").arg(folder, to));
      return {};
    }
    if (errno != EEXIST) return errorText(errno);
  }
  return errorText(EEXIST);
}

// Whether `pid` is, on this machine, a process of this same program.
bool isThisProgram(qint64 pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
  const auto comm = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(64).trimmed() : QByteArray();
  };
  const QByteArray theirs = comm(QStringLiteral("/proc/%1/comm").arg(pid));
  return !theirs.isEmpty() && theirs == comm(QStringLiteral("/proc/self/comm"));
}

QString programName() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return QStringLiteral("tidewick");
  return QFileInfo(QFile::decodeName(QByteArray(buf, int(n)))).fileName();
}
}  // namespace

// A lock the kernel holds for this process while it keeps the file open: it ends with the
// process however that ends, and over NFS the lock manager shares it. It is flock(2), the lock an
// older build's QLockFile also takes on its file, so either build finds the other's copy. The text
// in the file only says who holds it: its pid, program, machine name, machine id and boot id, one a
// line, as those builds write and read it;
// a text nobody holds the lock for says nothing, whatever it names.
class SingleInstance::Lock {
 public:
  enum class Take { taken, held, failed };
  explicit Lock(QString path) : path_(std::move(path)) {}
  ~Lock() { release(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  const QString& path() const { return path_; }
  int error() const { return error_; }

  Take take() {
    if (fd_.fd >= 0) return Take::taken;
    const QByteArray p = QFile::encodeName(path_);
    // The file we hold while we put a writable one of ours in its place.
    OwnedFd previous;
    for (int round = 0; round < 16; ++round) {
      bool writable = true;
      OwnedFd fd(::open(p.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
      if (fd.fd < 0 && (errno == EACCES || errno == EPERM)) {
        writable = false;
        fd = OwnedFd(::open(p.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      }
      struct stat st {};
      if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
        const int e = errno;
        // A link or a folder: nothing a copy leaves. The folder is this user's alone, so it is
        // cleared away and the lock made afresh.
        if ((e == ELOOP || e == EISDIR || e == ENXIO) && clear(p)) continue;
        error_ = e;
        return Take::failed;
      }
      // A second name for the file (a hard link to one of the person's files) would have the
      // holder's text written over that file: only a file of one name is the lock.
      if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        if (clear(p)) continue;
        error_ = EEXIST;
        return Take::failed;
      }
      if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) return Take::held;
        error_ = errno;
        return Take::failed;
      }
      // A holder that ended may have removed the file between our open and our lock, and another
      // launch made a new one: the lock that counts is the one on what the path names now.
      struct stat now {};
      if (::lstat(p.constData(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
      // One we cannot write (another user's, left by a start with sudo): replaced by one of ours
      // while this one is still held, so no launch meanwhile finds the lock free.
      if ((!writable || st.st_uid != ::geteuid()) && ::unlink(p.constData()) == 0) {
        previous = std::move(fd);
        continue;
      }
      fd_ = std::move(fd);
      const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n' + programName().toUtf8() + '\n' +
                              QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n' +
                              QSysInfo::bootUniqueId() + '\n';
      // A full disk leaves the text out; the lock holds all the same, and a launch names no pid.
      if (::ftruncate(fd_.fd, 0) != 0 || ::pwrite(fd_.fd, text.constData(), size_t(text.size()), 0) != text.size())
        Log::notice("life",
                    QStringLiteral("single-copy: could not write who holds %1: %2").arg(path_, errorText(errno)));
      return Take::taken;
    }
    error_ = EAGAIN;
    return Take::failed;
  }

  void release() {
    if (fd_.fd < 0) return;
    // Removed while still held, and only when the path still names our file, so a launch that
    // opened it meanwhile sees it gone and makes its own.
    const QByteArray p = QFile::encodeName(path_);
    struct stat mine {
    }, now{};
    if (::fstat(fd_.fd, &mine) == 0 && ::lstat(p.constData(), &now) == 0 && mine.st_dev == now.st_dev &&
        mine.st_ino == now.st_ino)
      ::unlink(p.constData());
    fd_ = OwnedFd();
  }

  // Who holds this lock, when another process does.
  Holder holder() const {
    Holder h;
    h.lockPath = path_;
    OwnedFd fd(::open(QFile::encodeName(path_).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return h;
    // A shared lock is refused only while someone holds the lock; taken, it goes with the file.
    if (::flock(fd.fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return h;
    h.held = true;
    char buf[512];
    const ssize_t n = ::pread(fd.fd, buf, sizeof buf, 0);
    const QList<QByteArray> lines = QByteArray(buf, int(std::max<ssize_t>(n, 0))).split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
    if (ok && pid > 0) h.pid = pid;
    h.host = QString::fromUtf8(lines.value(2).trimmed()).left(255);
    // The machine's own id, where the text has one, also tells a machine renamed since.
    const QByteArray machine = lines.value(3).trimmed();
    h.elsewhere = !machine.isEmpty() ? machine != QSysInfo::machineUniqueId()
                                     : !h.host.isEmpty() && h.host != QSysInfo::machineHostName();
    h.tidewick = !h.elsewhere && isThisProgram(h.pid);
    return h;
  }

 private:
  // Clears what sits at the lock's path in the user's own folder: anything that is not a lock file.
  static bool clear(const QByteArray& p) { return ::unlink(p.constData()) == 0 || ::rmdir(p.constData()) == 0; }

  QString path_;
  OwnedFd fd_;
  int error_ = 0;
};

namespace {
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
  const QByteArray scope = (appId + "\n" + profileScope()).toUtf8();
  const QString key = QString::fromLatin1(QCryptographicHash::hash(scope, QCryptographicHash::Sha256).toHex().left(16));
  const QString runtime = runtimeFolder();
  sessionInRuntime_ = !runtime.isEmpty();
  // The lock and socket folder. A session without a runtime folder uses a folder under the user's
  // own state folder, never the shared temp folder, where another account could make the name
  // first and shut every copy out (or, if it later removed it, let two copies each find an empty
  // folder of their own). That folder is the user's also under a test profile: the socket's path
  // must fit the 107 bytes a Unix socket address holds, which a profile's folder, wherever it lies,
  // need not; its files go with the copy.
  const QString folder = sessionInRuntime_ ? runtime + "/tidewick" : Paths::stateHome() + "/Tidewick/single-copy";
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
  profileLock_.reset();
  lock_.reset();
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
  const QString folder = QFileInfo(lockPath_).path();
  const QString profileFolder = QFileInfo(profileLockPath_).path();
  // Nothing is made or taken in another account's folders.
  if (failure_ = rootRefusal(folder); !failure_.isEmpty()) return Role::Failed;
  // In the session's runtime folder, closed to everyone else, a folder of that name is taken as
  // it stands: it may be the person's own, when the runtime folder is their home.
  if (const PrivateFolder f = openPrivateFolder(folder, true, !sessionInRuntime_); !f) {
    failure_ = folderFault(folder, f);
    return Role::Failed;
  }
  lock_ = std::make_unique<Lock>(lockPath_);
  // Without the profile's lock the copy still keeps to one per session; only a launch of this
  // profile from another session could then run beside it. Another account's folder (left by a
  // start with sudo) would keep every launch of the profile from its lock, so one per session
  // could run: it is moved aside, and the start is refused when it cannot be.
  PrivateFolder profile = openPrivateFolder(profileFolder, true);
  if (profile.fault == PrivateFolder::Fault::anotherOwner) {
    const QString why = moveAside(profileFolder);
    if (!why.isEmpty()) {
      failure_ = folderFault(profileFolder, profile);
      lock_.reset();
      return Role::Failed;
    }
    profile = openPrivateFolder(profileFolder, true);
  }
  if (profile) profileLock_ = std::make_unique<Lock>(profileLockPath_);
  else
    Log::notice("life", QStringLiteral("single-copy: running on the session's lock alone: %1")
                            .arg(folderFault(profileFolder, profile)));
  switch (takeLocks()) {
    case Locks::taken:
      if (listen()) return Role::Primary;
      failure_ =
          QStringLiteral("the single-copy socket %1 could not be made (%2).").arg(socketPath_, server_.errorString());
      return Role::Failed;
    case Locks::held: return Role::Secondary;
    case Locks::failed: break;
  }
  failure_ = lockFault(lockPath_, lock_->error());
  return Role::Failed;
}

// The session's lock first, as every build takes it, then the profile's: whoever holds the
// profile's is the copy, so launches from two sessions never both run, and a copy of an older
// build, which holds only the session's, still keeps a launch of its session out.
SingleInstance::Locks SingleInstance::takeLocks() {
  switch (lock_->take()) {
    case Lock::Take::taken: break;
    case Lock::Take::held: return Locks::held;
    case Lock::Take::failed: return Locks::failed;
  }
  if (!profileLock_) return Locks::taken;
  switch (profileLock_->take()) {
    case Lock::Take::taken: return Locks::taken;
    case Lock::Take::held: lock_->release(); return Locks::held;
    case Lock::Take::failed: break;
  }
  Log::notice("life", QStringLiteral("single-copy: running on the session's lock alone: %1")
                          .arg(lockFault(profileLock_->path(), profileLock_->error())));
  profileLock_.reset();
  return Locks::taken;
}

bool SingleInstance::listen() {
  // Only the locks' holder gets here: a socket left at the path is a gone copy's.
  QLocalServer::removeServer(socketPath_);
  if (!server_.listen(socketPath_)) return false;
  // Where a launch from another session finds this copy. It is written whole or not at all;
  // without it such a launch finds no socket and waits until it names this copy as silent,
  // which still starts no second copy.
  if (!profileLock_) return true;
  QSaveFile where(wherePath_);
  if (where.open(QIODevice::WriteOnly)) {
    where.write(QFile::encodeName(socketPath_) + '\n');
    where.commit();
  }
  return true;
}

// Where the copy listens: as the profile's record says, when it names a socket in a folder only
// this user can enter; the session's own socket otherwise (a copy of an older build keeps no
// record). The record is read only when it is a file of this user's, and never waited on.
QStringList SingleInstance::targets() const {
  QStringList out;
  const OwnedFd fd(::open(QFile::encodeName(wherePath_).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    char buf[4096];
    const ssize_t n = ::pread(fd.fd, buf, sizeof buf, 0);
    const QString path = QFile::decodeName(QByteArray(buf, int(std::max<ssize_t>(n, 0)))).trimmed();
    if (QDir::isAbsolutePath(path) && privateFolder(QFileInfo(path).path())) out << path;
  }
  if (!out.contains(socketPath_)) out << socketPath_;
  return out;
}

SingleInstance::Holder SingleInstance::holder() const {
  // The profile's lock names the copy; a copy of an older build holds only the session's.
  for (const Lock* l : {profileLock_.get(), lock_.get()}) {
    if (!l) continue;
    if (Holder h = l->holder(); h.held) return h;
  }
  return {};
}

SingleInstance::Answer SingleInstance::forward(const QStringList& args, std::chrono::milliseconds wait,
                                               const std::function<void(const Holder&)>& stillWaiting) {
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
    if (lock_ && takeLocks() == Locks::taken) return Answer{listen() ? Kind::Freed : Kind::Failed, {}, {}};
    // Hung up again and again without a word, and still holding the lock: a copy of an older
    // build refuses that way (a copy that is ending stops listening, and its lock comes free).
    if (hangUps >= 3) return Answer{Kind::Refused, {}, holder()};
    if (left() <= 0) return Answer{Kind::Silent, {}, holder()};
    // A copy on another machine holds the profile's lock (shared there by the lock manager): its
    // socket is out of reach from here. A moment first, in case the text is a gone copy's that a
    // local copy has just locked and not yet written over.
    if (t.elapsed() >= 1000) {
      if (Holder h = holder(); h.held && h.elsewhere) return Answer{Kind::Elsewhere, {}, h};
    }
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
