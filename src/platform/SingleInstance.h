#pragma once
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <memory>

namespace platform {

// One running copy per user (and per test profile). The first copy holds a lock file and an
// owner-only local socket; a later copy hands its arguments over that socket and exits.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role { Primary, Secondary, Failed };

  explicit SingleInstance(const QString& appId, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock and starts listening, or finds the copy that holds it. Safe when two copies
  // start at once: exactly one becomes Primary. Failed means neither could be settled (the
  // folder is not the user's alone, or the socket could not be made): the caller must not run
  // as a primary then, or every later launch would add a copy.
  Role claim();
  // From a Secondary: sends the arguments to the Primary; true once it acknowledged them.
  bool forward(const QStringList& args, int timeoutMs = 5000);
  // From a Secondary whose forward() failed: this copy runs in place of the one that does not
  // answer, Primary when the lock has come free, else listening at the socket in its place so
  // later launches reach this copy. False when it cannot listen.
  bool takeOver();

  QString socketPath() const { return socketPath_; }
  QString lockPath() const { return lockPath_; }

 signals:
  // In the Primary, on its thread: the arguments of a later launch (element 0 its program).
  void received(const QStringList& args);

 private:
  void onConnection();
  QString socketPath_;
  QString lockPath_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace platform
