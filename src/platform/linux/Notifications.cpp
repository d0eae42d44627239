#include "platform/Notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>

#include "platform/IconTheme.h"

namespace platform {
namespace {
const char* kService = "org.freedesktop.Notifications";
const char* kPath = "/org/freedesktop/Notifications";
const char* kInterface = "org.freedesktop.Notifications";
const char* kAppName = "Tidewick";
// The installed desktop entry's id, and the icon's name in the theme.
const char* kEntryId = "com.quorvane.tidewick";

// The icon by name when the desktop's theme holds it, else the file of the theme this copy
// carries (a server cannot look that one up by name).
QString appIcon() {
  const QString name = QString::fromLatin1(kEntryId);
  return IconTheme::installed(name) ? name : IconTheme::localFile(name);
}
}  // namespace

Notifications& Notifications::shared() {
  static Notifications* n = new Notifications(QDBusConnection::sessionBus());
  return *n;
}

Notifications::Notifications(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
  // Naming the service makes Qt accept these signals only from whoever owns the name.
  bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString, QDBusMessage)));
  bus_.connect(kService, kPath, kInterface, "NotificationClosed", this,
               SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
  // A server that ends (restarted with the panel or the session) takes its notifications with
  // it, and the next one counts ids from 1 again.
  auto* watcher =
      new QDBusServiceWatcher(QString::fromLatin1(kService), bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& newOwner) { serverChanged(newOwner); });
}

void Notifications::serverChanged(const QString& newOwner) {
  server_ = newOwner;
  // Another server (dunst handing over to xfce4-notifyd) may read markup where the last did
  // not, or the other way round: the next notification asks it.
  bodyMarkup_.reset();
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->server == newOwner) {
      ++it;
      continue;
    }
    if (byIdentifier_.value(it->identifier) == it.key()) byIdentifier_.remove(it->identifier);
    it = open_.erase(it);
  }
  early_.removeIf([&](const EarlyClick& c) { return c.server != newOwner; });
}

QString Notifications::escapeBody(const QString& body) { return body.toHtmlEscaped(); }

void Notifications::add(const Request& request) {
  if (!bus_.isConnected()) return;
  if (bodyMarkup_.has_value()) {
    send(request);
    return;
  }
  // Servers that read markup would take "<" or "&" in a body as tags: ask once which kind this is.
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(m, 5000), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, request](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QStringList> reply = *w;
    // An answer from a server that has given way since says nothing about the one there now.
    const bool current = server_.isEmpty() || reply.reply().service() == server_;
    if (!bodyMarkup_.has_value() && current)
      bodyMarkup_ = reply.isError() ? true : reply.value().contains("body-markup");
    send(request);
  });
}

void Notifications::send(const Request& request) {
  uint replaces = byIdentifier_.value(request.identifier, 0);
  QVariantMap hints;
  hints.insert("suppress-sound", true);
  // Ties the notification to the application: servers group, name and badge it by its entry.
  hints.insert("desktop-entry", QString::fromLatin1(kEntryId));
  const QString body = bodyMarkup_.value_or(true) ? escapeBody(request.body) : request.body;
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  QStringList actions{"default", "Open"};
  for (const auto& [key, label] : request.actions) actions << key << label;
  m << QString::fromLatin1(kAppName) << replaces << appIcon() << request.title << body << actions << hints
    << request.expireTimeout;
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(m, 10000), this);
  ++notifying_;
  Entry entry{{}, request.identifier, request.userInfo, request.onAction};
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, entry, replaces](QDBusPendingCallWatcher* w) mutable {
    w->deleteLater();
    QDBusPendingReply<uint> reply = *w;
    entry.server = reply.reply().service();
    // The answer of a server that has given way since: its notification went with it.
    const bool current = !reply.isError() && (server_.isEmpty() || server_ == entry.server);
    QList<QString> clicks;
    if (current) {
      for (qsizetype i = 0; i < early_.size();) {
        if (early_[i].id == reply.value() && early_[i].server == entry.server) {
          clicks << early_.takeAt(i).actionKey;
        } else {
          ++i;
        }
      }
    }
    // Whatever is still held belongs to other programs once no answer is awaited.
    if (--notifying_ == 0) early_.clear();
    if (!current) return;
    server_ = entry.server;
    const uint id = reply.value();
    if (replaces && replaces != id) open_.remove(replaces);
    open_.insert(id, entry);
    byIdentifier_.insert(entry.identifier, id);
    emit posted(entry.identifier, id);
    for (const QString& key : clicks) route(entry, key);
  });
}

bool Notifications::close(const QString& identifier) {
  const uint id = byIdentifier_.value(identifier, 0);
  if (!id || !bus_.isConnected()) return false;
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
  m << id;
  bus_.asyncCall(m, 5000);
  return true;
}

void Notifications::settings(std::function<void(Status)> done) {
  auto finish = [this, done = std::move(done)](Status s) {
    const bool changed = s != status_;
    status_ = s;
    if (changed) emit statusChanged(s);
    if (done) done(s);
  };
  if (!bus_.isConnected()) {
    finish(Status::Denied);
    return;
  }
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(m, 5000), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, finish](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QStringList> reply = *w;
    if (reply.isError()) {
      finish(Status::Denied);
      return;
    }
    if (server_.isEmpty() || reply.reply().service() == server_) bodyMarkup_ = reply.value().contains("body-markup");
    finish(Status::Authorized);
  });
}

void Notifications::onActionInvoked(uint id, const QString& actionKey, const QDBusMessage& message) {
  auto it = open_.constFind(id);
  if (it == open_.constEnd() || it->server != message.service()) {
    // Another application's notification, or ours before its reply came: held until then.
    constexpr qsizetype kHeld = 64;
    if (notifying_ > 0 && early_.size() < kHeld) early_.append({message.service(), id, actionKey});
    return;
  }
  // A copy: the action may close the notification, which drops its entry.
  route(Entry(*it), actionKey);
}

void Notifications::route(const Entry& entry, const QString& actionKey) {
  if (entry.onAction) {
    entry.onAction(actionKey);
    return;
  }
  if (actionKey != QLatin1String("default")) return;
  if (onClick_) onClick_(entry.identifier, entry.userInfo);
}

void Notifications::onNotificationClosed(uint id, uint, const QDBusMessage& message) {
  auto it = open_.find(id);
  if (it == open_.end() || it->server != message.service()) return;
  if (byIdentifier_.value(it->identifier) == id) byIdentifier_.remove(it->identifier);
  open_.erase(it);
}

}  // namespace platform
