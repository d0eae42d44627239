#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>

#include "FeedbackStandIn.h"
#include "MailStandIn.h"
#include "StandIn.h"
#include "core/API.h"
#include "foundation/Processes.h"
#include "journey/TrayItem.h"
#include "platform/Profile.h"
#include "support/AtSpi.h"
#include "support/Need.h"
#include "support/RecordingBrowser.h"

// The application as a screen reader meets it.
namespace {

using atspi::AtSpi;
using atspi::kButtonRoles;
using atspi::kChecked;
using atspi::kFocused;
using atspi::kLauncher;
using atspi::kSelected;
using atspi::kShowing;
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

// A program's standard output, once it has ended.
QString outputOf(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(kPatienceMs) || p.exitCode() != 0) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Debian's own interpreter: python3-pyatspi lives there, not in one found first on the path.
constexpr const char* kPython = "/usr/bin/python3";

// One field of a listener's line.
QString column(const QString& line, int i) { return line.section('\t', i, i); }

// The control a listener's line says took the focus; empty for any other line.
QString focusedOn(const QString& line) {
  return line.startsWith("object:state-changed:focused\t1") ? column(line, 5) : QString();
}

// Every event the accessibility bus carries, heard by a pyatspi listener as a screen reader hears
// them: one line each, tab-separated (type, details, data, then the source's role, name,
// description and text).
class Listener {
 public:
  bool start() {
    p_.start(kPython, {ATSPI_LISTENER});
    return p_.waitForStarted() && waitFor([](const QString& l) { return l == "ready"; });
  }
  ~Listener() {
    p_.kill();
    p_.waitForFinished();
  }
  const QStringList& lines() {
    for (buffer_ += p_.readAllStandardOutput(); buffer_.contains('\n');) {
      const qsizetype end = buffer_.indexOf('\n');
      lines_ << QString::fromUtf8(buffer_.left(end));
      buffer_.remove(0, end + 1);
    }
    return lines_;
  }
  // Waits for a line `wanted` accepts, from line `from` on.
  bool waitFor(const std::function<bool(const QString&)>& wanted, qsizetype from = 0) {
    return spinUntil([&] {
      const QStringList& all = lines();
      return std::any_of(all.begin() + std::min(from, all.size()), all.end(), wanted);
    });
  }
  QString errors() { return QString::fromUtf8(p_.readAllStandardError()); }
  // The last control a focus event named from line `from` on; empty while none has.
  QString lastFocusSince(qsizetype from) {
    QString landed;
    const QStringList& all = lines();
    for (qsizetype i = from; i < all.size(); ++i)
      if (const QString on = focusedOn(all[i]); !on.isEmpty()) landed = on;
    return landed;
  }

 private:
  QProcess p_;
  QByteArray buffer_;
  QStringList lines_;
};

// Owns the X clipboard with `text` until it goes, as the application a token is copied from.
class Clipboard {
 public:
  bool hold(const QString& text) {
    p_.start("xclip", {"-quiet", "-selection", "clipboard"});
    if (!p_.waitForStarted()) return false;
    p_.write(text.toUtf8());
    p_.closeWriteChannel();
    return spinUntil([&] { return outputOf("xclip", {"-o", "-selection", "clipboard"}) == text; });
  }
  ~Clipboard() {
    p_.kill();
    p_.waitForFinished();
  }

 private:
  QProcess p_;
};

// Hands a launched copy's profile the feedback stand-in's origin and key, so what it sends goes there.
void feedbackTo(AppWorld& world, const fbstandin::FeedbackStandIn& feedback) {
  QFile info(world.profile() + "/feedback.info");
  ASSERT_TRUE(info.open(QIODevice::WriteOnly));
  info.write(QByteArray::fromStdString("origin=" + feedback.origin() + "\nkey=" + feedback.key() + "\n"));
  world.env.insert("TIDEWICK_DEMO_FEEDBACK_ORIGIN", QString::fromStdString(feedback.origin()));
}

// A launched copy as a screen reader meets it: a connection of the test's own to the accessibility
// bus, a tray host where the copy should have an icon to open from, and the copy. All of it ends
// with the scene, the copy first.
class Scene {
 public:
  // Starts the bus where the session does not. A named connection outlives its test,
  // so each test names its own and the scene lets it go.
  void openBus(const QString& name) {
    const QString address = atspi::busAddress(launcher_);
    ASSERT_FALSE(address.isEmpty()) << "the accessibility bus did not start";
    busName_ = name;
    QDBusConnection bus = QDBusConnection::connectToBus(address, name);
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    atspi_.emplace(bus);
  }

  // A tray on the session bus, watching for items before the copy starts.
  void startTray() {
    const QString host = qEnvironmentVariable("TIDEWICK_TRAYWATCHER");
    ASSERT_TRUE(QFileInfo(host).isExecutable()) << "TIDEWICK_TRAYWATCHER names no tray host; ctest sets it";
    tray_.start(host, {});
    ASSERT_TRUE(tray_.waitForStarted(kPatienceMs));
    ASSERT_FALSE(trayLine("watcher ready").isEmpty());
  }

  enum class Tray { none, host };
  // The bus under `name`, a tray host where asked for, and the copy launched on `env`.
  void start(const QString& name, const QProcessEnvironment& env, Tray tray = Tray::none) {
    ASSERT_NO_FATAL_FAILURE(openBus(name));
    if (tray == Tray::host) {
      ASSERT_NO_FATAL_FAILURE(startTray());
    }
    ASSERT_NO_FATAL_FAILURE(launch(env));
  }

  // With a tray, returns once the copy's icon is on it.
  void launch(const QProcessEnvironment& env) {
    startApp(app, {}, env);
    ASSERT_TRUE(app.waitForStarted(kPatienceMs));
    if (tray_.state() == QProcess::NotRunning) return;
    const QList<QByteArray> item = trayLine("item ").split(' ');
    ASSERT_GE(item.size(), 3) << "no tray icon registered\n" << app.readAllStandardError().toStdString();
    icon_.emplace(QString::fromUtf8(item[2].startsWith('/') ? item[1] : item[2]));
  }

  // Gives the keyboard to the copy's window titled so (any of its windows where no title is named),
  // as a click on it would, once it shows; its id, empty when none showed.
  QString focusWindow(const QString& title = {}) {
    // --all: xdotool's search matches any one of its conditions unless told otherwise, and the
    // copy's other windows would answer for the one titled so.
    QStringList args{"search", "--all", "--onlyvisible", "--pid", QString::number(app.processId())};
    if (!title.isEmpty())
      args << "--name"
           << "^" + title + "$";
    QString id;
    spinUntil([&] { return !(id = outputOf("xdotool", args).split('\n').value(0).trimmed()).isEmpty(); });
    if (!id.isEmpty()) outputOf("xdotool", {"windowfocus", "--sync", id});
    return id;
  }

  // For a test whose own helpers must outlast the copy; the scene's end does it otherwise.
  void endApp() {
    if (app.state() == QProcess::NotRunning) return;
    app.terminate();
    if (!app.waitForFinished(120000)) {
      app.kill();
      app.waitForFinished();
    }
  }

  ~Scene() {
    endApp();
    if (tray_.state() != QProcess::NotRunning) {
      tray_.kill();
      tray_.waitForFinished();
    }
    if (launcher_) {
      launcher_->terminate();
      launcher_->waitForFinished(5000);
    }
    atspi_.reset();
    if (!busName_.isEmpty()) QDBusConnection::disconnectFromBus(busName_);
  }

  AtSpi& atspi() { return *atspi_; }
  const TrayItem& icon() const { return *icon_; }
  QProcess app;

 private:
  // The first line the tray host has written that starts with `prefix`; empty if none comes.
  QByteArray trayLine(const QByteArray& prefix) {
    QByteArray line;
    spinUntil([&] {
      trayOut_ += tray_.readAllStandardOutput();
      for (const QByteArray& l : trayOut_.split('\n'))
        if (l.startsWith(prefix)) return !(line = l).isEmpty();
      return false;
    });
    return line;
  }

