#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QThread>

#include "platform/CodeIdentity.h"

// The application admits on its code socket only the program its build names, owned by root in
// root-only folders (/usr/lib/ostrel-browser/ostrel). No test folder can stand in for that path,
// so the stand-in browser is put there for the run when nothing is, and removed afterwards.
// A copy left by an interrupted run (the stand-in browser of any build) counts as ours. `why()`
// says what stood in the way.
class OstrelPlace {
 public:
  static constexpr const char* kFolder = "/usr/lib/ostrel-browser";
  static constexpr const char* kProgram = "/usr/lib/ostrel-browser/ostrel";
  static constexpr const char* kLock = "/run/lock/tidewick-test-ostrel.lock";
  // Bounds a hang only: another worktree's journey holds the place for as long as its run takes.
  static constexpr int kLockWaitMs = 5 * 60 * 1000;

  explicit OstrelPlace(const QString& standIn) {
    if (geteuid() != 0) {
      why_ = QStringLiteral("only root may put a program at %1 (running as uid %2)").arg(kProgram).arg(geteuid());
      return;
    }
    // Runs side by side (another worktree's suite) take turns at the one system path.
    lock_ = ::open(kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0) {
      why_ = QStringLiteral("the lock %1 cannot be opened").arg(kLock);
      return;
    }
    QElapsedTimer waited;
    waited.start();
    bool locked = false;
    while (!(locked = ::flock(lock_, LOCK_EX | LOCK_NB) == 0) && waited.elapsed() < kLockWaitMs) QThread::msleep(100);
    if (!locked) {
      why_ = QStringLiteral("another run held %1 for five minutes").arg(kLock);
      return;
    }
    const QByteArray mine = digest(standIn);
    if (mine.isEmpty()) {
      why_ = QStringLiteral("the stand-in browser %1 cannot be read").arg(standIn);
      return;
    }
    if (QFileInfo::exists(kProgram) || QFileInfo(kProgram).isSymLink()) {
      if (digest(kProgram) != mine && !isStandIn(kProgram)) {
        why_ = QStringLiteral("%1 is another program (a real Ostrel Browser?); the run leaves it alone").arg(kProgram);
        return;
      }
      // An interrupted run's folder holds nothing else.
      madeFolder_ = QDir(kFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System) ==
                    QStringList{"ostrel"};
    }
    if (!QFileInfo::exists(kFolder)) {
      if (::mkdir(kFolder, 0755) != 0) {
        why_ = QStringLiteral("%1 cannot be made").arg(kFolder);
        return;
      }
      madeFolder_ = true;
    }
    const QString partial = QString(kProgram) + ".partial";
    QFile::remove(partial);
    if (!QFile::copy(standIn, partial) || ::chmod(QFile::encodeName(partial).constData(), 0755) != 0 ||
        ::chown(QFile::encodeName(partial).constData(), 0, 0) != 0 ||
        ::rename(QFile::encodeName(partial).constData(), kProgram) != 0) {
      QFile::remove(partial);
      why_ = QStringLiteral("the stand-in browser could not be copied to %1").arg(kProgram);
      cleanUp();
      return;
    }
    placed_ = true;
    if (!platform::CodeIdentity::systemOwned(kProgram)) {
      why_ = QStringLiteral("%1 does not pass the owner-root rule (a folder above it is writable by others)")
                 .arg(kProgram);
      cleanUp();
    }
  }
  ~OstrelPlace() {
    cleanUp();
    if (lock_ >= 0) ::close(lock_);
  }
  OstrelPlace(const OstrelPlace&) = delete;
  OstrelPlace& operator=(const OstrelPlace&) = delete;

  bool ready() const { return placed_; }
  const QString& why() const { return why_; }
  bool madeFolder() const { return madeFolder_; }

 private:
  static QByteArray digest(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
  }
  // Whether the program is a build of the stand-in browser (tests/codes_bridge/PeerHelper.cpp).
  static bool isStandIn(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.size() < (64 << 20) && f.readAll().contains("%sbytes=%zu closed=%d");
  }
  void cleanUp() {
    if (placed_) QFile::remove(kProgram);
    placed_ = false;
    if (madeFolder_) ::rmdir(kFolder);
    madeFolder_ = false;
  }

  QString why_;
  int lock_ = -1;
  bool placed_ = false;
  bool madeFolder_ = false;
};
