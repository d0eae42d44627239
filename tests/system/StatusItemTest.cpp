// The tray item's own answers to a host's calls, over the session bus from a connection of
// another peer, as any process of the user may call them.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QGuiApplication>
#include <QScreen>
#include <climits>

#include "platform/StatusItem.h"
#include "support/Need.h"
#include "support/Spin.h"

namespace {
QRect allScreens() {
  QRect r;
  for (QScreen* s : QGuiApplication::screens()) r |= s->geometry();
  return r;
}
}  // namespace

// A click or a menu request at any point a caller sends lands on the screens: the far ends of
// the int range never overflow the placement (the item's square and the point it reports).
TEST(StatusItemCalls, PointsAtTheEndsOfTheRangeLandOnTheScreens) {
  NEED(QDBusConnection::sessionBus().isConnected() ? "" : "no session bus. Run under scripts/with-desktop.");
  platform::StatusItem item("test.statusitem", "Test");
  item.setVisible(true);
  ASSERT_FALSE(item.serviceName().isEmpty());
  QDBusConnection caller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "status-item-caller");
  ASSERT_TRUE(caller.isConnected());
  const QRect screens = allScreens();
  ASSERT_FALSE(screens.isEmpty());
  struct Case {
    int x, y;
  };
  const Case cases[] = {{INT_MIN, INT_MAX}, {INT_MAX, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}, {400, 12}};
  for (const char* method : {"Activate", "ContextMenu"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(QString("%1(%2, %3)").arg(method).arg(c.x).arg(c.y).toStdString());
      std::optional<QPoint> at;
      QObject scope;
      QObject::connect(&item, &platform::StatusItem::activated, &scope, [&](QPoint p) { at = p; });
      QObject::connect(&item, &platform::StatusItem::contextMenuRequested, &scope, [&](QPoint p) { at = p; });
      QDBusMessage m = QDBusMessage::createMethodCall(item.serviceName(), "/StatusNotifierItem",
                                                      "org.kde.StatusNotifierItem", method);
      m << c.x << c.y;
      caller.asyncCall(m);
      ASSERT_TRUE(spinUntil([&] { return at.has_value(); }));
      EXPECT_TRUE(screens.contains(*at)) << at->x() << "," << at->y();
      if (c.x == 400) {
        EXPECT_EQ(*at, QPoint(400, 12)) << "a point on the screens stays as it is";
      }
      if (std::string(method) == "Activate") {
        EXPECT_TRUE(item.geometry().contains(*at)) << "the item's square is where it was clicked";
      }
    }
  }
  QDBusConnection::disconnectFromBus("status-item-caller");
}
