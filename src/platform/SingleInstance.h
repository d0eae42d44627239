#pragma once
#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

class QLocalSocket;

namespace platform {

// One running copy per user (and per test profile). The first copy holds a lock (the kernel's,
// on an open file, so it ends with its process however that ends) and an owner-only local socket; a later copy hands
// its arguments over that socket and exits. Only the copy that holds the lock ever runs: a later launch never runs
// beside a live holder, also not one that is stopped or hung, and takes the lock (and the socket) only once its holder
// is gone.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role { Primary, Secondary, Failed };

  // Who holds a lock, as the kernel says one is held and the text in its file names the holder.
  struct Holder {
    bool held = false;
    qint64 pid = 0;          // as the text says; 0 when it says nothing readable
    QString host;            // the machine the text names; empty when it names none
    bool elsewhere = false;  // the text names another machine
    bool tidewick = false;   // a live copy of this program on this machine, with that pid
    QString lockPath;
  };

  // What became of a launch handed to the running copy.
  struct Answer {
    enum class Kind {
      Taken,      // the running copy took the arguments
      Refused,    // it read them and said no; `reason` says why (empty from a copy that only hung up)
      Silent,     // it holds the lock and lives, but gave no answer in time
      Elsewhere,  // the lock is held by a copy on another machine, which a launch here cannot reach
      Freed,      // the copy that held the lock is gone: this one holds it now and listens
      Failed,     // the lock came free, but the socket could not be made
    };
    Kind kind = Kind::Silent;
    QString reason;
    Holder holder;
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
  // session's folder is another user's or cannot hold the lock, or the socket could not be
  // made): the caller must not run as a primary then, or every later launch would add a copy.
  // A profile folder that cannot hold its lock leaves the copy on the session's lock alone.
  Role claim();
  // From a Secondary: sends the arguments to the copy that holds the lock and waits at most
  // `wait` for its answer. The lock is tried again all along, so a holder that ends (or had
  // crashed) gives way at once: Freed, and this copy runs in its place. `stillWaiting` is told
  // who holds the lock once a sixth of the wait has passed without an answer.
  Answer forward(const QStringList& args, std::chrono::milliseconds wait = patience(),
                 const std::function<void(const Holder&)>& stillWaiting = {});
  // After Failed: a sentence naming the folder or lock, what is wrong with it and the command
  // that repairs it.
  QString failure() const { return failure_; }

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
  Holder holder() const;
  class Lock;
  QString socketPath_;
  QString lockPath_;
  QString profileLockPath_;
  QString wherePath_;
  bool sessionInRuntime_ = false;
  std::unique_ptr<Lock> lock_;
  std::unique_ptr<Lock> profileLock_;
  QString failure_;
  QLocalServer server_;
  std::chrono::milliseconds patience_;
};

}  // namespace platform
