#include <gtest/gtest.h>

#include <QScopeGuard>

#include "StandIn.h"
#include "foundation/Processes.h"
#include "support/AtSpi.h"

// The application as a screen reader meets it.
namespace {

using atspi::AtSpi;
using atspi::kButtonRoles;
using atspi::kChecked;
using atspi::kSelected;
using atspi::kLauncher;
using atspi::Node;

// Points a launched copy's profile at the stand-in and hands it the stand-in's token.
void signedInTo(AppWorld& world, const standin::StandIn& service) {
  const QByteArray h = QCryptographicHash::hash(world.profile().toUtf8(), QCryptographicHash::Sha256);
  QDir().mkpath(world.profile() + "/Preferences");
  QFile f(world.profile() + "/Preferences/com.quorvane.tidewick.profile." + h.left(8).toHex() + ".json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"apiBase": {"string": ")" + QByteArray::fromStdString(service.apiBase()) + R"("}})");
  world.env.insert("TIDEWICK_DEMO_TOKEN", QString::fromStdString(service.token()));
}

TEST(AtSpi, SidebarRowsFoundByNameArePressedOverTheBus) {
  if (qEnvironmentVariableIsEmpty("DISPLAY"))
    GTEST_SKIP() << "SKIPPED LOUDLY: no display; Qt speaks AT-SPI on X11 only. Run under scripts/with-desktop.";
  if (!QDBusConnection::sessionBus().isConnected())
    GTEST_SKIP() << "SKIPPED LOUDLY: no session bus. Run under scripts/with-desktop.";
  if (!QFileInfo(kLauncher).isExecutable())
    GTEST_SKIP() << "SKIPPED LOUDLY: " << kLauncher << " is missing; scripts/setup installs at-spi2-core.";

  std::unique_ptr<QProcess> launcher;
  const QString address = atspi::busAddress(launcher);
  ASSERT_FALSE(address.isEmpty()) << "the accessibility bus did not start";
  QDBusConnection bus = QDBusConnection::connectToBus(address, "atspi-test");
  ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
  AtSpi atspi(bus);

  // A copy signed in to the local stand-in, on a throwaway profile; no tray on this bus, so
  // its window is its presence and opens at Today.
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  world.env.insert("QT_QPA_PLATFORM", "xcb");
  world.env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  QProcess app;
  startApp(app, {}, world.env);
  ASSERT_TRUE(app.waitForStarted());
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

}  // namespace