  std::unique_ptr<QProcess> launcher_;
  QString busName_;
  std::optional<AtSpi> atspi_;
  QProcess tray_;
  QByteArray trayOut_;
  std::optional<TrayItem> icon_;
};

TEST(AtSpi, SidebarRowsFoundByNameArePressedOverTheBus) {
  NEED(missing());

  // A copy signed in to the local stand-in, on a throwaway profile; no tray on this bus, so
  // its window is its presence and opens at Today.
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-test", world.env));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;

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
  for (const Step& step :
       {Step{"Packages", "Today", "Add"}, Step{"Alerts", "Packages", "Create"}, Step{"Today", "Alerts", "Refresh"}}) {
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

// The package detail's actions say which package they act on, as a row's pills on Alerts do, and
// the list says which package the detail shows: the chosen one, or the first while none is.
TEST(AtSpi, ThePackageDetailsActionsNameTheirPackageAndTheListTheOneShown) {
  NEED(missing());

  standin::StandIn service;
  ASSERT_TRUE(service.start());
  // One package of each kind of action set: all three, without "Mark received", without
  // "Archive" or a usable tracking page.
  const QJsonArray packages{
      QJsonObject{{"id", "k"},
                  {"title", "Kettle"},
                  {"status", "in_transit"},
                  {"tracking_url", "https://carrier.example/track/k"}},
      QJsonObject{
          {"id", "l"}, {"title", "Lamp"}, {"status", "received"}, {"tracking_url", "https://carrier.example/track/l"}},
      QJsonObject{{"id", "d"}, {"title", "Desk"}, {"status", "archived"}},
  };
  service.script(
      "GET", "/api/v1/packages",
      {200, QJsonDocument(QJsonObject{{"packages", packages}}).toJson(QJsonDocument::Compact).toStdString()});
  AppWorld world;
  signedInTo(world, service);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-packageactions", world.env));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;

  std::optional<Node> root, row;
  ASSERT_TRUE(spinUntil([&] {
    return (root = atspi.application(app.processId())) && (row = atspi.find(*root, kButtonRoles, "Packages"));
  })) << app.readAllStandardError().toStdString();
  ASSERT_TRUE(atspi.act(*row, "Press"));
  ASSERT_TRUE(spinUntil([&] { return atspi.hasState(*row, kChecked); }));

  // The list's rows, each named by its title first, and the detail's action buttons' names.
  auto packageRow = [&](const QString& title) {
    return atspi.find(*root, [&](const Node& n) {
      return atspi.roleName(n) == "radio button" && atspi.name(n).startsWith(title + ", ");
    });
  };
  const QStringList verbs{"Track on carrier site", "Mark received", "Archive"};
  auto actionNames = [&] {
    QStringList out;
    std::vector<Node> queue{*root};
    for (size_t i = 0; i < queue.size() && i < 5000; ++i) {
      for (const Node& c : atspi.children(queue[i])) queue.push_back(c);
      const QString name = atspi.name(queue[i]);
      if (kButtonRoles.contains(atspi.roleName(queue[i])) &&
          std::any_of(verbs.begin(), verbs.end(), [&](const QString& v) { return name.startsWith(v); }))
        out << name;
    }
    return out;
  };

  struct Step {
    const char* what;
    QString choose;  // the row pressed first; empty: none
    QString shown;
    QStringList actions;
  };
  const std::vector<Step> steps{
      {"no package chosen",
       "",
       "Kettle",
       {"Track on carrier site: Kettle", "Mark received: Kettle", "Archive: Kettle"}},
      {"a received package chosen", "Lamp", "Lamp", {"Track on carrier site: Lamp", "Archive: Lamp"}},
      {"an archived package chosen", "Desk", "Desk", {"Mark received: Desk"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.choose.isEmpty()) {
      const auto chosen = packageRow(step.choose);
      ASSERT_TRUE(chosen && atspi.act(*chosen, "Press"));
    }
    QStringList names;
    EXPECT_TRUE(spinUntil([&] { return (names = actionNames()) == step.actions; }))
        << "the detail's actions: " << names.join(" | ").toStdString();
    for (const QString title : {"Kettle", "Lamp", "Desk"}) {
      const auto r = packageRow(title);
      ASSERT_TRUE(r) << "no row of " << title.toStdString();
      const bool shown = title == step.shown;
      EXPECT_EQ(atspi.hasState(*r, kSelected), shown) << title.toStdString();
      EXPECT_EQ(atspi.hasState(*r, kChecked), shown) << title.toStdString();
    }
  }
}

// A package row's context menu, opened from the keyboard by either of the desktop's keys for it,
// opens with its first item current, so a reader hears where it is at once, not after an arrow.
TEST(AtSpi, APackageRowsMenuOpensFromTheKeyboardOnItsFirstItem) {
  NEED(missing());
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-rowmenu", world.env));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  std::optional<Node> root, section;
  ASSERT_TRUE(spinUntil([&] {
    return (root = atspi.application(app.processId())) && (section = atspi.find(*root, kButtonRoles, "Packages"));
  })) << app.readAllStandardError().toStdString();
  ASSERT_TRUE(atspi.act(*section, "Press"));
  std::optional<Node> row;
  ASSERT_TRUE(spinUntil([&] {
    return bool(row = atspi.find(*root, [&](const Node& n) {
      return atspi.roleName(n) == "radio button" && atspi.name(n).startsWith("Sample: ");
    }));
  }));
  const QString rowName = atspi.name(*row);
  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
  ASSERT_FALSE(scene.focusWindow("Tidewick").isEmpty());
  const QStringList verbs{"Track on carrier site", "Mark received", "Archive"};
  struct Case {
    const char* what;
    const char* key;
  };
  for (const Case& c : {Case{"the Menu key", "Menu"}, Case{"Shift+F10", "shift+F10"}}) {
    SCOPED_TRACE(c.what);
    // The row keeps the focus while its menu is up and after: it is asked for, and then it is there.
    ASSERT_TRUE(atspi.grabFocus(*row));
    ASSERT_TRUE(spinUntil([&] { return atspi.hasState(*row, kFocused); })) << rowName.toStdString();
    const qsizetype before = listener.lines().size();
    outputOf("xdotool", {"key", c.key});
    QString item;
    EXPECT_TRUE(listener.waitFor(
        [&](const QString& l) {
          if (focusedOn(l).isEmpty() || column(l, 4) != "menu item") return false;
          item = focusedOn(l);
          return true;
        },
        before))
        << "no menu item was current:\n"
        << listener.lines().mid(before).join('\n').toStdString();
    EXPECT_TRUE(verbs.contains(item)) << "the menu opened on " << item.toStdString();
    outputOf("xdotool", {"key", "Escape"});
  }
}

// The roles of elements a user acts on; anything that offers a press or toggle counts too.
const QStringList kControlRoles{"push button",   "toggle button", "check box",   "radio button",    "text",
                                "password text", "combo box",     "menu item",   "check menu item", "radio menu item",
                                "link",          "page tab",      "spin button", "slider",          "entry"};

// Every control under a window, each with a role, a name (its parts joined as they are read) and
// an action, one that is chosen with a role that reads it so, and no frame but the window's own;
// the failures, one a line.
QStringList unusable(const AtSpi& atspi, const Node& window) {
  QStringList out;
  std::vector<Node> queue{window};
  for (size_t i = 0; i < queue.size() && i < 5000; ++i) {
    const Node n = queue[i];
    for (const Node& c : atspi.children(n)) queue.push_back(c);
    const QString role = atspi.roleName(n);
    // A screen reader takes a frame for a window and drops the focus of what an inactive one holds.
    if (role == "frame" && i > 0) out << "\"" + atspi.name(n) + "\" (frame): a window inside the window";
    const QStringList actions = atspi.actions(n);
    const bool acts = actions.contains("Press") || actions.contains("Toggle");
    if (!kControlRoles.contains(role) && !acts) continue;
    const QString name = atspi.name(n);
    const QString what = "\"" + name + "\" (" + role + ")";
    if (!kControlRoles.contains(role)) out << what + ": acts, but is no control";
    if (name.trimmed().isEmpty()) out << what + ": no name";
    if (name.contains(QChar(0x00B7))) out << what + ": a middle dot read aloud between its parts";
    // A reader reads a push button's name and role alone: the section or filter on show goes unsaid.
    if (role == "push button" && (atspi.hasState(n, kChecked) || atspi.hasState(n, kSelected)))
      out << what + ": chosen, and never read so";
    // A disabled control (Send before anything is written) rightly offers nothing now.
    constexpr int kEnabled = 8;
    if (actions.isEmpty() && atspi.hasState(n, kEnabled)) out << what + ": no action";
  }
  return out;
}

TEST(AtSpi, EveryControlOfEveryWindowHasARoleANameAndAnAction) {
  NEED(missing());

  // Signed in to the local stand-in, with the update card on show; a tray on the session bus, so
  // the panel has an icon to open from.
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  world.env.insert("KX_UPDATE_PREVIEW_CARD", "1");
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-walk", world.env, Scene::Tray::host));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  const TrayItem& icon = scene.icon();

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

TEST(AtSpi, APastedAndTypedTokenReachesNoListener) {
  NEED(missing());
  for (const char* tool : {"xclip", "xdotool"})
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  // Its pairs of letters and digits are found in no word the application shows, so any pair of
  // them on the bus came from the token.
  const QString token = QStringLiteral("tw_Q7xZ3kV9pW2rF8yH4jD6");
  standin::StandIn service(token.toStdString());
  ASSERT_TRUE(service.start());
  AppWorld world;
  ASSERT_TRUE(world.pointAt(QString::fromStdString(service.apiBase())));
  world.env.insert("QT_QPA_PLATFORM", "xcb");
  world.env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-secret", world.env));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;

  // Signed out: the other ways opened, then the token field, each pressed over the bus.
  std::optional<Node> root, field;
  auto button = [&](const QString& name) { return root ? atspi.find(*root, kButtonRoles, name) : std::nullopt; };
  ASSERT_TRUE(spinUntil([&] { return (root = atspi.application(app.processId())) && button("Other ways to sign in"); }))
      << app.readAllStandardError().toStdString();
  ASSERT_TRUE(atspi.act(*button("Other ways to sign in"), "Press"));
  std::optional<Node> paste;
  ASSERT_TRUE(spinUntil([&] { return bool(paste = button("Paste a token instead")); }));
  ASSERT_TRUE(atspi.act(*paste, "Press"));
  ASSERT_TRUE(spinUntil([&] {
    return bool(field = atspi.find(*root, {"text", "password text"}, "Token"));
  })) << "no password field named Token";

  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
  Clipboard clipboard;
  ASSERT_TRUE(clipboard.hold(token)) << "xclip holds no clipboard";

  // The window takes the keyboard and the field the focus; the focus event heard proves the
  // application sends this listener its events.
  ASSERT_FALSE(scene.focusWindow().isEmpty());
  ASSERT_TRUE(atspi.grabFocus(*field));
  ASSERT_TRUE(listener.waitFor([](const QString& l) {
    return l.startsWith("object:state-changed:focused\t1") && column(l, 5) == "Token";
  })) << listener.lines().join('\n').toStdString();

  // Pasted, cleared, typed, sent: every way the field's text changes.
  auto holds = [&](int count) { return spinUntil([&] { return atspi.characterCount(*field) == count; }); };
  outputOf("xdotool", {"key", "ctrl+v"});
  ASSERT_TRUE(holds(int(token.size()))) << "the paste did not arrive";
  outputOf("xdotool", {"key", "ctrl+a", "BackSpace"});
  ASSERT_TRUE(holds(0));
  outputOf("xdotool", {"type", token});
  ASSERT_TRUE(holds(int(token.size()))) << "the typing did not arrive";
  outputOf("xdotool", {"key", "BackSpace", "BackSpace"});
  ASSERT_TRUE(holds(int(token.size()) - 2));
  outputOf("xdotool", {"type", token.right(2)});
  ASSERT_TRUE(holds(int(token.size())));
  outputOf("xdotool", {"key", "Return"});
  ASSERT_TRUE(spinUntil([&] { return bool(button("Refresh")); })) << "the token did not sign in";
  // The application's events reach the listener in the order sent: once it hears this focus
  // move, it has heard everything before it.
  const auto today = button("Today");
  ASSERT_TRUE(today && atspi.grabFocus(*today));
  ASSERT_TRUE(listener.waitFor(
      [](const QString& l) { return l.startsWith("object:state-changed:focused\t1") && column(l, 5) == "Today"; }));

  // Each pair of the token's characters, past the prefix its placeholder shows everyone.
  QStringList pairs;
  for (qsizetype i = 2; i + 2 <= token.size(); ++i) pairs << token.mid(i, 2);
  auto leaks = [&](const QString& text) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const QString& p) { return text.contains(p); });
  };
  QString inserted;
  QStringList leaking;
  for (const QString& l : listener.lines()) {
    if (leaks(l)) leaking << l;
    if (l.startsWith("object:text-changed:insert") && column(l, 5) == "Token") inserted += column(l, 3);
  }
  EXPECT_FALSE(inserted.isEmpty()) << "no text-changed event of the field was heard";
  EXPECT_TRUE(leaking.isEmpty()) << "the token went out in:\n" << leaking.join('\n').toStdString();
  EXPECT_FALSE(leaks(inserted)) << "the field's inserts, one after another, spell the token: "
                                << inserted.toStdString();
}

// Every result the application shows as text, with the action that brings it: each is read out
// once (a notification shown, which a reader speaks whatever has the focus), or the focus lands
// on its text, which a reader reads as it lands.
TEST(AtSpi, EachResultIsReadOutOnceOrTakesTheFocus) {
  NEED(missing());
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  // Signed in to the local stand-in, its feedback going to the feedback stand-in.
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  fbstandin::FeedbackStandIn feedback;
  ASSERT_TRUE(feedback.start());
  AppWorld world;
  signedInTo(world, service);
  ASSERT_NO_FATAL_FAILURE(feedbackTo(world, feedback));
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-results", world.env, Scene::Tray::host));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  const TrayItem& icon = scene.icon();

  std::optional<Node> root;
  auto button = [&](const QString& name) { return root ? atspi.find(*root, kButtonRoles, name) : std::nullopt; };
  auto element = [&](const QStringList& roles, const QString& name) {
    std::optional<Node> n;
    spinUntil([&] { return root && (n = atspi.find(*root, roles, name)); });
    return n;
  };
  ASSERT_TRUE(spinUntil([&] { return (root = atspi.application(app.processId())) && button("Refresh"); }))
      << app.readAllStandardError().toStdString();
  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
  auto readOut = [&](const QString& start) {
    return listener.waitFor([&](const QString& l) {
      return l.startsWith("object:state-changed:showing\t1") && column(l, 4) == "notification" &&
             column(l, 5).contains(start);
    });
  };
  auto show = [&](const QString& section) {
    const auto row = button(section);
    ASSERT_TRUE(row && atspi.act(*row, "Press")) << section.toStdString();
    ASSERT_TRUE(spinUntil([&] { return atspi.hasState(*row, kChecked); })) << section.toStdString();
  };
  // A package detail's action, named for its package.
  auto action = [&](const QString& verb) {
    std::optional<Node> n;
    spinUntil([&] {
      return root && (n = atspi.find(*root, [&](const Node& c) {
               return kButtonRoles.contains(atspi.roleName(c)) && atspi.name(c).startsWith(verb);
             }));
    });
    return n;
  };
  const QStringList fieldRoles{"text", "entry"};
  // The composer's Send is pressed once it can be: it stays off until the message has text.
  auto pressSend = [&] {
    std::optional<Node> send;
    ASSERT_TRUE(spinUntil([&] {
      constexpr int kEnabled = 8;
      return (send = button("Send")) && atspi.hasState(*send, kEnabled);
    }));
    ASSERT_TRUE(atspi.act(*send, "Press"));
  };
  auto grabbed = [&](const QString& name) {
    return listener.waitFor([&](const QString& l) { return focusedOn(l) == name; });
  };
  // The keys typed where the focus is, once the window has the keyboard.
  auto keys = [&](const QString& k) { outputOf("xdotool", {"key", k}); };

  // The table: what brings each result, and the result as the application words it. A row whose
  // focus is named lands the focus on its text instead of saying it.
  struct Row {
    const char* what;
    std::function<void()> act;
    QString text;
    bool focusLands = false;
  };
  const std::vector<Row> rows{
      {"a package added",
       [&] {
         ASSERT_NO_FATAL_FAILURE(show("Packages"));
         const auto field = element(fieldRoles, "Tracking number or email");
         ASSERT_TRUE(field && atspi.setText(*field, "1Z999AA10123456784"));
         ASSERT_TRUE(atspi.act(*element(kButtonRoles, "Add"), "Press"));
       },
       "Added: "},
      {"a package the service refuses",
       [&] {
         service.script("POST", "/api/v1/packages", {400, R"({"error":"That does not look like a package."})"});
         const auto field = element(fieldRoles, "Tracking number or email");
         ASSERT_TRUE(field && atspi.setText(*field, "hello"));
         ASSERT_TRUE(atspi.act(*element(kButtonRoles, "Add"), "Press"));
       },
       "That does not look like a package."},
      {"a package marked received", [&] { ASSERT_TRUE(atspi.act(*action("Mark received: "), "Press")); },
       "Marked received: "},
      {"a package archived", [&] { ASSERT_TRUE(atspi.act(*action("Archive: "), "Press")); }, "Archived: "},
      {"an alert made",
       [&] {
         ASSERT_NO_FATAL_FAILURE(show("Alerts"));
         const auto field = element(fieldRoles, "New alert");
         ASSERT_TRUE(field && atspi.setText(*field, "Tell me when the kettle is under 40"));
         ASSERT_TRUE(atspi.act(*element(kButtonRoles, "Create"), "Press"));
       },
       "Watching: "},
      // The card clips a long title to fit; a reader hears it whole.
      {"an alert checked",
       [&] {
         const auto check = element(kButtonRoles, "Check now: Sample: MacBook Pro 14-inch refurbished");
         ASSERT_TRUE(check && atspi.act(*check, "Press"));
       },
       "Sample: MacBook Pro 14-inch refurbished. Checked just now: "},
      {"feedback that could not be sent",
       [&] {
         feedback.script("POST", "/report", {500, "{}"});
         ASSERT_TRUE(icon.click(QString::fromUtf8("Send Feedback\u2026"))) << icon.labels().join(" | ").toStdString();
         const auto message = element(fieldRoles, "Message");
         ASSERT_TRUE(message && atspi.setText(*message, "The kettle alert is lovely."));
         pressSend();
       },
       "Couldn't send. Check your connection and try again."},
      {"feedback sent", [&] { pressSend(); }, "Thank you!"},
      {"the reference code copied",
       [&] {
         std::optional<Node> copy;
         ASSERT_TRUE(spinUntil([&] {
           return root && (copy = atspi.find(*root, [&](const Node& n) {
                    return kButtonRoles.contains(atspi.roleName(n)) && atspi.name(n).startsWith("Copy reference code ");
                  }));
         }));
         ASSERT_TRUE(atspi.act(*copy, "Press"));
       },
       "Copied"},
      // Nothing shows on screen for it: the reader alone hears it.
      {"signed out",
       [&] {
         ASSERT_NO_FATAL_FAILURE(show("Settings"));
         const auto out = element(kButtonRoles, "Sign out");
         ASSERT_TRUE(out && atspi.act(*out, "Press"));
       },
       "Signed out"},
      {"a token the service does not know",
       [&] {
         const auto other = element(kButtonRoles, "Other ways to sign in");
         ASSERT_TRUE(other && atspi.act(*other, "Press"));
         const auto paste = element(kButtonRoles, "Paste a token instead");
         ASSERT_TRUE(paste && atspi.act(*paste, "Press"));
         const auto field = element({"text", "password text"}, "Token");
         ASSERT_TRUE(field && atspi.setText(*field, "tw_notthetoken"));
         ASSERT_TRUE(atspi.act(*element(kButtonRoles, "Connect"), "Press"));
       },
       "did not recognize that token"},
      {"a sign-in code to compare",
       [&] {
         const auto start = element(kButtonRoles, "Sign in with a code");
         ASSERT_TRUE(start);
         ASSERT_FALSE(scene.focusWindow("Tidewick").isEmpty());
         ASSERT_TRUE(atspi.grabFocus(*start));
         ASSERT_TRUE(grabbed("Sign in with a code"));
         keys("space");
       },
       "Sign-in code ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const qsizetype before = listener.lines().size();
    ASSERT_NO_FATAL_FAILURE(row.act());
    if (row.focusLands) {
      QString landed;
      EXPECT_TRUE(spinUntil([&] { return (landed = listener.lastFocusSince(before)).startsWith(row.text); }))
          << "the focus went to \"" << landed.toStdString() << "\"";
    } else {
      EXPECT_TRUE(readOut(row.text)) << listener.lines().filter("notification").join('\n').toStdString();
    }
  }
  {
    // Last: the choice it makes takes the tray icon away.
    SCOPED_TRACE("the tray's choice changed with an arrow key");
    ASSERT_NO_FATAL_FAILURE(show("Settings"));
    const auto picker = element({"panel", "grouping"}, "Show in");
    ASSERT_TRUE(picker);
    ASSERT_FALSE(scene.focusWindow("Tidewick").isEmpty());
    // The picker is entered on its chosen choice, as a group of radio buttons is, never on the group.
    qsizetype from = listener.lines().size();
    ASSERT_TRUE(atspi.grabFocus(*picker));
    ASSERT_TRUE(grabbed("Tray")) << listener.lines().mid(from).join('\n').toStdString();
    // A reader takes the focus only to what says it holds it.
    const auto tray = atspi.find(*picker, {"radio button"}, "Tray");
    ASSERT_TRUE(tray);
    EXPECT_TRUE(atspi.hasState(*tray, kFocused)) << "the chosen choice does not say it has the focus";
    from = listener.lines().size();
    keys("Right");
    // The choice is heard once, as the focus comes to it, and then what it means.
    EXPECT_TRUE(listener.waitFor([](const QString& l) {
      return l.startsWith("object:state-changed:showing\t1") && column(l, 4) == "notification" &&
             column(l, 5).contains("Tidewick");
    })) << listener.lines().filter("notification").join('\n').toStdString();
    const QStringList after = listener.lines().mid(from);
    const QStringList choiceHeard =
        after.filter(QRegularExpression("^object:state-changed:focused\t1\t.*\tTaskbar only\t")) +
        after.filter(QRegularExpression("^object:state-changed:showing\t1\t.*\tnotification\t[^\t]*Taskbar only"));
    EXPECT_EQ(choiceHeard.size(), 1) << choiceHeard.join('\n').toStdString();
  }
  // Heard once: by now every row's announcements have come, the later rows' after them.
  for (const Row& row : rows) {
    if (row.focusLands) continue;
    const QStringList said =
        listener.lines()
            .filter(QRegularExpression("^object:state-changed:showing\t1\t"))
            .filter(QRegularExpression("\tnotification\t[^\t]*" + QRegularExpression::escape(row.text)));
    EXPECT_EQ(said.size(), 1) << row.what << ":\n" << said.join('\n').toStdString();
  }
}

// Connect email and the pills that take its place, pressed from the keyboard on Settings: the focus
// stays in the section, on the pill now in the pressed one's place, never going on down the page,
// and a failure line is read out once as it comes. The account server is a stand-in on this
// machine that refuses, holds its answer, then is gone.
TEST(AtSpi, ConnectEmailsPillsKeepTheFocusAndAFailureIsReadOutOnce) {
  NEED(missing());
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  standin::StandIn service;
  ASSERT_TRUE(service.start());
  mailstandin::MailStandIn mail;
  ASSERT_TRUE(mail.start());
  AppWorld world;
  signedInTo(world, service);
  const auto store = Profile::storeOf(world.profile());
  const QString origin = QString::fromStdString(mail.origin());
  ASSERT_TRUE(store && Settings::mailAccountOrigin.set(*store, origin) &&
              Settings::mailGatewayOrigin.set(*store, origin));
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-connectemail", world.env));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  std::optional<Node> root, row;
  ASSERT_TRUE(spinUntil([&] {
    return (root = atspi.application(app.processId())) && (row = atspi.find(*root, kButtonRoles, "Settings"));
  })) << app.readAllStandardError().toStdString();
  ASSERT_TRUE(atspi.act(*row, "Press"));
  auto button = [&](const QString& name) {
    std::optional<Node> n;
    spinUntil([&] { return bool(n = atspi.find(*root, kButtonRoles, name)); });
    return n;
  };
  ASSERT_TRUE(button("Connect email")) << "no Connect email on Settings";
  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
  ASSERT_FALSE(scene.focusWindow("Tidewick").isEmpty());

  const QStringList section{"Connect email", "Cancel"};
  struct Row {
    const char* what;
    std::function<void()> servers;  // what the account server does next
    QString pressed;
    QString lands;
    QString failure;  // the line read out; empty: none
  };
  const std::vector<Row> rows{
      {"Connect email, refused",
       [&] {
         mailstandin::Script refused;
         refused.status = 403;
         refused.body = R"({"error":"forbidden"})";
         mail.script("register", refused);
       },
       "Connect email", "Connect email", "Registering Tidewick with Quorvane failed (403)."},
      {"Connect email, under way",
       [&] {
         mailstandin::Script held;
         held.held = true;
         mail.script("register", held);
       },
       "Connect email", "Cancel", ""},
      {"Cancel", [] {}, "Cancel", "Connect email", ""},
      {"Connect email, the server unreachable", [&] { mail.stop(); }, "Connect email", "Connect email",
       "The Quorvane account server could not be reached. Check the connection and try again."},
  };
  constexpr int kFocused = 12;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.servers();
    const auto pill = button(r.pressed);
    ASSERT_TRUE(pill);
    ASSERT_TRUE(atspi.grabFocus(*pill));
    ASSERT_TRUE(spinUntil([&] { return atspi.hasState(*pill, kFocused); }));
    const qsizetype before = listener.lines().size();
    outputOf("xdotool", {"key", "Return"});
    auto readOut = [&] {
      const QStringList& lines = listener.lines();
      return std::any_of(lines.begin() + before, lines.end(), [&](const QString& l) {
        return l.startsWith("object:state-changed:showing\t1") && column(l, 4) == "notification" &&
               column(l, 5) == r.failure;
      });
    };
    QString landed;
    EXPECT_TRUE(spinUntil([&] {
      return (landed = listener.lastFocusSince(before)) == r.lands && (r.failure.isEmpty() || readOut());
    })) << "the focus went to \""
        << landed.toStdString() << "\"; heard:\n"
        << listener.lines().mid(before).filter("notification").join('\n').toStdString();
    QStringList away;
    for (const QString& l : listener.lines().mid(before))
      if (const QString on = focusedOn(l); !on.isEmpty() && !section.contains(on)) away << on;
    EXPECT_TRUE(away.isEmpty()) << "the focus went on to: " << away.join(" > ").toStdString();
  }
  // The application's events reach the listener in the order sent: once it hears this focus, it
  // has heard every announcement before it.
  const auto texts =
      atspi.find(*root, [&](const Node& n) { return atspi.name(n) == "Read delivery texts from Messages"; });
  ASSERT_TRUE(texts && atspi.grabFocus(*texts));
  ASSERT_TRUE(listener.waitFor([](const QString& l) { return focusedOn(l) == "Read delivery texts from Messages"; }));
  for (const Row& r : rows) {
    if (r.failure.isEmpty()) continue;
    const QStringList said = listener.lines()
                                 .filter(QRegularExpression("^object:state-changed:showing\t1\t"))
                                 .filter("\tnotification\t" + r.failure + "\t");
    EXPECT_EQ(said.size(), 1) << r.what << ":\n" << said.join('\n').toStdString();
  }
}

// Each place that opens a page on the web, pressed where no browser takes the page: the window
// says so beside what was pressed, on screen and once to a screen reader, both where no browser is
// set at all and where the one set fails.
TEST(AtSpi, APageNoBrowserOpensIsSaidOnScreenAndReadOutOnce) {
  NEED(missing());
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";
  const QString sentence = "Your browser could not open. Set a default web browser, then try again.";
  const QJsonArray packages{QJsonObject{
      {"id", "k"}, {"title", "Kettle"}, {"status", "in_transit"}, {"tracking_url", "https://carrier.example/track/k"}}};
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "a browser that fails" : "no browser");
    standin::StandIn service;
    ASSERT_TRUE(service.start());
    service.script(
        "GET", "/api/v1/packages",
        {200, QJsonDocument(QJsonObject{{"packages", packages}}).toJson(QJsonDocument::Compact).toStdString()});
    AppWorld world;
    signedInTo(world, service);
    // No desktop's own launcher, and a $BROWSER naming nothing that runs: xdg-open finds a browser
    // only in the world's own default, where there is one.
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION"})
      world.env.remove(v);
    world.env.insert("BROWSER", "tidewick-test-no-such-browser");
    std::optional<RecordingBrowser> browser;
    if (broken) browser.emplace(RecordingBrowser::broken(world.root.path()));
    Scene scene;
    ASSERT_NO_FATAL_FAILURE(
        scene.start(broken ? "atspi-nobrowser-broken" : "atspi-nobrowser", world.env, Scene::Tray::host));
    AtSpi& atspi = scene.atspi();
    QProcess& app = scene.app;
    std::optional<Node> root;
    ASSERT_TRUE(spinUntil([&] {
      return (root = atspi.application(app.processId())) && atspi.find(*root, kButtonRoles, "Refresh");
    })) << app.readAllStandardError().toStdString();
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.errors().toStdString();

    // The first control under `within` that `wanted` accepts, once it shows.
    auto control = [&](const Node& within, const std::function<bool(const Node&)>& wanted) {
      std::optional<Node> n;
      spinUntil([&] {
        return bool(n = atspi.find(
                        within, [&](const Node& c) { return kButtonRoles.contains(atspi.roleName(c)) && wanted(c); }));
      });
      return n;
    };
    auto show = [&](const QString& page) {
      const auto row = atspi.find(*root, kButtonRoles, page);
      ASSERT_TRUE(row && atspi.act(*row, "Press")) << page.toStdString();
      ASSERT_TRUE(spinUntil([&] { return atspi.hasState(*row, kChecked); })) << page.toStdString();
    };
    auto named = [&](const QString& start) {
      return [&, start](const Node& n) { return atspi.name(n).startsWith(start); };
    };
    struct Row {
      const char* what;
      std::function<void(std::optional<Node>&)> find;
    };
    const std::vector<Row> rows{
        {"a fired alert's row on Today",
         [&](std::optional<Node>& n) {
           ASSERT_NO_FATAL_FAILURE(show("Today"));
           n = control(*root, named("Sample: $1,849"));
         }},
        {"an alert's page on Alerts",
         [&](std::optional<Node>& n) {
           ASSERT_NO_FATAL_FAILURE(show("Alerts"));
           n = control(*root, [&](const Node& c) { return atspi.description(c).startsWith("Open this alert on "); });
         }},
        {"Track on carrier site",
         [&](std::optional<Node>& n) {
           ASSERT_NO_FATAL_FAILURE(show("Packages"));
           n = control(*root, named("Track on carrier site"));
         }},
        {"the web site from Settings",
         [&](std::optional<Node>& n) {
           ASSERT_NO_FATAL_FAILURE(show("Settings"));
           // Named after the service's web site, not the stand-in that answers its API.
           n = control(*root, named("Open " + APIClient::hostName()));
         }},
        {"a fired alert's row in the tray panel",
         [&](std::optional<Node>& n) {
           ASSERT_TRUE(scene.icon().activate()) << "the icon took no Activate";
           std::optional<Node> panel;
           ASSERT_TRUE(spinUntil([&] {
             for (const Node& w : atspi.children(*root))
               if (atspi.find(w, kButtonRoles, "Quit")) return bool(panel = w);
             return false;
           }));
           n = control(*panel, named("Sample: $1,849"));
         }},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.what);
      std::optional<Node> pressed;
      ASSERT_NO_FATAL_FAILURE(r.find(pressed));
      ASSERT_TRUE(pressed) << "nothing to press";
      const qsizetype before = listener.lines().size();
      ASSERT_TRUE(atspi.act(*pressed, "Press"));
      EXPECT_TRUE(listener.waitFor(
          [&](const QString& l) {
            return l.startsWith("object:state-changed:showing\t1") && column(l, 4) == "notification" &&
                   column(l, 5) == sentence;
          },
          before))
          << "nothing was read out:\n"
          << listener.lines().mid(before).filter("notification").join('\n').toStdString();
      // On screen too, beside what was pressed: a label of the window, showing.
      EXPECT_TRUE(spinUntil([&] {
        return bool(atspi.find(*root, [&](const Node& n) {
          return atspi.roleName(n) == "label" && atspi.name(n) == sentence && atspi.hasState(n, kShowing);
        }));
      })) << "the sentence is not on show";
    }
    if (browser) {
      EXPECT_FALSE(browser->opened().isEmpty()) << "no page went to the browser that fails";
    }
    // Once each: the later presses' announcements came after the earlier ones'.
    const QStringList said = listener.lines()
                                 .filter(QRegularExpression("^object:state-changed:showing\t1\t"))
                                 .filter("\tnotification\t" + sentence + "\t");
    EXPECT_EQ(said.size(), qsizetype(rows.size())) << said.join('\n').toStdString();
  }
}

