#include <gtest/gtest.h>

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <memory>

#include "app/AppDelegate.h"
#include "app/DesktopIntegration.h"
#include "core/API.h"
#include "journey/TrayItem.h"
#include "model/ModelHarness.h"
#include "panel/PanelView.h"
#include "panel/PanelWindow.h"
#include "platform/ScopedOverride.h"
#include "platform/StatusItem.h"
#include "system/AppPresence.h"
#include "system/TouchDensity.h"
#include "ui/Controls.h"
#include "ui/MainView.h"

namespace {
const bool kProfile = (ModelHarness::useThrowawayProfile(), true);

// The tray host stand-in of tests/support: holds the watcher's name and prints a line per item.
struct TrayWatcher {
  std::unique_ptr<QProcess> process;
  bool start() {
    process = std::make_unique<QProcess>();
    process->start(qEnvironmentVariable("TIDEWICK_TRAYWATCHER"), {});
    if (!process->waitForStarted(kPatienceMs)) return false;
    if (!spinUntil([&] { return process->canReadLine(); })) return false;
    return process->readLine().trimmed() == "watcher ready";
  }
  // Waits for the next item the watcher is told of; its service name, or empty.
  QString nextItem() {
    if (!spinUntil([&] { return process->canReadLine(); })) return {};
    const QList<QByteArray> parts = process->readLine().trimmed().split(' ');
    return parts.size() == 3 && parts[0] == "item" ? QString::fromUtf8(parts[2]) : QString();
  }
  void stop() {
    if (!process) return;
    process->terminate();
    process->waitForFinished();
    process.reset();
  }
  ~TrayWatcher() { stop(); }
};

// Another connection to the bus, playing the tray host's side: it calls the item and reads its
// menu as a panel does.
class Host {
 public:
  Host() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tray-test-host")) {}
  ~Host() { QDBusConnection::disconnectFromBus("tray-test-host"); }

  QDBusMessage call(const QString& service, const QString& path, const QString& iface, const QString& method,
                    const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, iface, method);
    m.setArguments(args);
    // The item answers from this thread's event loop: wait by spinning it.
    QDBusPendingCallWatcher w(bus_.asyncCall(m, kPatienceMs));
    spinUntil([&] { return w.isFinished(); });
    return w.reply();
  }
  QVariant property(const QString& service, const QString& name) {
    const QDBusMessage r = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                {QString("org.kde.StatusNotifierItem"), name});
    return r.arguments().isEmpty() ? QVariant() : r.arguments().first().value<QDBusVariant>().variant();
  }
  // The menu's top level: "label" or "-" for a separator, with each entry's id.
  QList<std::pair<int, QString>> menu(const QString& service) {
    QList<std::pair<int, QString>> out;
    for (const TrayItem::Entry& e :
         topLevelEntries(call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()})))
      out.push_back({e.id, e.separator ? QString("-") : e.label});
    return out;
  }

 private:
  QDBusConnection bus_;
};
}  // namespace

