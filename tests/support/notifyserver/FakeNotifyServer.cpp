/*
 * Plays the desktop's notification service over D-Bus on a connection of its own. Once start() has
 * claimed the name, client calls arrive in handleMessage, which records them, replies, and runs
 * the test's callbacks on either side of the Notify reply. invokeAction and close send signals the
 * other way, standing for the user's click or a dismissal.
 */
#include "FakeNotifyServer.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QUuid>

namespace {
const char* kService = "org.freedesktop.Notifications";
const char* kPath = "/org/freedesktop/Notifications";
const char* kInterface = "org.freedesktop.Notifications";
}  // namespace

// The random connection name keeps this connection apart from the process's shared session
// connection and from that of a second server in the same process.
FakeNotifyServer::FakeNotifyServer(QStringList capabilities)
    : connName_("fake-notify-" + QUuid::createUuid().toString(QUuid::Id128)),
      bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connName_)),
      caps_(std::move(capabilities)) {}

FakeNotifyServer::~FakeNotifyServer() {
  stop();
  QDBusConnection::disconnectFromBus(connName_);
}

// The object is registered before the name, so a client that sees the name owned finds something
// answering behind it. When the name is taken the object is withdrawn again.
bool FakeNotifyServer::start() {
  if (!bus_.isConnected()) return false;
  if (!bus_.registerVirtualObject(kPath, this)) return false;
  started_ = bus_.registerService(kService);
  if (!started_) bus_.unregisterObject(kPath);
  return started_;
}

void FakeNotifyServer::stop() {
  if (!started_) return;
  bus_.unregisterService(kService);
  bus_.unregisterObject(kPath);
  started_ = false;
}

void FakeNotifyServer::invokeAction(uint id, const QString& key) {
  QDBusMessage s = QDBusMessage::createSignal(kPath, kInterface, "ActionInvoked");
  s << id << key;
  bus_.send(s);
}

void FakeNotifyServer::close(uint id, uint reason) {
  QDBusMessage s = QDBusMessage::createSignal(kPath, kInterface, "NotificationClosed");
  s << id << reason;
  bus_.send(s);
}

// False hands a call on another interface back to Qt D-Bus; true means a reply has gone out here.
bool FakeNotifyServer::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.interface() != QLatin1String(kInterface)) return false;
  const QString member = message.member();
  if (member == "GetCapabilities") {
    ++capabilityCalls;
    connection.send(message.createReply(QVariant(caps_)));
    return true;
  }
  if (member == "GetServerInformation") {
    connection.send(message.createReply(QVariantList{"fake", "tidewick-tests", "1", "1.2"}));
    return true;
  }
  if (member == "CloseNotification") {
    const uint id = message.arguments().value(0).toUInt();
    closeCalls.push_back(id);
    connection.send(message.createReply());
    // Reason 3 is the specification's value for a close that a client asked for.
    close(id, 3);
    return true;
  }
  if (member == "Notify") {
    const QVariantList a = message.arguments();
    if (a.size() != 8) {
      connection.send(message.createErrorReply(QDBusError::InvalidArgs, "Notify takes 8 arguments"));
      return true;
    }
    Note n;
    n.appName = a[0].toString();
    n.replacesId = a[1].toUInt();
    n.appIcon = a[2].toString();
    n.summary = a[3].toString();
    n.body = a[4].toString();
    n.actions = a[5].toStringList();
    const QDBusArgument hints = a[6].value<QDBusArgument>();
    hints >> n.hints;
    n.expireTimeout = a[7].toInt();
    // An update keeps its id: a first Notify gets 1, one replacing 1 is recorded again as 1, and
    // the next new one gets 2.
    n.id = n.replacesId ? n.replacesId : nextId_++;
    notes.push_back(n);
    if (beforeReply) beforeReply(n);
    connection.send(message.createReply(QVariant::fromValue(n.id)));
    if (onNotify) onNotify(n);
    return true;
  }
  connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
  return true;
}

QString FakeNotifyServer::introspect(const QString&) const { return {}; }