// A settings file that does not parse: the note that says so above the cards is read out once as
// Settings opens, and not again while the page stays.
TEST(AtSpi, ADamagedSettingsFilesNoteIsReadOutOnceAsSettingsOpens) {
  NEED(missing());
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  // A comma after the last entry, as an edit by hand leaves it.
  const QString file = Profile::storeOf(world.profile())->filePath();
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    f.close();
    bytes = bytes.left(bytes.lastIndexOf('}')) + ",\n}\n";
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-damagedsettings", world.env, Scene::Tray::host));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  std::optional<Node> root;
  ASSERT_TRUE(spinUntil([&] {
    return (root = atspi.application(app.processId())) && atspi.find(*root, kButtonRoles, "Settings");
  })) << app.readAllStandardError().toStdString();
  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
  const auto isNote = [&](const QString& l) {
    return l.startsWith("object:state-changed:showing\t1") && column(l, 4) == "notification" &&
           column(l, 5).startsWith("Tidewick could not read all of its settings file " + file);
  };
  const auto row = atspi.find(*root, kButtonRoles, "Settings");
  ASSERT_TRUE(row && atspi.act(*row, "Press"));
  EXPECT_TRUE(listener.waitFor(isNote, 0)) << "the note was not read out:\n"
                                           << listener.lines().filter("notification").join('\n').toStdString();
  // Once: by the time another page has opened, every reading of that opening has come.
  const auto today = atspi.find(*root, kButtonRoles, "Today");
  ASSERT_TRUE(today && atspi.act(*today, "Press"));
  ASSERT_TRUE(spinUntil([&] { return atspi.hasState(*today, kChecked); }));
  // Counted as read out: the note's own line showing with the page is not, and comes or not as
  // the page is drawn.
  const QStringList lines = listener.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isNote), 1)
      << lines.filter("notification").join('\n').toStdString();
}

