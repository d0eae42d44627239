#include "platform/DesktopSettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace platform::DesktopSettings {

namespace {
// Read() wraps the value in one variant more than ReadOne(); peel until a plain value remains.
QVariant unwrap(QVariant v) {
  for (int i = 0; i < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++i)
    v = v.value<QDBusVariant>().variant();
  return v;
}
}  // namespace

bool read(const QString& ns, const QString& key, QObject* context, std::function<void(const QVariant&)> fn) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                     QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  call << ns << key;
  auto* w = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), context);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, w, [fn = std::move(fn)](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      if (fn) fn(QVariant());
      return;
    }
    if (fn) fn(unwrap(reply.arguments().first()));
  });
  return true;
}

}  // namespace platform::DesktopSettings
