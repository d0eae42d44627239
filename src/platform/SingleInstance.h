#pragma once
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

class QLocalSocket;

namespace platform {

// One running copy per user (and per test profile). The first copy holds a lock file and an
// owner-only local socket; a later copy hands its arguments over that socket and exits. Only
// the copy that holds the lock ever runs: a later launch never runs beside a live holder, also
// not one that is stopped or hung, and takes the lock (and the socket) only once its holder is
// gone.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role { Primary, Secondary, Failed };

  // What became of a launch handed to the running copy.
  struct Answer {
    enum class Kind {
      Taken,    // the running copy took the arguments
      Refused,  // it read them and said no; `reason` says why (empty from a copy that only hung up)
      Silent,   // it holds the lock and lives, but gave no answer in time
      Freed,    // the copy that held the lock is gone: this one holds it now and listens
      Failed,   // the lock came free, but the socket could not be made
    };
    Kind kind = Kind::Silent;
    QString reason;
    qint64 pid = 0;  // the running copy's, as its lock names it; 0 when unknown
  };

  explicit SingleInstance(const QString& appId, QObject* parent = nullptr);
  ~SingleInstance() override;

  // How long one copy waits for the other: a launch for the running copy's answer, the running
  // copy for the rest of a launch's message. Long enough for a copy still starting on a loaded
  // machine; TIDEWICK_SINGLE_COPY_WAIT_MS sets it (tests wait less for a stopped copy).
  static std::chrono::milliseconds patience();
  // Why these arguments cannot be handed to a running copy (a sentence), or empty when they fit.
  // The running copy refuses more than a launch passes; this says so before anything is sent.
  static QString unfit(const QStringList& args);

  // Takes the lock and starts listening, or finds the copy that holds it. Safe when two copies
  // start at once: exactly one becomes Primary. Failed means neither could be settled (the
  // folder is not the user's alone, or the socket could not be made): the caller must not run
  // as a primary then, or every later launch would add a copy.
  Role claim();
  // From a Secondary: sends the arguments to the copy that holds the lock and waits at most
  // `wait` for its answer. The lock is tried again all along, so a holder that ends (or had
  // crashed) gives way at once: Freed, and this copy runs in its place. `stillWaiting` is told
  // the holder's pid once a sixth of the wait has passed without an answer.
  Answer forward(const QStringList& args, std::chrono::milliseconds wait = patience(),
                 const std::function<void(qint64 pid)>& stillWaiting = {});

  QString socketPath() const { return socketPath_; }
  QString lockPath() const { return lockPath_; }

 signals:
  // In the Primary, on its thread: the arguments of a later launch (element 0 its program).
  void received(const QStringList& args);

 private:
  void onConnection();
  void read(QLocalSocket* s);
  enum class Locks { taken, held, failed };
  Locks takeLocks();
  bool listen();
  QStringList targets() const;
  qint64 holder() const;
  QString socketPath_;
  QString lockPath_;
  QString profileLockPath_;
  QString wherePath_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLockFile> profileLock_;
  QLocalServer server_;
  std::chrono::milliseconds patience_;
};

}  // namespace platform
