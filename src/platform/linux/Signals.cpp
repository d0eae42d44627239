#include "platform/Signals.h"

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
  Listener(QString name, std::function<void()> fn, QObject* parent) : QObject(parent), name_(std::move(name)), fn_(std::move(fn)) {}

 public slots:
  void onPost(const QString& name) {
    if (name == name_ && fn_) fn_();
  }

 private:
  QString name_;
  std::function<void()> fn_;
};
}  // namespace

bool observe(const QString& name, QObject* context, std::function<void()> fn) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  auto* listener = new Listener(name, std::move(fn), context);
  return bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QString::fromLatin1(kMember),
                     listener, SLOT(onPost(QString)));
}

bool post(const QString& name) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage m = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QString::fromLatin1(kMember));
  m << name;
  return bus.send(m);
}

}  // namespace platform::Signals

#include "Signals.moc"