// The "updated" toast and the feedback banner take no focus, so a reader never comes to them while
// they show: each is read out once as it appears, with its text.
TEST(AtSpi, TheUpdatedToastAndTheFeedbackBannerAreReadOutOnceAsTheyAppear) {
  NEED(missing());
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  // Each brought up by its switch at launch: the element that shows it, what a reader hears of it,
  // and its close button.
  struct Case {
    const char* what;
    const char* variable;
    QString shown;
    QString said;
    QString close;
  };
  const std::vector<Case> cases{
      {"the updated toast", "KX_UPDATE_PREVIEW_TOAST", "Tidewick updated to 9.9.9", "Tidewick updated to 9.9.9",
       "Close"},
      {"the feedback banner", "FEEDBACK_QA_OFFER", "Screenshot taken",
       "Screenshot taken. Ideas we build and bugs we confirm earn $10.", "Dismiss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standin::StandIn service;
    ASSERT_TRUE(service.start());
    AppWorld world;
    signedInTo(world, service);
    world.env.insert(c.variable, "1");
    Scene scene;
    ASSERT_NO_FATAL_FAILURE(scene.openBus(QStringLiteral("atspi-appears-") + c.variable));
    // Listening before the copy starts: the toast comes with its launch.
    Listener listener;
    ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
    ASSERT_NO_FATAL_FAILURE(scene.launch(world.env));
    AtSpi& atspi = scene.atspi();
    QProcess& app = scene.app;

    // Heard showing, whether or not it is still there by the time a walk of the tree would come to it
    // (the toast is itself the notification it is read out as).
    auto appears = [&](const QString& l) {
      return l.startsWith("object:state-changed:showing\t1\t") && column(l, 5) == c.shown;
    };
    ASSERT_TRUE(listener.waitFor(appears)) << "it never showed\n" << app.readAllStandardError().toStdString();
    const QStringList& heard = listener.lines();
    const qsizetype appeared = std::find_if(heard.begin(), heard.end(), appears) - heard.begin();
    // Closed by its button where it still shows, so no pointer resting on it keeps it; it hides,
    // and as the application's events reach the listener in the order sent, once the listener
    // hears the hiding it has heard all that was said while it showed.
    if (const auto root = atspi.application(app.processId()))
      for (const Node& window : atspi.children(*root))
        if (atspi.find(window, [&](const Node& n) { return atspi.name(n) == c.shown && atspi.hasState(n, kShowing); }))
          if (const auto close = atspi.find(window, kButtonRoles, c.close)) atspi.act(*close, "Press");
    ASSERT_TRUE(listener.waitFor(
        [&](const QString& l) { return l.startsWith("object:state-changed:showing\t0") && column(l, 5) == c.shown; },
        appeared))
        << "it never went";

    QStringList said;
    for (const QString& l : listener.lines())
      if (l.startsWith("object:state-changed:showing\t1\t") && column(l, 4) == "notification" &&
          column(l, 5).contains(c.shown))
        said << column(l, 5);
    EXPECT_EQ(said, QStringList{c.said}) << "read out: " << said.join(" | ").toStdString();
  }
}

// A page opened from the keyboard while the focus is in the page before takes the focus on its
// first control; it never falls back to the sidebar's first row while another page shows.
TEST(AtSpi, APageOpenedByKeyTakesTheFocus) {
  NEED(missing());
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-pagefocus", world.env));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  std::optional<Node> root, refresh;
  ASSERT_TRUE(spinUntil([&] {
    return (root = atspi.application(app.processId())) && (refresh = atspi.find(*root, kButtonRoles, "Refresh"));
  })) << app.readAllStandardError().toStdString();
  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
  ASSERT_FALSE(scene.focusWindow().isEmpty());
  ASSERT_TRUE(atspi.grabFocus(*refresh));
  ASSERT_TRUE(listener.waitFor([&](const QString& l) { return focusedOn(l) == "Refresh"; }));

  const QStringList rows{"Today", "Packages", "Alerts", "Settings"};
  struct Case {
    const char* keys;
    const char* section;
    const char* first;  // empty: any control of the page
  };
  for (const Case& c : {Case{"ctrl+2", "Packages", "Tracking number or email"}, Case{"ctrl+3", "Alerts", "New alert"},
                        Case{"ctrl+comma", "Settings", ""}, Case{"ctrl+1", "Today", ""}}) {
    SCOPED_TRACE(c.keys);
    if (QString(c.section) == "Alerts") {
      // Leaving Packages: a package's status and tracking number, shown only in its detail to
      // the eye, each row tells in its description.
      bool tracked = false;
      const auto row = atspi.find(*root, [&](const Node& n) {
        return atspi.roleName(n) == "radio button" && atspi.description(n).startsWith("Status ") &&
               (tracked = atspi.description(n).contains(". Tracking "));
      });
      EXPECT_TRUE(row && tracked) << "no package row tells its status and tracking number";
    }
    if (QString(c.section) == "Settings") {
      // Leaving Alerts: what its rows show only the eye (the latest value, the last and next
      // check) each row's name button tells in its description.
      const auto alert = atspi.find(*root, [&](const Node& n) {
        return kButtonRoles.contains(atspi.roleName(n)) && atspi.description(n).startsWith("Open this alert on ");
      });
      ASSERT_TRUE(alert) << "no alert row";
      const QString said = atspi.description(*alert);
      for (const char* part : {"Latest ", "Last check ", "Next "})
        EXPECT_TRUE(said.contains(part)) << part << " is missing from \"" << said.toStdString() << "\"";
    }
    const qsizetype before = listener.lines().size();
    outputOf("xdotool", {"key", c.keys});
    const auto row = atspi.find(*root, kButtonRoles, c.section);
    ASSERT_TRUE(row && spinUntil([&] { return atspi.hasState(*row, kChecked); })) << c.section << " did not open";
    // The focus event names the control; the sidebar's rows are no page's control.
    QString landed;
    const bool ok = spinUntil([&] {
      landed = listener.lastFocusSince(before);
      return !landed.isEmpty() && !rows.contains(landed) && (!*c.first || landed == c.first);
    });
    ASSERT_TRUE(ok) << "the focus went to \"" << landed.toStdString() << "\"";
  }

  // Today's package rows open Packages with no package chosen there: a reader is told so, and the
  // focus goes on to the list of packages.
  const auto line = atspi.find(*root, [&](const Node& n) {
    return kButtonRoles.contains(atspi.roleName(n)) && atspi.name(n).startsWith("Sample: Noise-canceling headphones");
  });
  ASSERT_TRUE(line) << "no package row on Today";
  EXPECT_EQ(atspi.description(*line), "Opens Packages");
  ASSERT_TRUE(atspi.grabFocus(*line));
  ASSERT_TRUE(listener.waitFor([&](const QString& l) { return focusedOn(l).startsWith("Sample: Noise-canceling"); }));
  const qsizetype before = listener.lines().size();
  outputOf("xdotool", {"key", "space"});
  QString landed, role;
  EXPECT_TRUE(spinUntil([&] {
    const QStringList& lines = listener.lines();
    for (qsizetype i = before; i < lines.size(); ++i)
      if (const QString on = focusedOn(lines[i]); !on.isEmpty()) landed = on, role = column(lines[i], 4);
    return role == "radio button" && landed.startsWith("Sample: ");
  })) << "the focus went to \""
      << landed.toStdString() << "\" (" << role.toStdString() << ")";
}

// Signing in from the keyboard, each press opens something and the focus goes on into it: the
// other ways, the token field, then the page that shows once signed in.
TEST(AtSpi, SigningInByKeysTheFocusGoesOnIntoWhatOpens) {
  NEED(missing());
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  ASSERT_TRUE(world.pointAt(QString::fromStdString(service.apiBase())));
  world.env.insert("QT_QPA_PLATFORM", "xcb");
  world.env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-signinfocus", world.env));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  std::optional<Node> root, other;
  ASSERT_TRUE(spinUntil([&] {
    return (root = atspi.application(app.processId())) &&
           (other = atspi.find(*root, kButtonRoles, "Other ways to sign in"));
  })) << app.readAllStandardError().toStdString();
  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
  Clipboard clipboard;
  ASSERT_TRUE(clipboard.hold(QString::fromStdString(service.token())));
  ASSERT_FALSE(scene.focusWindow().isEmpty());
  ASSERT_TRUE(atspi.grabFocus(*other));
  ASSERT_TRUE(listener.waitFor([&](const QString& l) { return focusedOn(l) == "Other ways to sign in"; }));

  // Each step's keys, typed where the focus is, and the control that has the focus after them.
  const QStringList rows{"Today", "Packages", "Alerts", "Settings"};
  struct Step {
    const char* what;
    QStringList keys;
    QString lands;  // empty: any control of the page on show, never a sidebar row
  };
  const std::vector<Step> steps{
      {"Other ways to sign in", {"space"}, "Sign in with a code"},
      {"to Paste a token instead", {"Tab"}, "Paste a token instead"},
      {"Paste a token instead", {"space"}, "Token"},
      {"Connect", {"ctrl+v", "Return"}, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const qsizetype before = listener.lines().size();
    for (const QString& k : step.keys) outputOf("xdotool", {"key", k});
    QString landed;
    const bool ok = spinUntil([&] {
      landed = listener.lastFocusSince(before);
      return step.lands.isEmpty() ? !landed.isEmpty() && !rows.contains(landed) && landed != "Token"
                                  : landed == step.lands;
    });
    ASSERT_TRUE(ok) << "the focus went to \"" << landed.toStdString() << "\"";
  }
}

// Signing out from Settings, the focus goes on to the sign-in view that takes the account's place,
// and Tab from there follows the page down: the cards below, then the General card last.
TEST(AtSpi, SigningOutTheFocusStaysInTheAccountAndTabGoesDownThePage) {
  NEED(missing());
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-signout", world.env));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  std::optional<Node> root, row;
  ASSERT_TRUE(spinUntil([&] {
    return (root = atspi.application(app.processId())) && (row = atspi.find(*root, kButtonRoles, "Settings"));
  })) << app.readAllStandardError().toStdString();
  ASSERT_TRUE(atspi.act(*row, "Press"));
  std::optional<Node> out;
  ASSERT_TRUE(spinUntil([&] { return bool(out = atspi.find(*root, kButtonRoles, "Sign out")); }));
  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
  ASSERT_FALSE(scene.focusWindow().isEmpty());
  ASSERT_TRUE(atspi.grabFocus(*out));
  ASSERT_TRUE(listener.waitFor([&](const QString& l) { return focusedOn(l) == "Sign out"; }));
  // The focus after a key: the last control a focus event named once the keys were typed.
  auto afterKey = [&](const QString& key, const std::function<bool(const QString&)>& wanted) {
    const qsizetype before = listener.lines().size();
    outputOf("xdotool", {"key", key});
    QString landed;
    spinUntil([&] { return !(landed = listener.lastFocusSince(before)).isEmpty() && wanted(landed); });
    return landed;
  };
  const QString first = afterKey("space", [](const QString& on) { return on != "Sign out"; });
  EXPECT_TRUE(first == "Continue with Quorvane" || first == "Sign in with your browser")
      << "signed out, the focus went to \"" << first.toStdString() << "\"";

  // Tab by Tab down the page: the delivery texts' switch below the account, the Show in choice
  // in General after it, and no sidebar row in between.
  const QStringList rows{"Today", "Packages", "Alerts", "Settings"};
  // The picker takes the focus as "Show in" and at once puts a reader on its chosen choice: on a
  // busy machine both come before the next look, and the choice's name is the last.
  const QStringList showIn{"Show in", "Tray", "Taskbar only"};
  auto showAt = [&](const QStringList& stops) {
    for (qsizetype i = 0; i < stops.size(); ++i)
      if (showIn.contains(stops[i])) return i;
    return qsizetype(-1);
  };
  QStringList stops{first};
  for (int i = 0; i < 80 && showAt(stops) < 0 && !rows.contains(stops.back()); ++i)
    stops << afterKey("Tab", [&](const QString& on) { return on != stops.back(); });
  const qsizetype texts = stops.indexOf("Read delivery texts from Messages"), show = showAt(stops);
  EXPECT_TRUE(texts > 0 && show > texts && !rows.contains(stops.back()))
      << "Tab went: " << stops.join(" > ").toStdString();
}

// Escape closes the feedback composer as it closes a dialog, and the focus is back on the control
// that had it before the composer opened. Before that, Tab meets why Send is off.
TEST(AtSpi, EscapeClosesTheComposerAndTheFocusComesBack) {
  NEED(missing());
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-escape", world.env, Scene::Tray::host));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  const TrayItem& icon = scene.icon();

  std::optional<Node> root, refresh;
  ASSERT_TRUE(spinUntil([&] {
    return (root = atspi.application(app.processId())) && (refresh = atspi.find(*root, kButtonRoles, "Refresh"));
  })) << app.readAllStandardError().toStdString();
  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
  ASSERT_FALSE(scene.focusWindow("Tidewick").isEmpty());
  ASSERT_TRUE(atspi.grabFocus(*refresh));
  ASSERT_TRUE(listener.waitFor([&](const QString& l) { return focusedOn(l) == "Refresh"; }));

  ASSERT_TRUE(icon.click(QString::fromUtf8("Send Feedback\u2026"))) << icon.labels().join(" | ").toStdString();
  ASSERT_FALSE(scene.focusWindow("Send Feedback").isEmpty()) << "no composer window";
  qsizetype before = listener.lines().size();
  ASSERT_TRUE(spinUntil([&] {
    const QStringList& lines = listener.lines();
    for (qsizetype i = before; i < lines.size(); ++i)
      if (focusedOn(lines[i]) == "Message") return true;
    return false;
  })) << "the composer did not take the focus";

  // With nothing written, Send is off and out of the Tab order; Tab still meets why.
  {
    QStringList stops{"Message"};
    for (int i = 0; i < 30 && !stops.back().startsWith("Send is unavailable") && stops.count("Message") < 2; ++i) {
      before = listener.lines().size();
      outputOf("xdotool", {"key", "Tab"});
      QString landed;
      spinUntil([&] { return !(landed = listener.lastFocusSince(before)).isEmpty(); });
      stops << landed;
    }
    EXPECT_TRUE(stops.back().startsWith("Send is unavailable. ")) << "Tab went: " << stops.join(" > ").toStdString();
  }

  before = listener.lines().size();
  outputOf("xdotool", {"key", "Escape"});
  auto composerOpen = [&] {
    const std::vector<Node> windows = atspi.children(*root);
    return std::any_of(windows.begin(), windows.end(), [&](const Node& w) { return atspi.name(w) == "Send Feedback"; });
  };
  EXPECT_TRUE(spinUntil([&] { return !composerOpen(); })) << "Escape left the composer open";
  QString landed;
  EXPECT_TRUE(spinUntil([&] { return (landed = listener.lastFocusSince(before)) == "Refresh"; }))
      << "the focus went to \"" << landed.toStdString() << "\"";
}

// The tray panel opens with the focus on its first control from the top, and Tab goes down it as
// it shows, after a refresh rebuilt its blocks too.
TEST(AtSpi, TheTrayPanelOpensAtItsTopAndTabGoesDownIt) {
  NEED(missing());
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-panel", world.env, Scene::Tray::host));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  const TrayItem& icon = scene.icon();
  std::optional<Node> root;
  ASSERT_TRUE(spinUntil(
      [&] { return (root = atspi.application(app.processId())) && atspi.find(*root, kButtonRoles, "Refresh"); }));
  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();

  qsizetype before = listener.lines().size();
  auto nextFocus = [&](const QString& than) {
    QString landed;
    spinUntil([&] { return !(landed = listener.lastFocusSince(before)).isEmpty() && landed != than; });
    return landed;
  };
  ASSERT_TRUE(icon.activate()) << "the icon took no Activate";
  const QString first = nextFocus({});
  const QStringList strip{"Open", "Refresh", "Settings", "Quit"};
  EXPECT_FALSE(strip.contains(first)) << "the panel opened on \"" << first.toStdString() << "\" at its bottom";
  // A refresh rebuilds the panel's blocks; Tab still goes down it.
  before = listener.lines().size();
  outputOf("xdotool", {"key", "ctrl+r"});
  listener.waitFor([&](const QString& l) { return l.contains("Refresh") && l.startsWith("object:"); });
  QStringList stops{first};
  for (int i = 0; i < 40 && !(stops.size() > 1 && stops.back() == first); ++i) {
    before = listener.lines().size();
    outputOf("xdotool", {"key", "Tab"});
    stops << nextFocus(stops.back());
  }
  const qsizetype all = stops.indexOf("All alerts"), made = stops.indexOf("New alert"), open = stops.indexOf("Open");
  EXPECT_TRUE(all >= 0 && made > all && open > made) << "Tab went: " << stops.join(" > ").toStdString();
}

// The tray panel's composer opened and cancelled from the keyboard, as a screen reader is told it:
// the focus goes straight to the field, then back to "New alert". A caret move the field tells
// before its focus a reader takes for that focus arriving, and says nothing of it.
TEST(AtSpi, TheTrayPanelsComposerTakesTheFocusAsAReaderHearsIt) {
  NEED(missing());
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kPython).isExecutable()) << kPython << " is missing: scripts/setup installs python3-pyatspi";

  standin::StandIn service;
  ASSERT_TRUE(service.start());
  AppWorld world;
  signedInTo(world, service);
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start("atspi-panelcomposer", world.env, Scene::Tray::host));
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  std::optional<Node> root;
  ASSERT_TRUE(spinUntil(
      [&] { return (root = atspi.application(app.processId())) && atspi.find(*root, kButtonRoles, "Refresh"); }));
  Listener listener;
  ASSERT_TRUE(listener.start()) << listener.errors().toStdString();
  ASSERT_TRUE(scene.icon().activate()) << "the icon took no Activate";
  ASSERT_TRUE(listener.waitFor([](const QString& l) { return !focusedOn(l).isEmpty(); })) << "the panel took no focus";

  struct Step {
    const char* what;
    QString from;  // the push button that has the focus as the key goes
    QString role;  // of the control the focus lands on, named "New alert"
  };
  for (const Step& step : {Step{"New alert", "New alert", "text"}, Step{"Cancel", "Cancel", "push button"}}) {
    SCOPED_TRACE(step.what);
    std::optional<Node> control;
    ASSERT_TRUE(spinUntil([&] { return bool(control = atspi.find(*root, kButtonRoles, step.from)); }));
    ASSERT_TRUE(atspi.grabFocus(*control));
    ASSERT_TRUE(listener.waitFor([&](const QString& l) { return focusedOn(l) == step.from; }));
    const qsizetype before = listener.lines().size();
    outputOf("xdotool", {"key", "space"});
    auto landed = [&](const QString& l) { return focusedOn(l) == "New alert" && column(l, 4) == step.role; };
    ASSERT_TRUE(listener.waitFor(landed, before)) << listener.lines().mid(before).join('\n').toStdString();
    QStringList focusMoves, caretFirst;
    const QStringList& lines = listener.lines();
    for (qsizetype i = before; i < lines.size(); ++i) {
      if (landed(lines[i])) break;
      if (const QString on = focusedOn(lines[i]); !on.isEmpty()) focusMoves << on;
      if (lines[i].startsWith("object:text-") && column(lines[i], 5) == "New alert") caretFirst << lines[i];
    }
    EXPECT_TRUE(focusMoves.isEmpty()) << "the focus went first to: " << focusMoves.join(" > ").toStdString();
    EXPECT_TRUE(caretFirst.isEmpty()) << "the field told its caret before its focus:\n"
                                      << caretFirst.join('\n').toStdString();
  }
}

