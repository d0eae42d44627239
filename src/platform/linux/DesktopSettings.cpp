/*
 * Reads single desktop settings from the portal on the session bus and watches them for changes,
 * handing each value to a callback. read() asks once without blocking, and observe() subscribes to
 * the change signal through a ChangeListener. Both pass values through unwrap(), so callers see
 * the same plain shape from either. Both return false at once when there is no session bus, and
 * the callback then never runs.
 */
#include "platform/DesktopSettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace platform::DesktopSettings {

namespace {
constexpr auto kService = "org.freedesktop.portal.Desktop";
constexpr auto kPath = "/org/freedesktop/portal/desktop";
constexpr auto kInterface = "org.freedesktop.portal.Settings";

// Read() wraps the value in one variant more than ReadOne(); peel until a plain value remains.
QVariant unwrap(QVariant v) {
  // A plain value passes through untouched; one inside two variants comes out after two rounds.
  // The bound ends the loop after four.
  for (int i = 0; i < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++i)
    v = v.value<QDBusVariant>().variant();
  return v;
}

// Hands on the portal's SettingChanged(namespace, key, value) for one key.
class ChangeListener : public QObject {
  Q_OBJECT
 public:
  ChangeListener(QString ns, QString key, std::function<void(const QVariant&)> fn, QObject* parent)
      : QObject(parent), ns_(std::move(ns)), key_(std::move(key)), fn_(std::move(fn)) {}

 public slots:
  void onChanged(const QDBusMessage& m) {
    const QVariantList args = m.arguments();
    // The subscription names no key, so each listener hears every setting's change and drops those
    // that are not its own. The size is tested first because the indexing relies on it.
    if (args.size() < 3 || args[0].toString() != ns_ || args[1].toString() != key_ || !fn_) return;
    fn_(unwrap(args[2]));
  }

 private:
  QString ns_, key_;
  std::function<void(const QVariant&)> fn_;
};
}  // namespace

bool read(const QString& ns, const QString& key, QObject* context, std::function<void(const QVariant&)> fn) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  call << ns << key;
  // As a child of the context, the watcher goes when the context does, and a reply that comes
  // later reaches no callback. No answer within 2000 ms counts as an error reply.
  auto* w = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), context);
  QObject::connect(w, &QDBusPendingCallWatcher::finished, w, [fn = std::move(fn)](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      // An invalid variant tells the caller that the request failed or the reply was empty.
      if (fn) fn(QVariant());
      return;
    }
    if (fn) fn(unwrap(reply.arguments().first()));
  });
  return true;
}

bool observe(const QString& ns, const QString& key, QObject* context, std::function<void(const QVariant&)> fn) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  auto* listener = new ChangeListener(ns, key, std::move(fn), context);
  return bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), listener,
                     SLOT(onChanged(QDBusMessage)));
}

}  // namespace platform::DesktopSettings

#include "DesktopSettings.moc"
