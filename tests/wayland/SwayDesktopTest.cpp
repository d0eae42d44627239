#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/Profile.h"
#include "platform/Settings.h"
#include "support/Spin.h"
#include "ui/Theme.h"

// The built application as a user meets it on a Wayland desktop made of Debian's own parts:
// sway (headless, pixman renderer) as the compositor, waybar with its tray module as the panel,
// dunst as the notification server, all on a private session bus that activates nothing. The
// program starts that session itself (see main) and, inside it, the desktop and the application.

namespace {

constexpr const char* kSessionVar = "TIDEWICK_SWAY_SESSION";
constexpr int kWidth = 1280, kHeight = 800, kBar = 32;
const QColor kDarkBar(0x1f, 0x1f, 0x21), kLightBar(0xf0, 0xf0, 0xed);

QString tool(const char* name) { return QStandardPaths::findExecutable(QString::fromLatin1(name)); }

// What a tool prints, or nothing when it fails.
QByteArray run(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(program, args);
  if (!p.waitForFinished(kPatienceMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
  return p.readAllStandardOutput();
}

// WCAG's contrast ratio, as the application's own palette gate measures it.
double contrast(const QColor& a, const QColor& b) {
  auto rgb = [](const QColor& c) { return RGB{c.redF(), c.greenF(), c.blueF()}; };
  return Ink::contrast(rgb(a), rgb(b));
}
int distance(const QColor& a, const QColor& b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// One Notify call as the bus carried it.
struct Notify {
  QStringList strings;  // app name, icon, summary, body
  QStringList actions;
  std::optional<int> expireTimeout;
  QString summary() const { return strings.value(2); }
  QString body() const { return strings.value(3); }
};

// Reads dbus-monitor's text: the arguments of a call sit three spaces in, an array's items deeper.
QList<Notify> parseNotifies(const QString& text) {
  QList<Notify> out;
  static const QRegularExpression value(R"(^(\s+)(string|int32|uint32) (.*)$)");
  bool inActions = false;
  int arrays = 0;
  for (const QString& line : text.split('\n')) {
    if (line.startsWith("method call") && line.contains("member=Notify")) {
      out.append(Notify{});
      arrays = 0;
      inActions = false;
      continue;
    }
    if (out.isEmpty()) continue;
    if (line.startsWith("method call") || line.startsWith("signal") || line.startsWith("method return")) {
      inActions = false;
      arrays = 99;  // another message: nothing more of this call
      continue;
    }
    if (arrays == 99) continue;
    const bool top = line.startsWith("   ") && !line.startsWith("    ");
    if (top && line.trimmed() == "array [") {
      inActions = ++arrays == 1;
      continue;
    }
    if (top && line.trimmed() == "]") {
      inActions = false;
      continue;
    }
    const auto m = value.match(line);
    if (!m.hasMatch()) continue;
    QString v = m.captured(3);
    if (m.captured(2) == "string") v = v.mid(1, v.size() - 2);
    if (top && m.captured(2) == "string") out.last().strings << v;
    else if (top && m.captured(2) == "int32") out.last().expireTimeout = v.toInt();
    else if (inActions && m.captured(2) == "string") out.last().actions << v;
  }
  return out;
}

std::string describe(const QList<QJsonObject>& views) {
  QJsonArray a;
  for (const QJsonObject& v : views)
    a.append(QJsonObject{{"name", v.value("name")}, {"app_id", v.value("app_id")}, {"rect", v.value("rect")}});
  return QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString();
}

class SwayDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop = new World;
    problem = desktop->start();
  }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(problem.isEmpty()) << problem.toStdString() << desktop->logs().toStdString(); }

  struct World {
    // A folder of each start's own: a profile signed in by an earlier start brings no sign-in.
    QString root = [] {
      static int starts = 0;
      const QString r = qEnvironmentVariable(kSessionVar) + "/" + QString::number(++starts);
      QDir().mkpath(r);
      return r;
    }();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    std::vector<std::unique_ptr<QProcess>> procs;
    QProcess* monitor = nullptr;
    QProcess* app = nullptr;
    QString swaySocket;

    ~World() {
      // The application first, then the desktop it ran on.
      for (auto it = procs.rbegin(); it != procs.rend(); ++it) {
        QProcess& p = **it;
        if (p.state() == QProcess::NotRunning) continue;
        p.terminate();
        if (!p.waitForFinished(20000)) {
          p.kill();
          p.waitForFinished();
        }
      }
    }

    QProcess* spawn(const QString& name, const QString& program, const QStringList& args,
                    const QProcessEnvironment& e) {
      auto p = std::make_unique<QProcess>();
      p->setProcessEnvironment(e);
      p->setStandardErrorFile(root + "/" + name + ".log");
      if (name != "monitor") p->setStandardOutputFile(root + "/" + name + ".out");
      p->start(program, args);
      p->waitForStarted(kPatienceMs);
      procs.push_back(std::move(p));
      return procs.back().get();
    }

    bool onBus(const char* name) {
      QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
      return bus && bus->isServiceRegistered(QString::fromLatin1(name));
    }

    QString logs() const {
      QString out;
      for (const char* n : {"sway", "waybar", "dunst", "monitor", "standin", "tidewick"}) {
        QFile f(root + "/" + n + ".log");
        if (f.open(QIODevice::ReadOnly))
          out += QString("\n--- %1 ---\n").arg(n) + QString::fromUtf8(f.readAll().right(3000));
      }
      return out;
    }

    QString start() {
      for (const char* t : {"sway", "swaymsg", "waybar", "dunst", "dunstctl", "grim", "dbus-monitor"})
        if (tool(t).isEmpty()) return QString("%1 is not installed: scripts/setup installs it").arg(t);
      env.remove("DISPLAY");
      env.remove("WAYLAND_DISPLAY");
      const QString runtime = env.value("XDG_RUNTIME_DIR");

      QFile conf(root + "/sway.conf");
      if (!conf.open(QIODevice::WriteOnly)) return "cannot write the sway configuration";
      conf.write(QString("output HEADLESS-1 resolution %1x%2 position 0 0\n").arg(kWidth).arg(kHeight).toUtf8());
      conf.close();
      QProcessEnvironment swayEnv = env;
      swayEnv.insert("WLR_BACKENDS", "headless");
      swayEnv.insert("WLR_RENDERER", "pixman");
      swayEnv.insert("WLR_LIBINPUT_NO_DEVICES", "1");
      QProcess* sway = spawn("sway", tool("sway"), {"-c", conf.fileName()}, swayEnv);
      QString display;
      const bool up = spinUntil([&] {
        QThread::msleep(50);
        if (sway->state() != QProcess::Running) return true;
        for (const QFileInfo& f : QDir(runtime).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
          if (f.fileName().startsWith("sway-ipc.") && f.fileName().endsWith(".sock")) swaySocket = f.filePath();
          if (f.fileName().startsWith("wayland-") && !f.fileName().endsWith(".lock")) display = f.fileName();
        }
        return !swaySocket.isEmpty() && !display.isEmpty();
      });
      if (!up || sway->state() != QProcess::Running) return "sway did not start";
      env.insert("WAYLAND_DISPLAY", display);
      env.insert("SWAYSOCK", swaySocket);

      // Two bars, one dark and one light, each with the tray: the item is drawn on both.
      QJsonArray bars;
      for (const char* name : {"dark", "light"}) {
        QJsonObject bar{{"name", name},
                        {"layer", "top"},
                        {"position", QString(name) == "dark" ? "top" : "bottom"},
                        {"height", kBar},
                        {"modules-right", QJsonArray{"tray"}},
                        {"tray", QJsonObject{{"icon-size", 22}, {"spacing", 6}}}};
        bars.append(bar);
      }
      QFile barConf(root + "/waybar.json"), barStyle(root + "/waybar.css");
      if (!barConf.open(QIODevice::WriteOnly) || !barStyle.open(QIODevice::WriteOnly))
        return "cannot write waybar's files";
      barConf.write(QJsonDocument(bars).toJson());
      barConf.close();
      barStyle.write(QString("* { border: none; border-radius: 0; min-height: 0; }\n"
                             "window#waybar.dark { background: %1; }\n"
                             "window#waybar.light { background: %2; }\n"
                             "#tray { padding: 0 12px; }\n")
                         .arg(kDarkBar.name(), kLightBar.name())
                         .toUtf8());
      barStyle.close();
      QProcessEnvironment barEnv = env;
      barEnv.insert("GDK_BACKEND", "wayland");
      barEnv.insert("NO_AT_BRIDGE", "1");  // no accessibility bus on this one
      spawn("waybar", tool("waybar"), {"-c", barConf.fileName(), "-s", barStyle.fileName()}, barEnv);
      if (!spinUntil([&] { return QThread::msleep(20), onBus("org.kde.StatusNotifierWatcher"); }))
        return "waybar's tray never took the status-notifier watcher's name";

      spawn("dunst", tool("dunst"), {}, env);
      if (!spinUntil([&] { return QThread::msleep(20), onBus("org.freedesktop.Notifications"); }))
        return "dunst never took the notification server's name";

      monitor =
          spawn("monitor", tool("dbus-monitor"),
                {"--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"}, env);
      // It prints the bus's greeting once it is a monitor. The event loop's turns read that into
      // the buffer too, where a wait for more to come no longer sees it: the buffer is what tells.
      if (!spinUntil([&] { return monitor->bytesAvailable() > 0 || monitor->state() != QProcess::Running; }) ||
          monitor->state() != QProcess::Running)
        return "dbus-monitor did not start";

      // The stand-in service, and a throwaway profile pointed at it.
      const QString info = root + "/standin.info";
      spawn("standin", qEnvironmentVariable("TIDEWICK_STANDIN"), {"--port", "0", "--info", info}, env);
      if (!spinUntil([&] { return QThread::msleep(20), QFile::exists(info); }))
        return "the stand-in service did not start";
      QFile infoFile(info);
      if (!infoFile.open(QIODevice::ReadOnly)) return "cannot read the stand-in's address";
      QString apiBase, token;
      for (const QString& l : QString::fromUtf8(infoFile.readAll()).split('\n')) {
        if (l.startsWith("apiBase=")) apiBase = l.mid(8);
        if (l.startsWith("token=")) token = l.mid(6);
      }
      const QString profile = root + "/profile";
      if (!Settings::apiBase.set(*Profile::storeOf(profile), apiBase)) return "cannot write the profile";

      QProcessEnvironment appEnv = env;
      for (const char* d : {"data", "config", "cache", "state"}) QDir(root).mkpath(d);
      appEnv.insert("XDG_DATA_HOME", root + "/data");
      appEnv.insert("XDG_CONFIG_HOME", root + "/config");
      appEnv.insert("XDG_CACHE_HOME", root + "/cache");
      appEnv.insert("XDG_STATE_HOME", root + "/state");
      appEnv.insert("TIDEWICK_PROFILE_DIR", profile);
      appEnv.insert("TIDEWICK_DEMO_TOKEN", token);
      appEnv.insert("TIDEWICK_LOG_STDERR", "1");
      appEnv.insert("QT_QPA_PLATFORM", "wayland");
      // The feedback banner offers itself two seconds after launch.
      appEnv.insert("FEEDBACK_QA_OFFER", "1");
      app = spawn("tidewick", qEnvironmentVariable("TIDEWICK_BINARY"), {}, appEnv);
      if (app->state() != QProcess::Running) return "Tidewick did not start";
      return {};
    }

    QProcessEnvironment toolEnv() const { return env; }

    // The application's views that sway maps: (id, rect) of each. Sway floats a window of a fixed
    // size, as the tray panel is, and tiles the main window: `floatingOnly` answers the panels.
    QList<QJsonObject> appViews(bool floatingOnly = false) {
      QList<QJsonObject> out;
      const QByteArray tree = run(tool("swaymsg"), {"-s", swaySocket, "-r", "-t", "get_tree"}, env);
      std::function<void(const QJsonObject&, bool)> walk = [&](const QJsonObject& n, bool floating) {
        if (n.value("pid").toInteger() == app->processId() && (floating || !floatingOnly)) out << n;
        for (const char* k : {"nodes", "floating_nodes"})
          for (const QJsonValue& c : n.value(k).toArray())
            walk(c.toObject(), floating || QLatin1String(k) == QLatin1String("floating_nodes"));
      };
      const QJsonObject root = QJsonDocument::fromJson(tree).object();
      if (root.value("type").toString() != "root") ADD_FAILURE() << "sway gave no tree: " << tree.toStdString();
      walk(root, false);
      return out;
    }

    QString notifyText;
    QList<Notify> notifies() {
      if (monitor) notifyText += QString::fromUtf8(monitor->readAllStandardOutput());
      return parseNotifies(notifyText);
    }

    QImage shot() {
      const QString file = root + "/shot.png";
      QFile::remove(file);
      run(tool("grim"), {file}, env);
      return QImage(file);
    }
  };

  static World* desktop;
  static QString problem;
};
SwayDesktop::World* SwayDesktop::desktop = nullptr;
QString SwayDesktop::problem;

// A notice (the sign-in card) reaches dunst as a notification with its own expiry; neither it
// nor the feedback banner maps a window of its own: only the main window and, when opened, the
// tray panel are the application's windows on sway.
TEST_F(SwayDesktop, ANoticeIsANotificationAndMapsNoWindow) {
  World& w = *desktop;
  std::optional<Notify> signedIn;
  ASSERT_TRUE(spinUntil([&] {
    QThread::msleep(20);
    for (const Notify& n : w.notifies())
      if (n.summary() == "Signed in to Tidewick") signedIn = n;
    return signedIn.has_value() || w.app->state() != QProcess::Running;
  })) << "no notice reached the notification server"
      << w.logs().toStdString();
  ASSERT_TRUE(signedIn) << "Tidewick ended" << w.logs().toStdString();
  EXPECT_TRUE(signedIn->body().startsWith("Watching every alert and package for ")) << signedIn->body().toStdString();
  EXPECT_EQ(signedIn->expireTimeout, 6500);
  // dunst has it: shown now, or in its history once closed.
  auto dunstHas = [&] {
    const QByteArray shown = run(tool("dunstctl"), {"count", "displayed"}, w.toolEnv()).trimmed();
    const QByteArray history = run(tool("dunstctl"), {"history"}, w.toolEnv());
    return shown.toInt() > 0 || history.contains("Signed in to Tidewick");
  };
  EXPECT_TRUE(spinUntil([&] { return QThread::msleep(50), dunstHas(); })) << "dunst shows nothing";

  // Sway maps no window of the application's beside the main window: no notice card, and no
  // feedback banner (offered two seconds after launch) of its own.
  const QList<QJsonObject> views = w.appViews();
  EXPECT_LE(views.size(), 1) << "a window beside the main window: " << describe(views);
}

// waybar's tray shows the application's item on a dark and a light bar (its pixels are
// measured and reported); activating the item opens the tray panel as a window of its own.
TEST_F(SwayDesktop, TheTrayItemShowsAndOpensThePanelAsAWindow) {
  World& w = *desktop;
  QDBusConnection bus = QDBusConnection::sessionBus();
  QString item;
  ASSERT_TRUE(spinUntil([&] {
    QThread::msleep(50);
    QDBusMessage get = QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << "org.kde.StatusNotifierWatcher"
        << "RegisteredStatusNotifierItems";
    const QDBusMessage reply = bus.call(get);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      const QStringList items = reply.arguments().first().value<QDBusVariant>().variant().toStringList();
      if (!items.isEmpty()) item = items.first();
    }
    return !item.isEmpty() || w.app->state() != QProcess::Running;
  })) << "no item registered with waybar's watcher";
  ASSERT_FALSE(item.isEmpty()) << "Tidewick ended" << w.logs().toStdString();

