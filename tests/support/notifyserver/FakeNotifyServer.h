#pragma once
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>
#include <QVector>
#include <functional>

// A notification server of our own on the session bus (the private one scripts/with-desktop
// starts): it records every Notify and can play the user's click or a close.
class FakeNotifyServer : public QDBusVirtualObject {
  Q_OBJECT
 public:
  struct Note {
    uint id;
    QString appName;
    uint replacesId;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = -1;
  };

  FakeNotifyServer(QStringList capabilities = {"body", "body-markup", "actions"});
  ~FakeNotifyServer() override;

  // Takes org.freedesktop.Notifications on its own connection; false when another owner holds it.
  bool start();
  void stop();

  QVector<Note> notes;
  // The ids clients asked to close, in order.
  QVector<uint> closeCalls;
  // How often a client asked what the server can do (how the desktop answers "are
  // notifications on?").
  int capabilityCalls = 0;
  // Called after each Notify is recorded.
  std::function<void(const Note&)> onNotify;
  // Called after each Notify is recorded and before its reply goes: what it sends reaches the
  // client first, as when a loaded client handles the reply late.
  std::function<void(const Note&)> beforeReply;
  void clear() { notes.clear(); }

  void invokeAction(uint id, const QString& key = "default");
  void close(uint id, uint reason = 2);

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
  QString introspect(const QString& path) const override;

 private:
  QString connName_;
  QDBusConnection bus_;
  QStringList caps_;
  uint nextId_ = 1;
  bool started_ = false;
};
