#include <gtest/gtest.h>

#include <QScopeGuard>

#include "StandIn.h"
#include "foundation/Processes.h"
#include "journey/TrayItem.h"
#include "support/AtSpi.h"

// The application as a screen reader meets it.
namespace {

using atspi::AtSpi;
using atspi::kButtonRoles;
using atspi::kChecked;
using atspi::kSelected;
using atspi::kLauncher;
using atspi::Node;

// What this run lacks for the accessibility tests; empty when it has all they need.
std::string missing() {
  if (qEnvironmentVariableIsEmpty("DISPLAY"))
    return "no display; Qt speaks AT-SPI on X11 only. Run under scripts/with-desktop.";
  if (!QDBusConnection::sessionBus().isConnected()) return "no session bus. Run under scripts/with-desktop.";
  if (!QFileInfo(kLauncher).isExecutable())
    return kLauncher + std::string(" is missing; scripts/setup installs at-spi2-core.");
  return {};
}

// Points a launched copy's profile at the stand-in, hands it the stand-in's token, and has it
// speak AT-SPI on the display.
void signedInTo(AppWorld& world, const standin::StandIn& service) {
  ASSERT_TRUE(world.pointAt(QString::fromStdString(service.apiBase())));
  world.env.insert("QT_QPA_PLATFORM", "xcb");
  world.env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  world.env.insert("TIDEWICK_DEMO_TOKEN", QString::fromStdString(service.token()));
}

TEST(AtSpi, SidebarRowsFoundByNameArePressedOverTheBus) {
  if (const std::string why = missing(); !why.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << why;

  std::unique_ptr<QProcess> launcher;
  const QString address = atspi::busAddress(launcher);
  ASSERT_FALSE(address.isEmpty()) << "the accessibility bus did not start";
  QDBusConnection bus = QDBusConnection::connectToBus(address, "atspi-test");
  // A named connection outlives its test; the next run makes its own.
  auto forget = qScopeGuard([] { QDBusConnection::disconnectFromBus("atspi-test"); });
  ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
  AtSpi atspi(bus);

  // A copy signed in to the local stand-in, on a throwaway profile; no tray on this bus, so
  // its window is its presence and opens at Today.
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  QProcess app;
  startApp(app, {}, world.env);
  ASSERT_TRUE(app.waitForStarted(kPatienceMs));
  auto stop = qScopeGuard([&] {
    app.terminate();
    if (!app.waitForFinished(120000)) {
      app.kill();
      app.waitForFinished();
    }
    if (launcher) {
      launcher->terminate();
      launcher->waitForFinished(5000);
    }
  });

  std::optional<Node> root;
  auto button = [&](const QString& name) { return root ? atspi.find(*root, kButtonRoles, name) : std::nullopt; };
  // Signed in, Today's own pill is on show.
  ASSERT_TRUE(spinUntil([&] { return (root = atspi.application(app.processId())) && button("Refresh"); }))
      << "no Today page with its Refresh pill on the accessibility bus\n"
      << app.readAllStandardError().toStdString();

  // Each row by its name, pressed as a screen reader presses it: the row turns checked, the
  // other does not, and the section's own controls take the page's place.
  struct Step {
    const char* row;
    const char* was;
    const char* pageControl;
  };
  for (const Step& step : {Step{"Packages", "Today", "Add"}, Step{"Alerts", "Packages", "Create"},
                           Step{"Today", "Alerts", "Refresh"}}) {
    SCOPED_TRACE(step.row);
    const auto row = button(step.row), was = button(step.was);
    ASSERT_TRUE(row && was);
    EXPECT_FALSE(atspi.hasState(*row, kChecked));
    EXPECT_TRUE(atspi.hasState(*was, kChecked));
    const int press = int(atspi.actions(*row).indexOf("Press"));
    ASSERT_GE(press, 0) << atspi.actions(*row).join(", ").toStdString();
    ASSERT_TRUE(atspi.doAction(*row, press));
    EXPECT_TRUE(spinUntil([&] { return atspi.hasState(*row, kChecked); })) << "the section did not change";
    EXPECT_TRUE(atspi.hasState(*row, kSelected));
    EXPECT_FALSE(atspi.hasState(*was, kChecked));
    EXPECT_TRUE(spinUntil([&] { return bool(button(step.pageControl)); })) << step.pageControl;
  }
  // The pages pressed away (and their controls) went while the bridge listened.
  EXPECT_EQ(app.state(), QProcess::Running) << app.readAllStandardError().toStdString();
}

// The roles of elements a user acts on; anything that offers a press or toggle counts too.
const QStringList kControlRoles{"push button", "toggle button", "check box",  "radio button",    "text",
                                "password text", "combo box",   "menu item",  "check menu item", "radio menu item",
                                "link",          "page tab",    "spin button", "slider",          "entry"};

// Every control under a window, each with a role, a name and an action; the failures, one a line.
QStringList unusable(const AtSpi& atspi, const Node& window) {
  QStringList out;
  std::vector<Node> queue{window};
  for (size_t i = 0; i < queue.size() && i < 5000; ++i) {
    const Node n = queue[i];
    for (const Node& c : atspi.children(n)) queue.push_back(c);
    const QString role = atspi.roleName(n);
    const QStringList actions = atspi.actions(n);
    const bool acts = actions.contains("Press") || actions.contains("Toggle");
    if (!kControlRoles.contains(role) && !acts) continue;
    const QString name = atspi.name(n);
    const QString what = "\"" + name + "\" (" + role + ")";
    if (!kControlRoles.contains(role)) out << what + ": acts, but is no control";
    if (name.trimmed().isEmpty()) out << what + ": no name";
    // A disabled control (Send before anything is written) rightly offers nothing now.
    constexpr int kEnabled = 8;
    if (actions.isEmpty() && atspi.hasState(n, kEnabled)) out << what + ": no action";
  }
  return out;
}

TEST(AtSpi, EveryControlOfEveryWindowHasARoleANameAndAnAction) {
  if (const std::string why = missing(); !why.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << why;
  const QString trayHost = qEnvironmentVariable("TIDEWICK_TRAYWATCHER");
  ASSERT_TRUE(QFileInfo(trayHost).isExecutable()) << "TIDEWICK_TRAYWATCHER names no tray host; ctest sets it";

  std::unique_ptr<QProcess> launcher;
  const QString address = atspi::busAddress(launcher);
  ASSERT_FALSE(address.isEmpty()) << "the accessibility bus did not start";
  QDBusConnection bus = QDBusConnection::connectToBus(address, "atspi-walk");
  auto forget = qScopeGuard([] { QDBusConnection::disconnectFromBus("atspi-walk"); });
  ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
  AtSpi atspi(bus);

  // A tray on the session bus, so the panel has an icon to open from.
  QProcess tray;
  tray.start(trayHost, {});
  ASSERT_TRUE(tray.waitForStarted(kPatienceMs));
  QByteArray trayOut;
  auto trayLine = [&](const QByteArray& prefix) {
    QByteArray line;
    spinUntil([&] {
      trayOut += tray.readAllStandardOutput();
      for (const QByteArray& l : trayOut.split('\n'))
        if (l.startsWith(prefix)) return !(line = l).isEmpty();
      return false;
    });
    return line;
  };
  ASSERT_FALSE(trayLine("watcher ready").isEmpty());

  // Signed in to the local stand-in, with the update card on show.
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  world.env.insert("KX_UPDATE_PREVIEW_CARD", "1");
  QProcess app;
  startApp(app, {}, world.env);
  ASSERT_TRUE(app.waitForStarted(kPatienceMs));
  auto stop = qScopeGuard([&] {
    app.terminate();
    if (!app.waitForFinished(120000)) {
      app.kill();
      app.waitForFinished();
    }
    tray.kill();
    tray.waitForFinished();
    if (launcher) {
      launcher->terminate();
      launcher->waitForFinished(5000);
    }
  });
  const QList<QByteArray> item = trayLine("item ").split(' ');
  ASSERT_GE(item.size(), 3) << "no tray icon registered\n" << app.readAllStandardError().toStdString();
  const TrayItem icon(QString::fromUtf8(item[2].startsWith('/') ? item[1] : item[2]));

  std::optional<Node> root;
  ASSERT_TRUE(spinUntil([&] { return bool(root = atspi.application(app.processId())); }))
      << "the application never reached the accessibility bus";
  // The top-level window that holds an element of this role and name.
  auto windowWith = [&](const QStringList& roles, const QString& name) {
    std::optional<Node> found;
    spinUntil([&] {
      for (const Node& w : atspi.children(*root))
        if (atspi.find(w, roles, name)) return bool(found = w);
      return false;
    });
    return found;
  };
  auto check = [&](const char* what, const std::optional<Node>& window) {
    ASSERT_TRUE(window) << what << " is not on the accessibility bus";
    const QStringList bad = unusable(atspi, *window);
    EXPECT_TRUE(bad.isEmpty()) << what << ":\n  " << bad.join("\n  ").toStdString();
  };

  check("the update card", windowWith(kButtonRoles, "Update Now"));

  ASSERT_TRUE(icon.activate()) << "the icon took no Activate";
  const auto panel = windowWith(kButtonRoles, "Quit");
  check("the panel", panel);
  ASSERT_TRUE(panel);
  const auto gear = atspi.find(*panel, kButtonRoles, "Settings");
  ASSERT_TRUE(gear && atspi.act(*gear, "Press"));

  for (const char* page : {"Settings", "Today", "Packages", "Alerts"}) {
    SCOPED_TRACE(page);
    const auto main = windowWith(kButtonRoles, "Today");
    ASSERT_TRUE(main);
    const auto row = atspi.find(*main, kButtonRoles, page);
    ASSERT_TRUE(row);
    if (!atspi.hasState(*row, kChecked)) {
      ASSERT_TRUE(atspi.act(*row, "Press"));
    }
    ASSERT_TRUE(spinUntil([&] { return atspi.hasState(*row, kChecked); }));
    check((std::string("the main window at ") + page).c_str(), main);
  }

  ASSERT_TRUE(icon.click(QString::fromUtf8("Send Feedback\u2026"))) << icon.labels().join(" | ").toStdString();
  check("the feedback composer", windowWith(kButtonRoles, "Send"));
  EXPECT_EQ(app.state(), QProcess::Running) << app.readAllStandardError().toStdString();
}

}  // namespace