  // The item's pixels on each bar: those that differ from the bar's own colour.
  struct Bar {
    const char* name;
    int top;
    QColor ground;
    int pixels = 0;
    double best = 1, mean = 1;
  };
  Bar bars[] = {{"dark", 0, kDarkBar}, {"light", kHeight - kBar, kLightBar}};
  auto measure = [&](const QImage& img, Bar& b) {
    b.pixels = 0;
    b.best = 1;
    double sumR = 0, sumG = 0, sumB = 0;
    for (int y = b.top; y < b.top + kBar && y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        if (distance(c, b.ground) <= 6) continue;
        ++b.pixels;
        b.best = std::max(b.best, contrast(c, b.ground));
        sumR += c.redF(), sumG += c.greenF(), sumB += c.blueF();
      }
    if (b.pixels) b.mean = contrast(QColor::fromRgbF(sumR / b.pixels, sumG / b.pixels, sumB / b.pixels), b.ground);
  };
  QImage img;
  const bool drawn = spinUntil([&] {
    QThread::msleep(100);
    img = w.shot();
    if (img.isNull()) return false;
    for (Bar& b : bars) measure(img, b);
    return bars[0].pixels >= 20 && bars[1].pixels >= 20;
  });
  img.save(w.root + "/tray.png");
  for (const Bar& b : bars) {
    std::printf("waybar %s bar %s: %d item pixels, contrast %.2f:1 at best, %.2f:1 of their mean colour\n", b.name,
                qPrintable(b.ground.name()), b.pixels, b.best, b.mean);
    RecordProperty(std::string(b.name) + "_bar_contrast", QString::number(b.mean, 'f', 2).toStdString());
  }
  EXPECT_TRUE(drawn) << "waybar's tray draws no item";
  // waybar draws the item as it is: it must read on a dark bar and a light one alike.
  for (const Bar& b : bars) EXPECT_GE(b.best, 3.0) << "the item does not stand out from the " << b.name << " bar";