// Orca, the screen reader Debian ships, speaking through a speech-dispatcher of its own whose one
// output module writes each text it is handed to a log, line by line, its sound going to libao's
// null device: what a listener would hear, as text.
class Orca {
 public:
  // Empty once Orca speaks; else why it does not.
  QString start(const QString& dir) {
    for (const char* sub : {"speech", "home", "prefs", "config", "data", "cache", "bin"})
      QDir().mkpath(dir + "/" + sub);
    log_ = dir + "/spoken.log";
    const QString socket = dir + "/speechd.sock";
    auto write = [](const QString& path, const QString& text) {
      QFile f(path);
      return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) == text.toUtf8().size();
    };
    // Punctuation is spoken as Debian's speech-dispatcher speaks it: its symbol tables stay on.
    const QString conf = QStringLiteral(R"(LogLevel 3
LogDir "%1"
AudioOutputMethod "libao"
AddModule "log" "sd_generic" "%1/speech/log.conf"
DefaultModule "log"
DefaultLanguage "en"
SymbolsPreproc "char"
SymbolsPreprocFile "symbols.dic"
SymbolsPreprocFile "orca.dic"
SymbolsPreprocFile "orca-chars.dic"
)")
                             .arg(dir);
    const QString module = QStringLiteral(R"(GenericExecuteSynth "printf '%s\\n' \'$DATA\' >> %1"
GenericLanguage "en" "en" "utf-8"
AddVoice "en" "MALE1" "log"
)")
                               .arg(log_);
    // Orca looks for other copies of itself with pgrep, by name, across the whole machine: it
    // kills them when it replaces one and will not start beside one. That is the person's own
    // screen reader, or another run's Orca, never one of this session: this Orca is told it is alone.
    const QString pgrep = dir + "/bin/pgrep";
    if (!write(dir + "/speech/speechd.conf", conf) || !write(dir + "/speech/log.conf", module) ||
        !write(dir + "/home/.libao", "default_driver=null\n") || !write(pgrep, "#!/bin/sh\nexit 1\n") ||
        !QFile::setPermissions(pgrep, QFile::ReadOwner | QFile::ExeOwner))
      return "cannot write the speech configuration in " + dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir + "/home");
    env.insert("XDG_CONFIG_HOME", dir + "/config");
    env.insert("XDG_DATA_HOME", dir + "/data");
    env.insert("XDG_CACHE_HOME", dir + "/cache");
    env.insert("SPEECHD_ADDRESS", "unix_socket:" + socket);
    speech_.setProcessEnvironment(env);
    speech_.setProcessChannelMode(QProcess::MergedChannels);
    speech_.start("speech-dispatcher", {"-s", "-t", "0", "-C", dir + "/speech", "-c", "unix_socket", "-S", socket});
    if (!speech_.waitForStarted() || !spinUntil([&] { return QFileInfo::exists(socket); }))
      return "speech-dispatcher did not start: " + QString::fromUtf8(speech_.readAll());
    env.insert("PATH", dir + "/bin:" + env.value("PATH"));
    orca_.setProcessEnvironment(env);
    orca_.setProcessChannelMode(QProcess::MergedChannels);
    orca_.start("orca", {"-u", dir + "/prefs"});
    if (!orca_.waitForStarted() || !says("Screen reader on"))
      return "Orca never spoke: " + QString::fromUtf8(orca_.readAll()) + "\n" + QString::fromUtf8(speech_.readAll());
    return {};
  }
  ~Orca() {
    for (QProcess* p : {&orca_, &speech_}) {
      p->terminate();
      if (!p->waitForFinished(kPatienceMs)) {
        p->kill();
        p->waitForFinished();
      }
    }
  }
  QString spoken() const {
    QFile f(log_);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  bool says(const QString& part) {
    return spinUntil([&] { return spoken().contains(part); });
  }

 private:
  QString log_;
  QProcess speech_, orca_;
};

