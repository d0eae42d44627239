#include <gtest/gtest.h>

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMap>
#include <QStringList>
#include <QXmlStreamReader>

#include "journey/TrayItem.h"
#include "platform/StatusItem.h"
#include "support/Need.h"
#include "support/Spin.h"

// The tray item on a private bus as a tray host meets it: what it says it offers, and its menu
// acted on in both of the ways hosts send a click.
namespace {

bool busUp() { return QDBusConnection::sessionBus().isConnected(); }

// A second connection, the tray host's: it calls the item as a panel does. The item answers from
// this thread's event loop, so each call waits by turning it.
class Host {
 public:
  Host() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "status-item-test-host")) {}
  ~Host() { QDBusConnection::disconnectFromBus("status-item-test-host"); }
  QDBusMessage call(const QString& service, const QString& path, const QString& iface, const QString& method,
                    const QVariantList& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, iface, method);
    m.setArguments(args);
    QDBusPendingCallWatcher w(bus_.asyncCall(m, kPatienceMs));
    spinUntil([&] { return w.isFinished(); });
    return w.reply();
  }

 private:
  QDBusConnection bus_;
};

// An object's methods in one interface, as its introspection lists them: "name(in -> out)" with
// the signatures of its arguments, in order of name.
QStringList methods(const QString& xml, const QString& iface) {
  QStringList out;
  QXmlStreamReader r(xml);
  QString current, method, in, outSig;
  while (!r.atEnd()) {
    r.readNext();
    const auto a = r.attributes();
    if (r.isStartElement() && r.name() == u"interface") current = a.value("name").toString();
    if (current != iface) continue;
    if (r.isStartElement() && r.name() == u"method") method = a.value("name").toString(), in.clear(), outSig.clear();
    if (r.isStartElement() && r.name() == u"arg" && !method.isEmpty())
      (a.value("direction") == u"out" ? outSig : in) += a.value("type").toString();
    if (r.isEndElement() && r.name() == u"method") {
      out << method + "(" + in + " -> " + outSig + ")";
      method.clear();
    }
  }
  out.sort();
  return out;
}

// A menu with an entry to open a page and one to quit, as the application's has.
struct Menu : QObject {
  QAction today{"Today"};
  QAction quit{"Quit Tidewick"};
  int todays = 0, quits = 0;
  Menu() {
    connect(&today, &QAction::triggered, this, [this] { ++todays; });
    connect(&quit, &QAction::triggered, this, [this] { ++quits; });
  }
};

// The ids the menu gives its entries, by label.
QMap<QString, int> entryIds(Host& host, const QString& service) {
  QMap<QString, int> ids;
  for (const TrayItem::Entry& e :
       topLevelEntries(host.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()})))
    ids.insert(e.label, e.id);
  return ids;
}

TEST(StatusItem, IntrospectionListsEveryMethodOfTheItemAndItsMenuWithItsSignature) {
  NEED(busUp() ? "" : "no session bus. Run under scripts/with-desktop.");
  platform::StatusItem item("test.item", "Test");
  item.setVisible(true);
  ASSERT_FALSE(item.serviceName().isEmpty());
  Host host;
  struct Case {
    const char* path;
    const char* iface;
    QStringList expected;
  };
  const Case cases[] = {
      {"/StatusNotifierItem",
       "org.kde.StatusNotifierItem",
       {"Activate(ii -> )", "ContextMenu(ii -> )", "Scroll(is -> )", "SecondaryActivate(ii -> )"}},
      {"/MenuBar",
       "com.canonical.dbusmenu",
       {"AboutToShow(i -> b)", "AboutToShowGroup(ai -> aiai)", "Event(isvu -> )", "EventGroup(a(isvu) -> ai)",
        "GetGroupProperties(aias -> a(ia{sv}))", "GetLayout(iias -> u(ia{sv}av))", "GetProperty(is -> v)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iface);
    const QDBusMessage r = host.call(item.serviceName(), c.path, "org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    const QString xml = r.arguments().value(0).toString();
    EXPECT_EQ(methods(xml, c.iface).join("\n").toStdString(), c.expected.join("\n").toStdString());
  }
}

// A click on an entry, sent one by one (lxqt-panel) or as a group (hosts built on libdbusmenu:
// xfce4-panel, waybar), runs that entry's action once and no other.
TEST(StatusItem, AClickOnAMenuEntryRunsItsActionSentAloneOrInAGroup) {
  NEED(busUp() ? "" : "no session bus. Run under scripts/with-desktop.");
  Host host;
  for (const char* method : {"Event", "EventGroup"}) {
    for (const char* label : {"Today", "Quit Tidewick"}) {
      SCOPED_TRACE(std::string(method) + " on " + label);
      Menu menu;
      platform::StatusItem item("test.item", "Test");
      item.setMenu(&menu, [&menu](QObject* m) {
        return m == &menu ? QList<QAction*>{&menu.today, &menu.quit} : QList<QAction*>{};
      });
      item.setVisible(true);
      const int id = entryIds(host, item.serviceName()).value(label);
      ASSERT_GT(id, 0);
      const QDBusVariant none{QVariant(QString())};
      const QDBusMessage r = QString(method) == "Event"
                                 ? host.call(item.serviceName(), "/MenuBar", "com.canonical.dbusmenu", method,
                                             {id, QString("clicked"), QVariant::fromValue(none), 0u})
                                 : host.call(item.serviceName(), "/MenuBar", "com.canonical.dbusmenu", method,
                                             {trayMenuEvents({{id, "clicked", none, 0u}})});
      ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage)
          << r.errorName().toStdString() << ": " << r.errorMessage().toStdString();
      if (QString(method) == "EventGroup") {
        EXPECT_TRUE(qdbus_cast<QList<int>>(r.arguments().value(0)).isEmpty()) << "the item did not know the entry";
      }
      const bool quit = QString(label) == "Quit Tidewick";
      ASSERT_TRUE(spinUntil([&] { return (quit ? menu.quits : menu.todays) > 0; }));
      // The other entry's action stays still: a turn of the loop later nothing more has run.
      QCoreApplication::processEvents();
      EXPECT_EQ(menu.todays, quit ? 0 : 1);
      EXPECT_EQ(menu.quits, quit ? 1 : 0);
    }
  }
}

}  // namespace
