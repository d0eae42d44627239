#pragma once
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

// A session bus of this test process's own, so that suites running side by side never meet
// over the one notification-server name. Set up before anything touches the session bus.
// Like the run's own bus it is sealed: it activates nothing from the system's service folders,
// so an installed notification daemon never answers in place of the test's fake server.
class PrivateBus {
 public:
  PrivateBus() {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty() || !dir_.isValid()) return;
    const QString services = dir_.filePath("services");
    const QString config = dir_.filePath("bus.conf");
    {
      QFile f(config);
      if (!QDir().mkpath(services) || !f.open(QIODevice::WriteOnly)) return;
      f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <keep_umask/>\n"
                             "  <listen>unix:dir=%1</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <servicedir>%2</servicedir>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "  <limit name=\"auth_timeout\">240000</limit>\n"
                             "</busconfig>\n")
                  .arg(dir_.path(), services)
                  .toUtf8());
    }
    proc_.start(daemon, {"--config-file=" + config, "--nofork", "--print-address=1"});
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
  QTemporaryDir dir_;
  QProcess proc_;
  bool ok_ = false;
};
