/*
 * Passes notices between processes as D-Bus signals on the session bus. post() broadcasts one
 * fixed signal that carries a name; observe() subscribes to that signal, and its Listener picks
 * out the wanted name on arrival. observePayloads() instead listens on a path, interface and
 * member of the caller's choice and hands on a name with a string map. The listeners are children
 * of the context object, so a subscription ends when the context is destroyed.
 */
#include "platform/Signals.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>

namespace platform::Signals {
namespace {
constexpr const char* kPath = "/com/quorvane/KXUpdate";
constexpr const char* kInterface = "com.quorvane.KXUpdate";
constexpr const char* kMember = "Post";

// Receives every Post signal and hands on the ones with its name.
class Listener : public QObject {
  Q_OBJECT
 public:
  Listener(QString name, std::function<void()> fn, QObject* parent)
      : QObject(parent), name_(std::move(name)), fn_(std::move(fn)) {}

 public slots:
  void onPost(const QString& name) {
    if (name == name_ && fn_) fn_();
  }

 private:
  QString name_;
  std::function<void()> fn_;
};

// Receives every post on one interface and hands on its name and map.
class PayloadListener : public QObject {
  Q_OBJECT
 public:
  PayloadListener(PayloadHandler fn, QObject* parent) : QObject(parent), fn_(std::move(fn)) {}

 public slots:
  void onPost(const QDBusMessage& m) {
    const QList<QVariant> args = m.arguments();
    if (args.size() < 2 || !fn_) return;
    QMap<QString, QString> payload;
    // D-Bus maps arrive undecoded as a QDBusArgument, and the signature tells which type to read.
    // An argument of another kind leaves the map empty, and the handler is still called.
    if (args[1].canConvert<QDBusArgument>()) {
      const QDBusArgument arg = args[1].value<QDBusArgument>();
      const QString sig = arg.currentSignature();
      if (sig == "a{ss}") {
        arg >> payload;
      } else if (sig == "a{sv}") {
        QVariantMap raw;
        arg >> raw;
        // Values are flattened to text: the number 3 becomes "3", and one without a text form
        // becomes an empty string under its key.
        for (auto it = raw.begin(); it != raw.end(); ++it) payload.insert(it.key(), it.value().toString());
      }
    } else if (args[1].metaType().id() == QMetaType::QVariantMap) {
      const QVariantMap raw = args[1].toMap();
      for (auto it = raw.begin(); it != raw.end(); ++it) payload.insert(it.key(), it.value().toString());
    }
    fn_(args[0].toString(), payload);
  }

 private:
  PayloadHandler fn_;
};
}  // namespace

bool observePayloads(const QString& path, const QString& interface, const QString& member, QObject* context,
                     PayloadHandler fn) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  auto* listener = new PayloadListener(std::move(fn), context);
  // The empty service name accepts the signal from any sender. The slot is found by its text,
  // which must match the declaration of onPost.
  return bus.connect(QString(), path, interface, member, listener, SLOT(onPost(QDBusMessage)));
}

bool observe(const QString& name, QObject* context, std::function<void()> fn) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  auto* listener = new Listener(name, std::move(fn), context);
  return bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                     QString::fromLatin1(kMember), listener, SLOT(onPost(QString)));
}

bool post(const QString& name) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage m = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                              QString::fromLatin1(kMember));
  m << name;
  // True means the message was queued for sending, not that anyone received it.
  return bus.send(m);
}

}  // namespace platform::Signals

#include "Signals.moc"