TEST(Tray, IconFollowsTheNewsAndItsClickTogglesThePanel) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP() << "SKIPPED LOUDLY: the tray needs a display. Run under scripts/with-desktop.";
  TrayWatcher watcher;
  ASSERT_TRUE(watcher.start());

  ModelHarness h;
  {
    // A launch at login that nobody comes to: the tray is the presence, no window until asked for.
    // (A window of an earlier test in this program may leave the application active for a while.)
    platform::ScopedOverride mark(PersonGate::launchMarkHook(), PersonGate::Mark::login);
    platform::ScopedOverride active(PersonGate::activeProbeHook(), [] { return false; });
    AppDelegate delegate;
    delegate.didFinishLaunching();
    AppModel& model = delegate.model();
    platform::StatusItem* tray = delegate.desktop().tray();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(delegate.desktop().trayShown());
    const QString service = watcher.nextItem();
    ASSERT_FALSE(service.isEmpty()) << "the icon never registered";
    EXPECT_EQ(service, tray->serviceName());
    // The wait for activation ends (were it still listening, the panel's activation below would
    // open the window).
    ASSERT_TRUE(spinUntil([] { return !PersonGate::waiting(); }));
    EXPECT_EQ(delegate.window(), nullptr);

    // The host finds the glyph by name (a symbolic icon it may tint), with pixels beside it.
    Host host;
    EXPECT_EQ(host.property(service, "IconName").toString(), "com.quorvane.tidewick-symbolic");
    EXPECT_EQ(host.property(service, "IconThemePath").toString(), tray->iconThemePath());
    EXPECT_EQ(host.property(service, "Id").toString(), "com.quorvane.tidewick");
    EXPECT_FALSE(tray->pixmaps().isEmpty());
    EXPECT_EQ(tray->toolTip(), "Tidewick");
    // The tray menu as the host reads it: the pages and Settings…, Refresh, the updater's items,
    // the feedback entry and Quit, in that order. The updater places its items once per process,
    // so a launch after another one in this program has none.
    const auto entries = host.menu(service);
    QStringList items, own;
    for (const auto& e : entries) items << e.second;
    for (QAction* a : delegate.desktop().trayMenu()->actions()) own << (a->isSeparator() ? QString("-") : a->text());
    EXPECT_EQ(items, own);
    // Drawn by Qt in an X11 tray, the menu names no keys: they work only in the main window.
    for (QAction* a : delegate.desktop().trayMenu()->actions())
      EXPECT_TRUE(a->shortcut().isEmpty())
          << a->text().toStdString() << " names " << a->shortcut().toString().toStdString();
    const QStringList full{"Today",   "Packages",           "Alerts",          "Settings…", "-",
                           "Refresh", "Check for Updates…", "Software Update", "-",         "Send Feedback…",
                           "-",       "Quit Tidewick"};
    QStringList withoutUpdater = full;
    withoutUpdater.removeAll("Check for Updates…");
    withoutUpdater.removeAll("Software Update");
    EXPECT_TRUE(items == full || items == withoutUpdater) << items.join(" | ").toStdString();
    model.setUnseenCount(4);
    EXPECT_EQ(tray->toolTip(), "Tidewick: something new");
    EXPECT_EQ(host.property(service, "IconName").toString(), "com.quorvane.tidewick-news-symbolic");
    model.setUnseenCount(0);
    EXPECT_EQ(tray->toolTip(), "Tidewick");

    // A left click opens the panel, settled to the input that opened it; no window yet.
    PanelToggle* panel = delegate.desktop().panel();
    ASSERT_NE(panel, nullptr);
    TouchDensity::shared().setFinger(true);  // the last input was a mouse: settling ends finger mode
    auto activate = [&] {
      host.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {400, 12});
    };
    activate();
    ASSERT_TRUE(spinUntil([&] { return panel->shown(); }));
    EXPECT_FALSE(TouchDensity::shared().finger());
    EXPECT_TRUE(panel->window()->property(PanelWindow::kMarker).toBool());
    EXPECT_EQ(delegate.window(), nullptr);
    // The next click closes it.
    activate();
    ASSERT_TRUE(spinUntil([&] { return !panel->shown(); }));
    EXPECT_EQ(delegate.window(), nullptr);

    // After the guard, a fresh panel; its Open verb closes it and shows the window at Today.
    spinUntil([] { return false; }, PanelToggle::kReopenGuardMs + 50);
    activate();
    ASSERT_TRUE(spinUntil([&] { return panel->shown(); }));
    auto* open = panel->window()->findChild<QuietButton*>("open");
    ASSERT_NE(open, nullptr);
    open->click();
    ASSERT_TRUE(spinUntil([&] { return !panel->shown(); }));
    ASSERT_NE(delegate.window(), nullptr);
    EXPECT_TRUE(delegate.window()->isVisible());
    EXPECT_EQ(delegate.window()->view()->section(), TidewickSection::today);

    // A menu entry chosen in the host acts: Alerts turns the window's page.
    const auto alerts =
        std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.second == "Alerts"; });
    ASSERT_NE(alerts, entries.end());
    host.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
              {alerts->first, QString("clicked"), QVariant::fromValue(QDBusVariant(QString())), 0u});
    ASSERT_TRUE(spinUntil([&] { return delegate.window()->view()->section() == TidewickSection::alerts; }));

    // Closing follows the choice: into the tray, or minimised into the taskbar with no tray icon.
    MainWindow* window = delegate.window();
    AppPresence& presence = AppPresence::shared();
    presence.set(PresenceChoice::dockOnly);
    EXPECT_FALSE(delegate.desktop().trayShown());
    EXPECT_TRUE(tray->serviceName().isEmpty()) << "taskbar only left the item on the bus";
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    presence.set(PresenceChoice::menuBar);
    EXPECT_TRUE(delegate.desktop().trayShown());
    EXPECT_FALSE(watcher.nextItem().isEmpty()) << "shown again, the item did not register";
    delegate.showWindow(TidewickSection::today);
    EXPECT_FALSE(window->isMinimized());
    window->close();
    EXPECT_FALSE(window->isVisible());
    ModelHarness::settle(model);
  }
}

TEST(Tray, AHostThatStartsLaterOrRestartsGetsTheItemAndPresenceFollows) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP() << "SKIPPED LOUDLY: the tray needs a display. Run under scripts/with-desktop.";
  ModelHarness h;
  QPointer<platform::StatusItem> item;
  {
    // A person's launch with no tray host yet: the window is the presence and acts as taskbar
    // only, while the stored choice stays the tray.
    AppDelegate delegate;
    delegate.didFinishLaunching();
    item = delegate.desktop().tray();
    ASSERT_NE(item, nullptr);
    AppModel& model = delegate.model();
    AppPresence& presence = AppPresence::shared();
    ASSERT_EQ(presence.choice(), PresenceChoice::menuBar);
    EXPECT_FALSE(delegate.desktop().hasTray());
    EXPECT_EQ(presence.effectiveChoice(), PresenceChoice::dockOnly);
    MainWindow* window = delegate.window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());

    // The host comes: the item registers and closing hides the window into the tray.
    TrayWatcher watcher;
    ASSERT_TRUE(watcher.start());
    ASSERT_FALSE(watcher.nextItem().isEmpty()) << "a host that started later never got the item";
    ASSERT_TRUE(spinUntil([&] { return delegate.desktop().hasTray(); }));
    EXPECT_TRUE(delegate.desktop().trayShown());
    EXPECT_EQ(presence.effectiveChoice(), PresenceChoice::menuBar);
    delegate.showWindow(TidewickSection::today);
    window->close();
    EXPECT_FALSE(window->isVisible());

    // It goes (a panel restart begins): the hidden window comes back to the taskbar, minimised.
    watcher.stop();
    ASSERT_TRUE(spinUntil([&] { return !delegate.desktop().hasTray(); }));
    EXPECT_EQ(presence.effectiveChoice(), PresenceChoice::dockOnly);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());

    // And comes back: the item registers again.
    ASSERT_TRUE(watcher.start());
    EXPECT_FALSE(watcher.nextItem().isEmpty()) << "a restarted host never got the item back";
    EXPECT_TRUE(spinUntil([&] { return delegate.desktop().trayShown(); }));
    delegate.showWindow(TidewickSection::today);
    window->close();
    EXPECT_FALSE(window->isVisible());
    ModelHarness::settle(model);
  }
  EXPECT_EQ(item, nullptr) << "the item outlived its delegate";
}