  // Activating the item (what a click in waybar's tray does) opens the panel as one more window.
  // A first launch opens the main window too. When this test ran first, that window could map
  // after the panel, counted in with it (so the panel seemed never to close) and took the focus
  // from it (a panel that loses the focus closes): so the main window is awaited first, and only
  // floating views, the panels, are counted.
  EXPECT_TRUE(spinUntil([&] { return QThread::msleep(50), w.appViews().size() > w.appViews(true).size(); }))
      << "the first launch mapped no main window: " << describe(w.appViews());
  const int before = int(w.appViews(true).size());
  EXPECT_EQ(before, 0) << describe(w.appViews());
  const int slash = int(item.indexOf('/'));
  const QString service = slash > 0 ? item.left(slash) : item;
  const QString path = slash > 0 ? item.mid(slash) : QStringLiteral("/StatusNotifierItem");
  auto activate = [&] {
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, "org.kde.StatusNotifierItem", "Activate");
    m << 0 << 0;
    return bus.call(m).type() == QDBusMessage::ReplyMessage;
  };
  ASSERT_TRUE(activate());
  EXPECT_TRUE(spinUntil([&] { return QThread::msleep(50), int(w.appViews(true).size()) == before + 1; }))
      << "the panel did not open as a window: " << describe(w.appViews());
  // A second activation closes it again, so the other test sees the windows it expects.
  ASSERT_TRUE(activate());
  EXPECT_TRUE(spinUntil([&] { return QThread::msleep(50), int(w.appViews(true).size()) == before; }))
      << "the panel did not close: " << describe(w.appViews());
}

