#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <optional>

#include "StandIn.h"
#include "foundation/Processes.h"
#include "support/Spin.h"

// The application as a screen reader meets it: over the accessibility bus of the session
// (at-spi2-core's bus launcher and registry), through the AT-SPI interfaces alone.
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

struct Node {
  QString service, path;
};

class AtSpi {
 public:
  explicit AtSpi(QDBusConnection bus) : bus_(std::move(bus)) {}

  QDBusMessage call(const Node& n, const char* interface, const char* method, const QVariantList& args = {}) const {
    QDBusMessage m = QDBusMessage::createMethodCall(n.service, n.path, interface, method);
    m.setArguments(args);
    return bus_.call(m, QDBus::Block, 5000);
  }

  std::vector<Node> children(const Node& n) const {
    std::vector<Node> out;
    const QDBusMessage r = call(n, kAccessible, "GetChildren");
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString service;
      QDBusObjectPath path;
      arg.beginStructure();
      arg >> service >> path;
      arg.endStructure();
      out.push_back({service, path.path()});
    }
    arg.endArray();
    return out;
  }

  QString name(const Node& n) const {
    const QDBusMessage r = call(n, "org.freedesktop.DBus.Properties", "Get", {QString(kAccessible), QString("Name")});
    return r.arguments().isEmpty() ? QString() : r.arguments().at(0).value<QDBusVariant>().variant().toString();
  }

  QString roleName(const Node& n) const {
    const QDBusMessage r = call(n, kAccessible, "GetRoleName");
    return r.arguments().isEmpty() ? QString() : r.arguments().at(0).toString();
  }

  // The AT-SPI state set: two words of bits.
  bool hasState(const Node& n, int bit) const {
    const QDBusMessage r = call(n, kAccessible, "GetState");
    if (r.arguments().isEmpty()) return false;
    QList<uint> words;
    r.arguments().at(0).value<QDBusArgument>() >> words;
    return words.size() == 2 && (words[bit / 32] >> (bit % 32)) & 1u;
  }

  QStringList actions(const Node& n) const {
    QStringList out;
    const QDBusMessage r = call(n, "org.a11y.atspi.Action", "GetActions");
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString actionName, description, keys;
      arg.beginStructure();
      arg >> actionName >> description >> keys;
      arg.endStructure();
      out << actionName;
    }
    arg.endArray();
    return out;
  }

  bool doAction(const Node& n, int index) const {
    const QDBusMessage r = call(n, "org.a11y.atspi.Action", "DoAction", {index});
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() && r.arguments().at(0).toBool();
  }

  // The application the registry lists for this process id.
  std::optional<Node> application(qint64 pid) const {
    for (const Node& app : children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
      const QDBusReply<uint> owner = bus_.interface()->servicePid(app.service);
      if (owner.isValid() && owner.value() == pid) return app;
    }
    return std::nullopt;
  }

  // The first element under root with this role and name, breadth first.
  std::optional<Node> find(const Node& root, const QStringList& roles, const QString& wanted) const {
    std::vector<Node> queue{root};
    for (size_t i = 0; i < queue.size() && i < 3000; ++i) {
      const Node& n = queue[i];
      if (name(n) == wanted && roles.contains(roleName(n))) return n;
      for (const Node& c : children(n)) queue.push_back(c);
    }
    return std::nullopt;
  }

 private:
  QDBusConnection bus_;
};

// AT-SPI's state bits (AtspiStateType).
constexpr int kChecked = 4, kSelected = 23;
const QStringList kButtonRoles{"push button", "toggle button"};

// The accessibility bus's address: asked of the session bus, which starts the bus launcher on
// demand; where the session does not know the launcher, this run starts it itself.
QString a11yBusAddress(std::unique_ptr<QProcess>& launcher) {
  auto ask = [] {
    QDBusMessage m = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    const QDBusMessage r = QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() ? r.arguments().at(0).toString()
                                                                              : QString();
  };
  QString address = ask();
  if (!address.isEmpty() || !QFileInfo(kLauncher).isExecutable()) return address;
  launcher = std::make_unique<QProcess>();
  launcher->start(kLauncher, {});
  spinUntil([&] { return !(address = ask()).isEmpty(); }, 10000);
  return address;
}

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
  const QString address = a11yBusAddress(launcher);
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
    if (!app.waitForFinished(10000)) {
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
  ASSERT_TRUE(spinUntil([&] { return (root = atspi.application(app.processId())) && button("Refresh"); }, 30000))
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
    EXPECT_TRUE(spinUntil([&] { return atspi.hasState(*row, kChecked); }, 5000)) << "the section did not change";
    EXPECT_TRUE(atspi.hasState(*row, kSelected));
    EXPECT_FALSE(atspi.hasState(*was, kChecked));
    EXPECT_TRUE(spinUntil([&] { return bool(button(step.pageControl)); }, 5000)) << step.pageControl;
  }
  // The pages pressed away (and their controls) went while the bridge listened.
  EXPECT_EQ(app.state(), QProcess::Running) << app.readAllStandardError().toStdString();
}

}  // namespace
