#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QGuiApplication>

#include "platform/Appearance.h"

namespace {

// A stand-in for the desktop's settings portal on a connection of its own.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  uint scheme = 0;
 public slots:
  QDBusVariant Read(const QString& ns, const QString& key) {
    if (ns != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant());
    // The portal wraps the value twice.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
  }
};

bool waitFor(const std::function<bool()>& f) {
  QDeadlineTimer deadline(3000);
  while (!f() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return f();
}

TEST(Appearance, FollowsTheSettingsPortal) {
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  QDBusConnection portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
  FakePortal portal;
  portal.scheme = 1;
  ASSERT_TRUE(portalBus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
  if (!portalBus.registerService("org.freedesktop.portal.Desktop")) GTEST_SKIP() << "a portal already runs here";

  auto& look = platform::Appearance::shared();
  look.setOverride(std::nullopt);
  look.setPortalScheme(0);
  std::vector<bool> seen;
  auto c = QObject::connect(&look, &platform::Appearance::changed, [&](bool d) { seen.push_back(d); });
  look.watch();
  look.refresh();
  EXPECT_TRUE(waitFor([&] { return look.portalScheme() == platform::Appearance::Scheme::PreferDark; }));
  EXPECT_TRUE(look.dark());

  QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                                   "SettingChanged");
  signal << QString("org.freedesktop.appearance") << QString("color-scheme")
         << QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(2))));
  ASSERT_TRUE(portalBus.send(signal));
  EXPECT_TRUE(waitFor([&] { return !look.dark(); }));
  EXPECT_FALSE(seen.empty());
  if (!seen.empty()) EXPECT_FALSE(seen.back());
  // A shot's pinned appearance wins over the portal.
  look.setOverride(true);
  EXPECT_TRUE(look.dark());
  look.setOverride(std::nullopt);
  look.setPortalScheme(0);
  QObject::disconnect(c);
  portalBus.unregisterService("org.freedesktop.portal.Desktop");
  QDBusConnection::disconnectFromBus("fake-portal");
}

}  // namespace

#include "AppearanceTest.moc"