// A person who hears the screen starts a sign-in with a code and hears the code, pastes a wrong
// token and hears why it failed, signs in with the right one, opens Packages, hears which package
// the detail shows and which package its actions act on, marks one received and hears it, opens
// the tray panel's composer and cancels it, hearing where the focus goes each time, and sends
// feedback that fails once (heard) and then goes: the token is never said, the composer's fields
// are named, its kinds are met on the chosen one and chosen by arrows, and the thanks are read out.
TEST(Orca, SignInOpenPackagesMakeAnAlertAndSendFeedbackAsHeard) {
  NEED(missing());
  for (const char* tool : {"orca", "speech-dispatcher", "xclip", "xdotool"})
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo("/usr/lib/speech-dispatcher-modules/sd_generic").isExecutable())
      << "speech-dispatcher's generic module is missing: scripts/setup installs speech-dispatcher";

  const QString token = QStringLiteral("tw_Q7xZ3kV9pW2rF8yH4jD6");
  standin::StandIn service(token.toStdString());
  ASSERT_TRUE(service.start());
  fbstandin::FeedbackStandIn feedback;
  ASSERT_TRUE(feedback.start());
  AppWorld world;
  ASSERT_TRUE(world.pointAt(QString::fromStdString(service.apiBase())));
  world.env.insert("QT_QPA_PLATFORM", "xcb");
  world.env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  ASSERT_NO_FATAL_FAILURE(feedbackTo(world, feedback));
  // No browser takes a page, and the mail account server is a port on this machine nothing
  // listens on.
  world.env.insert("BROWSER", "tidewick-test-no-such-browser");
  ASSERT_TRUE(Settings::mailAccountOrigin.set(*Profile::storeOf(world.profile()), "http://127.0.0.1:1"));
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(scene.openBus("atspi-orca"));
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  // The person's own screen reader, running on the machine outside this run, under the name Orca
  // goes by.
  QProcess own;
  ASSERT_TRUE(QDir().mkpath(scratch.path() + "/own") &&
              QFile::link(QStandardPaths::findExecutable("sleep"), scratch.path() + "/own/orca"));
  own.start(scratch.path() + "/own/orca", {"infinity"});
  ASSERT_TRUE(own.waitForStarted());
  auto endOwn = qScopeGuard([&] {
    own.kill();
    own.waitForFinished();
  });
  Orca orca;
  if (const QString why = orca.start(scratch.path() + "/orca"); !why.isEmpty()) FAIL() << why.toStdString();
  EXPECT_EQ(own.state(), QProcess::Running) << "starting the test's Orca ended the person's own";
  ASSERT_NO_FATAL_FAILURE(scene.startTray());
  ASSERT_NO_FATAL_FAILURE(scene.launch(world.env));
  // The copy ends while Orca still listens, as it did before Orca went.
  auto endApp = qScopeGuard([&] { scene.endApp(); });
  AtSpi& atspi = scene.atspi();
  QProcess& app = scene.app;
  const TrayItem& icon = scene.icon();

  std::optional<Node> root;
  auto button = [&](const QString& name) { return root ? atspi.find(*root, kButtonRoles, name) : std::nullopt; };
  auto element = [&](const QStringList& roles, const QString& name) {
    std::optional<Node> n;
    spinUntil([&] { return root && (n = atspi.find(*root, roles, name)); });
    return n;
  };
  ASSERT_TRUE(spinUntil([&] { return (root = atspi.application(app.processId())) && button("Other ways to sign in"); }))
      << app.readAllStandardError().toStdString();
  scene.focusWindow("Tidewick");

  // What Orca has said since `from` (a length of its log).
  auto saidSince = [&](qsizetype from) { return orca.spoken().mid(from); };
  {
    SCOPED_TRACE("sign in with a code: the code to compare");
    ASSERT_TRUE(atspi.act(*button("Other ways to sign in"), "Press"));
    const auto start = element(kButtonRoles, "Sign in with a code");
    ASSERT_TRUE(start && atspi.grabFocus(*start));
    ASSERT_TRUE(orca.says("Sign in with a code")) << orca.spoken().toStdString();
    const qsizetype from = orca.spoken().size();
    outputOf("xdotool", {"key", "space"});
    EXPECT_TRUE(orca.says("in code")) << "the code went unread:\n" << saidSince(from).toStdString();
    std::printf("[orca] a sign-in code:\n%s\n", qPrintable(saidSince(from)));
    const auto cancel = element(kButtonRoles, "Cancel");
    ASSERT_TRUE(cancel && atspi.act(*cancel, "Press"));
  }
  {
    SCOPED_TRACE("a token the service does not know");
    const auto paste = element(kButtonRoles, "Paste a token instead");
    ASSERT_TRUE(paste && atspi.act(*paste, "Press"));
    const auto field = element({"text", "password text"}, "Token");
    ASSERT_TRUE(field);
    Clipboard clipboard;
    ASSERT_TRUE(clipboard.hold("tw_notthetoken"));
    ASSERT_TRUE(atspi.grabFocus(*field));
    ASSERT_TRUE(orca.says("Token")) << orca.spoken().toStdString();
    outputOf("xdotool", {"key", "ctrl+v"});
    ASSERT_TRUE(spinUntil([&] { return atspi.characterCount(*field) == 14; })) << "the paste did not arrive";
    const qsizetype from = orca.spoken().size();
    outputOf("xdotool", {"key", "Return"});
    EXPECT_TRUE(orca.says("did not recognize that token")) << "the refusal went unsaid:\n"
                                                           << saidSince(from).toStdString();
    std::printf("[orca] a wrong token:\n%s\n", qPrintable(saidSince(from)));
  }
  {
    SCOPED_TRACE("sign in with a pasted token");
    const auto field = element({"text", "password text"}, "Token");
    ASSERT_TRUE(field);
    Clipboard clipboard;
    ASSERT_TRUE(clipboard.hold(token));
    ASSERT_TRUE(atspi.grabFocus(*field));
    outputOf("xdotool", {"key", "ctrl+a", "BackSpace", "ctrl+v"});
    ASSERT_TRUE(spinUntil([&] { return atspi.characterCount(*field) == token.size(); })) << "the paste did not arrive";
    outputOf("xdotool", {"key", "Return"});
    ASSERT_TRUE(spinUntil([&] { return bool(button("Refresh")); })) << "the token did not sign in";
  }
  {
    SCOPED_TRACE("open Packages");
    outputOf("xdotool", {"key", "ctrl+2"});
    const auto row = button("Packages");
    ASSERT_TRUE(row && spinUntil([&] { return atspi.hasState(*row, kChecked); })) << "Ctrl+2 did not open Packages";
  }
  // The first element whose role is one of these and whose name starts so.
  auto startingWith = [&](const QStringList& roles, const QString& start) {
    std::optional<Node> n;
    spinUntil([&] {
      return root && (n = atspi.find(*root, [&](const Node& c) {
               return roles.contains(atspi.roleName(c)) && atspi.name(c).startsWith(start);
             }));
    });
    return n;
  };
  // Presses a key and waits until Orca has said something after it that `heard` accepts; what it
  // said, for the log, either way.
  auto keyThenHeard = [&](const QString& key, const std::function<bool(const QString&)>& heard) {
    const qsizetype from = orca.spoken().size();
    outputOf("xdotool", {"key", key});
    QString said;
    spinUntil([&] { return heard(said = saidSince(from)); }, 20000);
    return said;
  };
  {
    // A row's menu opened and closed by key is heard as a menu and its item: the window it opened
    // over stays the active one, never heard anew ("Tidewick frame"), and Orca's focus stays put.
    const auto firstRow = startingWith({"radio button"}, "Sample: Noise-canceling headphones");
    const auto sidebar = button("Packages");
    ASSERT_TRUE(firstRow && sidebar);
    for (const char* key : {"Menu", "shift+F10"}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(atspi.grabFocus(*firstRow));
      ASSERT_TRUE(orca.says("headphones")) << orca.spoken().toStdString();
      const qsizetype from = orca.spoken().size();
      keyThenHeard(key, [](const QString& said) { return said.contains("Track on carrier site"); });
      keyThenHeard("Escape", [](const QString& said) { return said.contains("escape"); });
      // Whatever came of the two keys has been said once the focus Orca follows next is heard.
      ASSERT_TRUE(atspi.grabFocus(*sidebar));
      ASSERT_TRUE(spinUntil([&] { return saidSince(from).contains("Packages"); }, 20000))
          << saidSince(from).toStdString();
      const QString said = saidSince(from);
      std::printf("[orca] the row's menu by %s:\n%s\n", key, qPrintable(said));
      EXPECT_TRUE(said.contains("Track on carrier site")) << said.toStdString();
      EXPECT_FALSE(said.contains("frame")) << said.toStdString();
    }
  }
  {
    SCOPED_TRACE("Tab from the list to the detail's actions");
    // No package chosen: the detail shows the first, and its row is the one heard selected.
    const auto first = startingWith({"radio button"}, "Sample: Noise-canceling headphones");
    ASSERT_TRUE(first);
    qsizetype from = orca.spoken().size();
    ASSERT_TRUE(atspi.grabFocus(*first));
    ASSERT_TRUE(orca.says("headphones")) << orca.spoken().toStdString();
    spinUntil([&] { return saidSince(from).contains("selected"); }, 5000);
    const QString row = saidSince(from);
    std::printf("[orca] the first package's row:\n%s\n", qPrintable(row));
    EXPECT_TRUE(row.contains("selected") && !row.contains("not selected")) << row.toStdString();
    from = orca.spoken().size();
    // Each Tab waits for what the focus that follows says: a key typed while Orca speaks cuts it off.
    for (int i = 0; i < 12 && !saidSince(from).contains("Archive"); ++i)
      keyThenHeard("Tab", [](const QString& said) { return said.contains(" button"); });
    const QString said = saidSince(from);
    std::printf("[orca] Tab from the first package to Archive:\n%s\n", qPrintable(said));
    // Orca reads the punctuation of the names out ("colon", "dash"): one line names verb and package.
    for (const char* verb : {"Mark received", "Archive"}) {
      const QStringList lines = said.split('\n');
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const QString& l) { return l.startsWith(verb) && l.contains("headphones"); }))
          << verb << " names no package:\n"
          << said.toStdString();
    }
  }
  {
    SCOPED_TRACE("mark a package received");
    std::optional<Node> mark;
    ASSERT_TRUE(spinUntil([&] { return bool(mark = startingWith(kButtonRoles, "Mark received")); }));
    ASSERT_TRUE(atspi.grabFocus(*mark));
    ASSERT_TRUE(orca.says("Mark received")) << orca.spoken().toStdString();
    const qsizetype from = orca.spoken().size();
    outputOf("xdotool", {"key", "Return"});
    EXPECT_TRUE(orca.says("Marked received")) << "the result went unsaid:\n" << saidSince(from).toStdString();
    std::printf("[orca] Mark received:\n%s\n", qPrintable(saidSince(from)));
  }
  {
    SCOPED_TRACE("Track on carrier site with no browser");
    std::optional<Node> track;
    ASSERT_TRUE(spinUntil([&] { return bool(track = startingWith(kButtonRoles, "Track on carrier site")); }));
    qsizetype from = orca.spoken().size();
    ASSERT_TRUE(atspi.grabFocus(*track));
    ASSERT_TRUE(spinUntil([&] { return saidSince(from).contains("Track on carrier site"); }))
        << saidSince(from).toStdString();
    const QString said =
        keyThenHeard("Return", [](const QString& s) { return s.contains("Your browser could not open"); });
    std::printf("[orca] Track on carrier site with no browser:\n%s\n", qPrintable(said));
    EXPECT_TRUE(said.contains("Your browser could not open")) << "the failure went unsaid:\n" << said.toStdString();
  }
  {
    SCOPED_TRACE("Connect email with the account server unreachable");
    outputOf("xdotool", {"key", "ctrl+comma"});
    const auto connect = element(kButtonRoles, "Connect email");
    ASSERT_TRUE(connect);
    qsizetype from = orca.spoken().size();
    ASSERT_TRUE(atspi.grabFocus(*connect));
    ASSERT_TRUE(spinUntil([&] { return saidSince(from).contains("Connect email"); })) << saidSince(from).toStdString();
    from = orca.spoken().size();
    const QString reached = "could not be reached";
    keyThenHeard("Return", [&](const QString& s) { return s.contains(reached); });
    // Heard once: Orca has said all that came before a focus it then speaks.
    const auto texts =
        atspi.find(*root, [&](const Node& n) { return atspi.name(n) == "Read delivery texts from Messages"; });
    ASSERT_TRUE(texts && atspi.grabFocus(*texts));
    EXPECT_TRUE(spinUntil([&] { return saidSince(from).contains("Read delivery texts"); }));
    const QString said = saidSince(from);
    std::printf("[orca] Connect email with the account server unreachable:\n%s\n", qPrintable(said));
    EXPECT_EQ(said.count(reached), 1) << said.toStdString();
    EXPECT_FALSE(said.contains("Show in")) << "the focus went on down the page:\n" << said.toStdString();
  }
  {
    SCOPED_TRACE("New alert in the tray panel, then Cancel");
    qsizetype from = orca.spoken().size();
    ASSERT_TRUE(icon.activate()) << "the icon took no Activate";
    // The panel is heard coming, its window and then the control it opens on.
    ASSERT_TRUE(spinUntil([&] { return saidSince(from).contains(" button"); })) << saidSince(from).toStdString();
    const auto made = element(kButtonRoles, "New alert");
    ASSERT_TRUE(made);
    from = orca.spoken().size();
    ASSERT_TRUE(atspi.grabFocus(*made));
    ASSERT_TRUE(spinUntil([&] { return saidSince(from).contains("New alert"); })) << saidSince(from).toStdString();
    const QString opened = keyThenHeard("space", [](const QString& said) { return said.contains("New alert"); });
    std::printf("[orca] New alert pressed:\n%s\n", qPrintable(opened));
    EXPECT_TRUE(opened.contains("New alert")) << "the field's focus went unsaid:\n" << opened.toStdString();
    const auto cancel = element(kButtonRoles, "Cancel");
    ASSERT_TRUE(cancel);
    from = orca.spoken().size();
    ASSERT_TRUE(atspi.grabFocus(*cancel));
    ASSERT_TRUE(spinUntil([&] { return saidSince(from).contains("Cancel"); })) << saidSince(from).toStdString();
    const QString closed = keyThenHeard("space", [](const QString& said) { return said.contains("New alert"); });
    std::printf("[orca] Cancel pressed:\n%s\n", qPrintable(closed));
    EXPECT_TRUE(closed.contains("New alert") && !closed.contains("Open")) << closed.toStdString();
    outputOf("xdotool", {"key", "Escape"});
  }
  {
    SCOPED_TRACE("send feedback");
    ASSERT_TRUE(icon.click(QString::fromUtf8("Send Feedback\u2026"))) << icon.labels().join(" | ").toStdString();
    ASSERT_FALSE(scene.focusWindow("Send Feedback").isEmpty());
    // Asked again until it takes: on a loaded sanitizer run the composer's field, just after its
    // window came up, was either not there yet or refused the focus.
    std::optional<Node> message;
    ASSERT_TRUE(spinUntil([&] {
      return (message = element({"text", "entry"}, "Message")) && atspi.grabFocus(*message);
    })) << (message ? "the message field would not take the focus" : "no message field");
    EXPECT_TRUE(orca.says("Message")) << "the composer's field went unnamed:\n" << orca.spoken().toStdString();
    {
      // The kinds of feedback, from the message back by Shift+Tab, then on by an arrow.
      const QString back = keyThenHeard("shift+Tab", [](const QString& said) { return said.contains("radio button"); });
      std::printf("[orca] Shift+Tab from the message:\n%s\n", qPrintable(back));
      EXPECT_TRUE(back.contains("Share an idea") && !back.contains("not selected")) << back.toStdString();
      const QString on = keyThenHeard("Right", [](const QString& said) { return said.contains("Report a bug"); });
      std::printf("[orca] Right in the kinds:\n%s\n", qPrintable(on));
      EXPECT_TRUE(on.contains("Report a bug") && !on.contains("not selected")) << on.toStdString();
    }
    // Written through the field's editable text, as the pasted token went in by its own keys:
    // keys typed at the display land in whichever window has the keyboard, and on a busy machine
    // the closing tray menu can hand it back to the main window after the composer took it.
    ASSERT_TRUE(atspi.setText(*message, "The kettle alert is lovely."));
    std::optional<Node> send;
    ASSERT_TRUE(spinUntil([&] {
      constexpr int kEnabled = 8;
      return (send = button("Send")) && atspi.hasState(*send, kEnabled);
    }));
    // The first send fails: it is heard, and the focus is back on Send for another try.
    feedback.script("POST", "/report", {500, "{}"});
    ASSERT_TRUE(atspi.grabFocus(*send));
    ASSERT_TRUE(orca.says("Send")) << orca.spoken().toStdString();
    const qsizetype from = orca.spoken().size();
    outputOf("xdotool", {"key", "Return"});
    EXPECT_TRUE(orca.says("Check your connection")) << "the failure went unsaid:\n" << saidSince(from).toStdString();
    std::printf("[orca] a failed send:\n%s\n", qPrintable(saidSince(from)));
    // The focus rests on Send while it is off: nothing on the way to the result is read out.
    EXPECT_FALSE(saidSince(from).contains("Close")) << "a control on the way was read:\n"
                                                    << saidSince(from).toStdString();
    ASSERT_TRUE(spinUntil([&] {
      constexpr int kEnabled = 8;
      return (send = button("Send")) && atspi.hasState(*send, kEnabled);
    }));
    ASSERT_TRUE(atspi.act(*send, "Press"));
    EXPECT_TRUE(orca.says("Thank you")) << "the thanks went unsaid:\n" << orca.spoken().toStdString();
  }

  QStringList pairs;
  for (qsizetype i = 2; i + 2 <= token.size(); ++i) pairs << token.mid(i, 2);
  const QString spoken = orca.spoken();
  QStringList said;
  for (const QString& p : pairs)
    if (spoken.contains(p)) said << p;
  EXPECT_TRUE(said.isEmpty()) << "Orca said the token's " << said.join(", ").toStdString();
  std::printf("[orca] what Orca said:\n%s\n", qPrintable(spoken));
}

}  // namespace
