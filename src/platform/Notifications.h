#pragma once
#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace platform {

// Desktop notifications over org.freedesktop.Notifications. A notification carries our own
// identifier and payload; the server's numeric id maps back to them so that a click reaches
// the installed handler with the payload it was posted with. An id means something only to the
// server that gave it: a restarted server counts afresh and hands our ids to other programs.
class Notifications : public QObject {
  Q_OBJECT
 public:
  // Authorised: a notification server answers on the session bus. Denied: none does.
  // NotDetermined only until the first answer.
  enum class Status { NotDetermined, Denied, Authorized };

  struct Request {
    QString identifier;
    QString title;
    QString body;
    QString thread;  // empty: none
    QVariantMap userInfo;
    // Buttons beside the click on the notification itself: (key, label), keys other than
    // "default".
    QList<QPair<QString, QString>> actions{};
    // Milliseconds until the server takes it away: -1 the server's own choice, 0 never.
    int expireTimeout = -1;
    // When set, the click ("default") and the buttons of this notification reach it instead
    // of the click handler.
    std::function<void(const QString& actionKey)> onAction{};
  };

  using ClickHandler = std::function<void(const QString& identifier, const QVariantMap& userInfo)>;

  // One per process: the session has one notification server, and its clicks arrive by id here.
  static Notifications& shared();
  explicit Notifications(const QDBusConnection& bus, QObject* parent = nullptr);

  // Adds the notification at once; the outcome is not reported back to the caller.
  void add(const Request& request);
  // Takes the notification with this identifier away; false when the server shows none by it.
  bool close(const QString& identifier);
  // Asks the server whether it answers; `done` runs on this object's thread.
  void settings(std::function<void(Status)> done);
  Status lastStatus() const { return status_; }

  void setClickHandler(ClickHandler handler) { onClick_ = std::move(handler); }

  // Notifications shown and not yet closed, by server id.
  int openCount() const { return int(open_.size()); }

  static QString escapeBody(const QString& body);

 signals:
  // After the server accepted a notification.
  void posted(const QString& identifier, uint serverId);
  void statusChanged(platform::Notifications::Status status);

 private slots:
  // The message names the server that sent the signal.
  void onActionInvoked(uint id, const QString& actionKey, const QDBusMessage& message);
  void onNotificationClosed(uint id, uint reason, const QDBusMessage& message);

 private:
  struct Entry {
    // The unique bus name of the server that gave the id.
    QString server;
    QString identifier;
    QVariantMap userInfo;
    std::function<void(const QString& actionKey)> onAction;
  };
  struct EarlyClick {
    QString server;
    uint id;
    QString actionKey;
  };
  void send(const Request& request);
  void route(const Entry& entry, const QString& actionKey);
  void serverChanged(const QString& newOwner);

  QDBusConnection bus_;
  Status status_ = Status::NotDetermined;
  std::optional<bool> bodyMarkup_;
  QHash<uint, Entry> open_;
  QHash<QString, uint> byIdentifier_;
  // The server that owns the name, as last seen; empty until one answers or the name changes
  // hands.
  QString server_;
  // Clicks on ids not known yet, held while a Notify awaits its answer: a person may click before
  // this thread has handled the reply naming the id.
  int notifying_ = 0;
  QList<EarlyClick> early_;
  ClickHandler onClick_;
};

}  // namespace platform
