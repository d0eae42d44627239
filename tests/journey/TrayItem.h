#pragma once
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QStringList>
#include <vector>

// One click or other event on a menu entry as a host sends it in a group (dbusmenu's EventGroup,
// signature a(isvu)).
struct TrayMenuEvent {
  int id = 0;
  QString eventId;
  QDBusVariant data;
  uint timestamp = 0;
};
Q_DECLARE_METATYPE(TrayMenuEvent)
inline QDBusArgument& operator<<(QDBusArgument& a, const TrayMenuEvent& e) {
  a.beginStructure();
  a << e.id << e.eventId << e.data << e.timestamp;
  a.endStructure();
  return a;
}
inline const QDBusArgument& operator>>(const QDBusArgument& a, TrayMenuEvent& e) {
  a.beginStructure();
  a >> e.id >> e.eventId >> e.data >> e.timestamp;
  a.endStructure();
  return a;
}
// The list of them as a call's argument.
inline QVariant trayMenuEvents(const QList<TrayMenuEvent>& events) {
  qDBusRegisterMetaType<TrayMenuEvent>();
  qDBusRegisterMetaType<QList<TrayMenuEvent>>();
  return QVariant::fromValue(events);
}

// What a tray does with an application's icon over D-Bus: activates it (a left click) through
// StatusNotifierItem, and reads and clicks its menu through com.canonical.dbusmenu.
class TrayItem {
 public:
  // A call's answer may wait on a busy application; this only bounds a hang.
  static constexpr int kCallMs = 120000;

  struct Entry {
    int id = 0;
    QString label;
    bool separator = false;
  };

  explicit TrayItem(QString service, QDBusConnection bus = QDBusConnection::sessionBus())
      : service_(std::move(service)), bus_(std::move(bus)) {}

  const QString& service() const { return service_; }

  bool activate() const {
    QDBusMessage m =
        QDBusMessage::createMethodCall(service_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
    m << 0 << 0;
    return bus_.call(m, QDBus::Block, kCallMs).type() == QDBusMessage::ReplyMessage;
  }

  // The menu's object path, as the item names it.
  QString menuPath() const {
    QDBusMessage m =
        QDBusMessage::createMethodCall(service_, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
    m << QString("org.kde.StatusNotifierItem") << QString("Menu");
    const QDBusMessage r = bus_.call(m, QDBus::Block, kCallMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
    return r.arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
  }

  // The menu's entries in order, as a tray about to show it reads them.
  std::vector<Entry> menu() const {
    std::vector<Entry> out;
    const QString path = menuPath();
    if (path.isEmpty()) return out;
    QDBusMessage show = QDBusMessage::createMethodCall(service_, path, kMenu, "AboutToShow");
    show << 0;
    bus_.call(show, QDBus::Block, kCallMs);
    QDBusMessage m = QDBusMessage::createMethodCall(service_, path, kMenu, "GetLayout");
    m << 0 << -1 << QStringList();
    const QDBusMessage r = bus_.call(m, QDBus::Block, kCallMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().size() < 2) return out;
    read(r.arguments().at(1).value<QDBusArgument>(), out, true);
    return out;
  }

  QStringList labels() const {
    QStringList out;
    for (const Entry& e : menu()) out << (e.separator ? QStringLiteral("-") : e.label);
    return out;
  }

  // How a host sends a click: alone (Event, as lxqt-panel does) or in a group (EventGroup, as the
  // hosts built on libdbusmenu do: xfce4-panel, waybar).
  enum class Send { alone, group };

  // Clicks the entry with this label; false when there is none or the item refused the event.
  bool click(const QString& label, Send send = Send::alone) const {
    const QString path = menuPath();
    for (const Entry& e : menu()) {
      if (e.separator || e.label != label) continue;
      const QDBusVariant none{QVariant(0)};
      QDBusMessage m =
          QDBusMessage::createMethodCall(service_, path, kMenu, send == Send::alone ? "Event" : "EventGroup");
      if (send == Send::alone) m << e.id << QString("clicked") << QVariant::fromValue(none) << uint(0);
      else m << trayMenuEvents({{e.id, "clicked", none, 0}});
      const QDBusMessage r = bus_.call(m, QDBus::Block, kCallMs);
      // A group's answer lists the entries the item did not know.
      return r.type() == QDBusMessage::ReplyMessage &&
             (send == Send::alone || qdbus_cast<QList<int>>(r.arguments().value(0)).isEmpty());
    }
    return false;
  }

 private:
  static constexpr const char* kMenu = "com.canonical.dbusmenu";

  // One layout item (ia{sv}av); the root itself is not an entry.
  static void read(const QDBusArgument& a, std::vector<Entry>& out, bool root) {
    int id = 0;
    QVariantMap props;
    a.beginStructure();
    a >> id >> props;
    if (!root) {
      QString label = props.value("label").toString();
      label.remove('_');  // mnemonics
      out.push_back({id, label, props.value("type").toString() == "separator"});
    }
    a.beginArray();
    while (!a.atEnd()) {
      QDBusVariant child;
      a >> child;
      read(child.variant().value<QDBusArgument>(), out, false);
    }
    a.endArray();
    a.endStructure();
  }

  QString service_;
  QDBusConnection bus_;
};

// The top level of a menu as dbusmenu's GetLayout answers it (u(ia{sv}av)), each label as it was
// sent; none when the answer is not a layout.
inline std::vector<TrayItem::Entry> topLevelEntries(const QDBusMessage& reply) {
  std::vector<TrayItem::Entry> out;
  if (reply.arguments().size() != 2) return out;
  const QDBusArgument layout = reply.arguments()[1].value<QDBusArgument>();
  int id = 0;
  QVariantMap props;
  layout.beginStructure();
  layout >> id >> props;
  layout.beginArray();
  while (!layout.atEnd()) {
    QDBusVariant v;
    layout >> v;
    const QDBusArgument child = v.variant().value<QDBusArgument>();
    child.beginStructure();
    child >> id >> props;
    out.push_back({id, props.value("label").toString(), props.value("type").toString() == "separator"});
    child.beginArray();
    child.endArray();
    child.endStructure();
  }
  layout.endArray();
  layout.endStructure();
  return out;
}
