// tidewick-traywatcher: takes org.kde.StatusNotifierWatcher on the session bus with a host
// registered, so applications put their icon in the "tray", and prints one line per item.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <cstdio>

// Answers applications that look for a tray by owning the watcher name and claiming that a host is
// present. The object is exported first and the name taken second, so a client that reacts to the
// name finds the object there. Each registration is kept for the items property and printed,
// flushed at once so a reader on a pipe can follow along.
class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host)
  Q_PROPERTY(int ProtocolVersion READ version)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
 public:
  bool host() const { return true; }
  int version() const { return 0; }
  QStringList items() const { return items_; }
 public slots:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& msg) {
    // Qt fills msg from the call itself, so the sender's bus name is known even when the
    // application passes only an object path.
    items_ << msg.service() + " " + service;
    std::printf("item %s %s\n", qPrintable(msg.service()), qPrintable(service));
    std::fflush(stdout);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  QStringList items_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Watcher w;
  auto bus = QDBusConnection::sessionBus();
  bus.registerObject("/StatusNotifierWatcher", &w,
                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
  // Fails when another watcher already owns the name; the exit code 1 then comes without the ready
  // line.
  if (!bus.registerService("org.kde.StatusNotifierWatcher")) return 1;
  std::printf("watcher ready\n");
  std::fflush(stdout);
  return app.exec();
}
#include "TrayWatcher.moc"
