#pragma once
#include <QProcess>
#include <QStandardPaths>

// A session bus of this test process's own, so that suites running side by side never meet
// over the one notification-server name. Set up before anything touches the session bus.
class PrivateBus {
 public:
  PrivateBus() {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) return;
    proc_.start(daemon, {"--session", "--nofork", "--print-address=1"});
    if (!proc_.waitForStarted(120000) || !proc_.waitForReadyRead(120000)) return;
    const QByteArray address = proc_.readLine().trimmed();
    if (address.isEmpty()) return;
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    ok_ = true;
  }
  ~PrivateBus() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    if (!proc_.waitForFinished(3000)) proc_.kill();
    proc_.waitForFinished(1000);
  }
  bool ok() const { return ok_; }

 private:
  QProcess proc_;
  bool ok_ = false;
};
