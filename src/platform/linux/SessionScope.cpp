/*
 * Asks the systemd manager on the session bus to start a transient unit around a process that
 * already runs. The structs and their stream operators give the call the argument types
 * StartTransientUnit expects, and they must be registered before the message is built. Success
 * means systemd accepted the request.
 */
#include "platform/SessionScope.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QList>

namespace {
// systemd's (sv) unit property and (sa(sv)) auxiliary unit.
struct UnitProperty {
  QString name;
  QDBusVariant value;
};
struct AuxUnit {
  QString name;
  QList<UnitProperty> properties;
};
}  // namespace

Q_DECLARE_METATYPE(UnitProperty)
Q_DECLARE_METATYPE(AuxUnit)

namespace {
QDBusArgument& operator<<(QDBusArgument& a, const UnitProperty& p) {
  a.beginStructure();
  a << p.name << p.value;
  a.endStructure();
  return a;
}
// Registration needs both directions, so the reading operators exist although adopt() only sends
// these types.
const QDBusArgument& operator>>(const QDBusArgument& a, UnitProperty& p) {
  a.beginStructure();
  a >> p.name >> p.value;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const AuxUnit& u) {
  a.beginStructure();
  a << u.name << u.properties;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, AuxUnit& u) {
  a.beginStructure();
  a >> u.name >> u.properties;
  a.endStructure();
  return a;
}

void registerTypes() {
  static const bool done = [] {
    qDBusRegisterMetaType<UnitProperty>();
    qDBusRegisterMetaType<QList<UnitProperty>>();
    qDBusRegisterMetaType<AuxUnit>();
    qDBusRegisterMetaType<QList<AuxUnit>>();
    qDBusRegisterMetaType<QList<uint>>();
    return true;
  }();
  (void)done;
}
}  // namespace

namespace platform::SessionScope {

// On failure the reason is written through why, which must not be null; on success it is left
// alone.
bool adopt(qint64 pid, const QString& unitName, QString* why) {
  registerTypes();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    *why = QStringLiteral("no session bus");
    return false;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/org/freedesktop/systemd1"),
      QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("StartTransientUnit"));
  // PIDs takes an array of unsigned 32-bit numbers, hence the QList<uint>. The CollectMode value
  // lets systemd unload the unit even after a failure, which frees its name.
  const QList<UnitProperty> properties = {
      {QStringLiteral("PIDs"), QDBusVariant(QVariant::fromValue(QList<uint>{uint(pid)}))},
      {QStringLiteral("CollectMode"), QDBusVariant(QStringLiteral("inactive-or-failed"))},
  };
  // The mode "fail" refuses the start when it conflicts with a job already queued. The auxiliary
  // units are part of the method's signature, so the list is sent even when empty.
  call << unitName << QStringLiteral("fail") << QVariant::fromValue(properties)
       << QVariant::fromValue(QList<AuxUnit>{});
  // Blocks the caller for up to 2 seconds; a timeout also comes back as an ErrorMessage.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    *why = reply.errorName() + ": " + reply.errorMessage();
    return false;
  }
  return true;
}

}  // namespace platform::SessionScope