// Starts this program again inside a desktop session of its own: a private session bus with its
// own configuration (nothing is activated; each service is started by the test), a HOME and a
// runtime folder only it uses, as an unprivileged user when it runs as root.
int enterSession(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  for (const char* t : {"dbus-run-session", "setpriv", "env"})
    if (tool(t).isEmpty()) {
      std::fprintf(stderr, "%s is missing\n", t);
      return 1;
    }
  // As root the folder is handed to nobody: under /tmp, where nobody can reach it.
  QTemporaryDir scratch((geteuid() == 0 ? QStringLiteral("/tmp") : QDir::tempPath()) + "/tidewick-sway-XXXXXX");
  if (!scratch.isValid()) return 1;
  const QString root = scratch.path();
  for (const char* d : {"home", "runtime", "services", "session"}) QDir(root).mkpath(d);
  QFile::setPermissions(root + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile conf(root + "/bus.conf");
  if (!conf.open(QIODevice::WriteOnly)) return 1;
  conf.write(QString(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=%1/runtime</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                 .arg(root)
                 .toUtf8());
  conf.close();

  QStringList command;
  if (geteuid() == 0) {
    // sway refuses to run as root: the whole session runs as nobody, in folders it owns.
    const passwd* pw = getpwnam("nobody");
    if (!pw) {
      std::fprintf(stderr, "no user nobody to run the desktop as\n");
      return 1;
    }
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    if (chown(qPrintable(root), pw->pw_uid, pw->pw_gid) != 0) return 1;
    while (it.hasNext())
      if (chown(qPrintable(it.next()), pw->pw_uid, pw->pw_gid) != 0) return 1;
    command << tool("setpriv") << QString("--reuid=%1").arg(pw->pw_uid) << QString("--regid=%1").arg(pw->pw_gid)
            << "--clear-groups"
            << "--";
  }
  command << tool("env") << "-u"
          << "DISPLAY"
          << "-u"
          << "WAYLAND_DISPLAY"
          << "-u"
          << "XDG_CONFIG_HOME"
          << "-u"
          << "XDG_DATA_HOME"
          << "-u"
          << "XDG_CACHE_HOME"
          << "-u"
          << "XDG_STATE_HOME"
          << "-u"
          << "TMPDIR"
          << "HOME=" + root + "/home"
          << "XDG_RUNTIME_DIR=" + root + "/runtime" << QString(kSessionVar) + "=" + root + "/session"
          << tool("dbus-run-session") << "--config-file=" + conf.fileName() << "--"
          << QCoreApplication::applicationFilePath();
  for (int i = 1; i < argc; ++i) command << QString::fromLocal8Bit(argv[i]);
  QProcess session;
  session.setProcessChannelMode(QProcess::ForwardedChannels);
  session.start(command.takeFirst(), command);
  if (!session.waitForStarted(kPatienceMs)) return 1;
  session.waitForFinished(-1);
  return session.exitStatus() == QProcess::NormalExit ? session.exitCode() : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty(kSessionVar)) return enterSession(argc, argv);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
