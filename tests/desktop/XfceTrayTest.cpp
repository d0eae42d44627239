#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "StandIn.h"
#include "core/API.h"
#include "core/Fixtures.h"
#include "foundation/Processes.h"
#include "journey/TrayItem.h"
#include "support/Need.h"
#include "support/Openbox.h"
#include "support/RecordingBrowser.h"
#include "support/Spin.h"
#include "ui/Theme.h"

// The application on the desktop parts a user meets on X11, from Debian: xfce4-panel's status
// tray, tint2's X11 tray and dunst under openbox, and i3, each started here on the private bus,
// which activates nothing.
namespace {

constexpr const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";
constexpr int kPanelHeight = 26;

bool onBus(const QString& name) {
  auto* bus = QDBusConnection::sessionBus().interface();
  return bus && bus->isServiceRegistered(name);
}

// A program this test starts and ends; what it wrote is kept for a failure's message.
class Child {
 public:
  ~Child() { stop(); }
  bool start(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    p_.setProgram(program);
    p_.setArguments(args);
    p_.setProcessEnvironment(env);
    p_.setProcessChannelMode(QProcess::MergedChannels);
    p_.start();
    return p_.waitForStarted(kPatienceMs);
  }
  void stop() {
    if (p_.state() == QProcess::NotRunning) return;
    p_.terminate();
    if (!p_.waitForFinished(kPatienceMs)) {
      p_.kill();
      p_.waitForFinished();
    }
  }
  bool running() const { return p_.state() == QProcess::Running; }
  QString output() {
    out_ += QString::fromUtf8(p_.readAll());
    return out_.right(6000);
  }
  QProcess& process() { return p_; }

 private:
  QProcess p_;
  QString out_;
};

QString run(const QString& program, const QStringList& args, const QProcessEnvironment& env, int* status = nullptr) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(program, args);
  p.waitForFinished(kPatienceMs);
  if (status) *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Whether an X11 system tray has taken the display's first screen: the _NET_SYSTEM_TRAY_S0
// selection has an owner.
bool x11TrayOwned() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool owned = false;
  if (c && !xcb_connection_has_error(c)) {
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    if (a) {
      xcb_get_selection_owner_reply_t* o =
          xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a->atom), nullptr);
      owned = o && o->owner != XCB_WINDOW_NONE;
      std::free(o);
    }
    std::free(a);
  }
  if (c) xcb_disconnect(c);
  return owned;
}

// Why the last grab gave no image, for a failure's message.
QString& grabTrouble() {
  static QString why;
  return why;
}

// The whole screen as the X server holds it (xwd's dump of the root window).
QImage grabScreen(const QProcessEnvironment& env) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start("xwd", {"-root", "-screen", "-silent"});
  p.waitForFinished(kPatienceMs);
  const QByteArray d = p.readAllStandardOutput();
  grabTrouble() = QString("xwd gave %1 bytes: %2").arg(d.size()).arg(QString::fromUtf8(p.readAllStandardError()));
  if (d.size() < 100) return {};
  auto word = [&](int i) { return qFromBigEndian<quint32>(d.constData() + 4 * i); };
  const quint32 headerSize = word(0), width = word(4), height = word(5), byteOrder = word(7), bpp = word(11),
                bytesPerLine = word(12), colours = word(19);
  const qint64 offset = qint64(headerSize) + qint64(colours) * 12;
  grabTrouble() += QString(" %1x%2 at %3 bits, %4 bytes a line").arg(width).arg(height).arg(bpp).arg(bytesPerLine);
  // xwd gives a 24-bit depth as 24 bits a pixel while each pixel takes four bytes of the line.
  if (width == 0 || bytesPerLine / width != 4 || offset + qint64(bytesPerLine) * height > d.size()) return {};
  QImage img(int(width), int(height), QImage::Format_RGB32);
  for (quint32 y = 0; y < height; ++y) {
    const char* line = d.constData() + offset + qint64(y) * bytesPerLine;
    auto* out = reinterpret_cast<QRgb*>(img.scanLine(int(y)));
    for (quint32 x = 0; x < width; ++x)
      out[x] = 0xff000000u |
               (byteOrder == 0 ? qFromLittleEndian<quint32>(line + 4 * x) : qFromBigEndian<quint32>(line + 4 * x));
  }
  return img;
}

// WCAG's contrast ratio, as the application's own palette gate measures it.
double contrast(QRgb a, QRgb b) {
  auto rgb = [](QRgb c) { return RGB{qRed(c) / 255.0, qGreen(c) / 255.0, qBlue(c) / 255.0}; };
  return Ink::contrast(rgb(a), rgb(b));
}

// The panel across the top of the screen.
QImage panelStrip(const QImage& screen) {
  return screen.isNull() ? QImage() : screen.copy(0, 0, screen.width(), kPanelHeight);
}

// The panel's own colour: the commonest colour of its strip.
QRgb background(const QImage& strip) {
  QHash<QRgb, int> counts;
  for (int y = 0; y < strip.height(); ++y)
    for (int x = 0; x < strip.width(); ++x) ++counts[strip.pixel(x, y)];
  QRgb best = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) best = it.key(), most = it.value();
  return best;
}

// Where the item drew on the panel: the box around the pixels that differ from the panel as it
// was without it.
QRect changedBox(const QImage& before, const QImage& after) {
  QRect box;
  for (int y = 0; y < std::min(before.height(), after.height()); ++y)
    for (int x = 0; x < std::min(before.width(), after.width()); ++x)
      if (before.pixel(x, y) != after.pixel(x, y)) box |= QRect(x, y, 1, 1);
  return box;
}

struct Contrast {
  int pixels = 0;        // pixels the item changed on the panel
  double best = 0;       // the highest contrast of one of them against the panel
  double twentieth = 0;  // the contrast that the best 20 of them reach
};

// What the item drew: the pixels that differ from the panel as it was without it.
Contrast measure(const QImage& before, const QImage& after, QRgb panel) {
  std::vector<double> ratios;
  for (int y = 0; y < std::min(before.height(), after.height()); ++y)
    for (int x = 0; x < std::min(before.width(), after.width()); ++x)
      if (before.pixel(x, y) != after.pixel(x, y)) ratios.push_back(contrast(after.pixel(x, y), panel));
  std::sort(ratios.rbegin(), ratios.rend());
  Contrast c;
  c.pixels = int(ratios.size());
  if (!ratios.empty()) c.best = ratios.front();
  if (ratios.size() >= 20) c.twentieth = ratios[19];
  return c;
}

// A desktop on the shared display with Tidewick started in it, and what a test sees of its
// windows there.
class X11Desktop : public ::testing::Test {
 protected:
  void startApp(QProcessEnvironment env) {
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TIDEWICK_LOG_STDERR", "1");
    ASSERT_TRUE(app_.start(appBinary(), {}, env));
  }

  void waitForLaunch() {
    ASSERT_TRUE(spinUntil([&] { return app_.output().contains("launched "); }))
        << "the application never finished launching\n"
        << app_.output().toStdString();
  }

  // Where a window is on the screen, as the X server has it; empty while it is not viewable.
  QRect frameOf(const QString& window) {
    const QString info = run("xwininfo", {"-id", window}, env_);
    auto field = [&](const char* name) {
      const QRegularExpressionMatch m = QRegularExpression(QString(name) + R"(:\s+(-?\d+))").match(info);
      return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    if (!info.contains("IsViewable")) return {};
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
  }

  // The frame the window manager put around a window, where the X server has it: the window
  // itself when nothing took it in. Empty while it is not viewable.
  QRect managerFrameOf(QString window) {
    for (int depth = 0; depth < 8; ++depth) {
      const QRegularExpressionMatch parent =
          QRegularExpression(R"(Parent window id: (0x[0-9a-f]+)( \(the root window\))?)")
              .match(run("xwininfo", {"-id", window, "-tree"}, env_));
      if (!parent.hasMatch() || !parent.captured(2).isEmpty()) break;
      window = parent.captured(1);
    }
    return frameOf(window);
  }

  // The application's window that shows once `act` has run and was not on show before; empty if none comes.
  QString windowOpenedBy(const std::function<void()>& act) {
    auto shown = [&] {
      return run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(app_.process().processId())}, env_)
          .split('\n', Qt::SkipEmptyParts);
    };
    const QStringList before = shown();
    act();
    QString window;
    spinUntil([&] {
      for (const QString& w : shown())
        if (!before.contains(w)) window = w.trimmed();
      return !window.isEmpty();
    });
    return window;
  }

  // A click of a mouse button at a point of the screen. xdotool's --sync waits for the pointer to
  // move, which a pointer already there never does (it gave up after 15 s): it moves only when it
  // is elsewhere.
  void clickAt(const QPoint& at, int button) {
    const QString x = QString::number(at.x()), y = QString::number(at.y());
    const bool there = run("xdotool", {"getmouselocation"}, env_).startsWith("x:" + x + " y:" + y + " ");
    run("xdotool",
        (there ? QStringList() : QStringList{"mousemove", "--sync", x, y}) +
            QStringList{"click", QString::number(button)},
        env_);
  }
  void leftClick(const QPoint& at) { clickAt(at, 1); }

  // The icon Tidewick put into an X11 tray: its small window in a bar along the top as tall as
  // `bar`; empty while there is none.
  QRect embeddedIcon(int bar = kPanelHeight) {
    for (const QString& w :
         run("xdotool", {"search", "--onlyvisible", "--classname", "^tidewick$"}, env_).split('\n', Qt::SkipEmptyParts))
      if (const QRect r = frameOf(w.trimmed()); !r.isEmpty() && r.width() <= 64 && r.bottom() < bar) return r;
    return {};
  }

  // The application's main window while it is on show; empty while it is not.
  QString mainWindow() {
    return run("xdotool",
               {"search", "--all", "--onlyvisible", "--pid", QString::number(app_.process().processId()), "--name",
                "^Tidewick$"},
               env_)
        .section('\n', 0, 0)
        .trimmed();
  }

  // The tray panel that a left click on the icon opens, where the X server has it; empty if none
  // opened.
  QRect panelOpenedByClickOn(const QRect& icon) {
    const QString window = windowOpenedBy([&] { leftClick(icon.center()); });
    QRect at;
    if (!window.isEmpty()) spinUntil([&] { return (at = frameOf(window)).width() > 1; });
    return at;
  }

  // A tray panel opened from an icon in a bar along the screen's top, `bar` tall: below the bar,
  // under the icon.
  void expectUnderTheIcon(const QRect& panel, const QRect& icon, int bar) {
    ASSERT_FALSE(panel.isEmpty()) << "no panel opened on the click\n" << app_.output().toStdString();
    EXPECT_GE(panel.top(), bar) << "the panel at " << panel.left() << "," << panel.top() << " covers the bar";
    EXPECT_LE(panel.top(), bar + 24) << "the panel at " << panel.left() << "," << panel.top()
                                     << " is not just under the bar";
    EXPECT_TRUE(panel.left() <= icon.center().x() && icon.center().x() <= panel.right())
        << "the icon at x " << icon.center().x() << " is not above the panel at " << panel.left() << ".."
        << panel.right();
  }

  AppWorld world_;
  QProcessEnvironment env_;
  Child app_;
};

class XfceDesktop : public X11Desktop {
 protected:
  void SetUp() override {
    NEED(qEnvironmentVariableIsEmpty("DISPLAY") ? "no display. Run under scripts/with-desktop." : "");
    for (const char* tool : {"openbox", "xfce4-panel", "dunst", "dunstctl", "xwd", "dbus-monitor", "xdg-open"})
      ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing: scripts/setup installs it";
    ASSERT_TRUE(QFileInfo(kXfconfd).isExecutable()) << kXfconfd << " is missing: scripts/setup installs xfce4-panel";
    for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications", "org.xfce.Xfconf"})
      ASSERT_FALSE(onBus(name)) << name << " is already on the test's bus: another program serves it";
    env_ = world_.env;
    // xdg-open finds the test's browser through the world's own mimeapps.list, whatever desktop runs the tests.
    for (const char* v :
         {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "BROWSER", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION"})
      env_.remove(v);
    ASSERT_TRUE(windowManager_.start(env_)) << "no window manager on the display";
  }

  void TearDown() override {
    app_.stop();
    panel_.stop();
    xfconfd_.stop();
    dunst_.stop();
  }

  // The panel's settings, as xfconfd reads them: one panel across the top holding only the
  // status tray (after a spacer that takes the rest of the bar, at the right end), in the dark or
  // the light variant of the desktop's theme. Its ground is the theme's own colour, set outright:
  // left to the theme, the panel sometimes came up with a clear window, which without a
  // compositor shows black.
  void writePanelSettings(bool dark, bool atTheEnd = false) {
    const QString folder = world_.root.path() + "/config/xfce4/xfconf/xfce-perchannel-xml";
    QDir().mkpath(folder);
    QFile f(folder + "/xfce4-panel.xml");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="%1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="size" type="uint" value="%2"/>
      <property name="background-style" type="uint" value="1"/>
      <property name="background-rgba" type="array">
        <value type="double" value="%3"/>
        <value type="double" value="%3"/>
        <value type="double" value="%3"/>
        <value type="double" value="1"/>
      </property>
      <property name="plugin-ids" type="array">
        %4<value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
    <property name="plugin-2" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
  </property>
</channel>
)")
                .arg(dark ? "true" : "false")
                .arg(kPanelHeight)
                .arg(dark ? "0.208" : "0.961")
                .arg(atTheEnd ? R"(<value type="int" value="2"/>)" : "")
                .toUtf8());
  }

  // xfconfd (which the panel reads its settings from) and the panel; the tray's watcher comes
  // with the panel's status tray, and the panel is on screen when two grabs agree.
  void startPanel(bool dark, bool atTheEnd = false) {
    xfconfd_.stop();
    ASSERT_NO_FATAL_FAILURE(writePanelSettings(dark, atTheEnd));
    ASSERT_TRUE(xfconfd_.start(kXfconfd, {}, env_));
    ASSERT_TRUE(spinUntil([] { return onBus("org.xfce.Xfconf"); })) << xfconfd_.output().toStdString();
    ASSERT_TRUE(panel_.start("xfce4-panel", {}, env_));
    ASSERT_TRUE(spinUntil([] { return onBus("org.kde.StatusNotifierWatcher"); }))
        << "the panel's status tray took no watcher name\n"
        << panel_.output().toStdString();
  }

  // tint2 across the top with only its system tray, the XEmbed kind: no StatusNotifierWatcher.
  // `items` are tint2's (S the tray, F a spacer). Ready once its tray holds the selection.
  bool startTint2(const QString& items = "S") {
    const QString rc = world_.root.path() + "/tint2rc";
    QFile f(rc);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    f.write(QStringLiteral("rounded = 0\nborder_width = 0\nbackground_color = #353535 100\nborder_color = #000000 0\n"
                           "panel_items = %2\npanel_position = top center horizontal\npanel_size = 100% %1\n"
                           "panel_margin = 0 0\npanel_padding = 0 0 0\npanel_background_id = 1\npanel_layer = top\n"
                           "panel_dock = 0\nwm_menu = 0\ndisable_transparency = 1\nstrut_policy = follow_size\n"
                           "systray_padding = 4 2 4\nsystray_background_id = 0\nsystray_icon_size = 20\n"
                           "systray_monitor = 1\n")
                .arg(kPanelHeight)
                .arg(items)
                .toUtf8());
    f.close();
    return panel_.start("tint2", {"-c", rc}, env_) && spinUntil(x11TrayOwned);
  }

  void stopPanel() {
    panel_.stop();
    ASSERT_TRUE(spinUntil([] { return !onBus("org.kde.StatusNotifierWatcher"); }));
  }

  // The panel drawn and still: two grabs in a row agree and show something other than the root.
  QImage settledStrip() {
    QImage last;
    QImage settled;
    spinUntil([&] {
      const QImage now = panelStrip(grabScreen(env_));
      if (!now.isNull()) grabTrouble() = QString("the panel's colour %1").arg(QColor(background(now)).name());
      if (!now.isNull() && now == last && background(now) != qRgb(0, 0, 0)) settled = now;
      last = now;
      return !settled.isNull();
    });
    return settled;
  }

  // A panel started and drawn.
  QImage startDrawnPanel(bool dark, bool atTheEnd = false) {
    startPanel(dark, atTheEnd);
    return ::testing::Test::HasFatalFailure() ? QImage() : settledStrip();
  }

  // Where a box found in a grab of xfce4-panel's bar lies on the screen. The panel draws into a
  // 32-bit window, and the virtual display's grab of it comes out squeezed to three quarters of
  // its width: the ground ends short of the bar's right end, and an icon shows left of where it
  // takes a click. The factor is the bar's width as the X server has it over the width its
  // ground covers in the grab `strip` (1 where the grab is true).
  QRect onScreen(const QRect& inGrab, const QImage& strip) {
    int drawn = strip.width();
    while (drawn > 0 && strip.pixel(drawn - 1, strip.height() / 2) == qRgb(0, 0, 0)) --drawn;
    int bar = 0;
    for (const QString& w :
         run("xdotool", {"search", "--onlyvisible", "--class", "^xfce4-panel$"}, env_).split('\n', Qt::SkipEmptyParts))
      bar = std::max(bar, frameOf(w.trimmed()).width());
    if (drawn <= 0 || bar <= 0) return inGrab;
    const double k = double(bar) / drawn;
    return QRect(qRound(inGrab.x() * k), inGrab.y(), qRound(inGrab.width() * k), inGrab.height());
  }

  // The items the panel's watcher holds.
  QStringList registeredItems() {
    QDBusMessage m = QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                    "org.freedesktop.DBus.Properties", "Get");
    m << QString("org.kde.StatusNotifierWatcher") << QString("RegisteredStatusNotifierItems");
    const QDBusMessage r = QDBusConnection::sessionBus().call(m, QDBus::Block, 20000);
    return r.arguments().isEmpty() ? QStringList()
                                   : r.arguments().first().value<QDBusVariant>().variant().toStringList();
  }
  // The bus name of Tidewick's item among them (watchers keep an item under its owner's unique
  // name or the name it registered); empty while there is none.
  QString ourItem() {
    for (const QString& item : registeredItems()) {
      const QString service = item.section('/', 0, 0);
      if (QDBusConnection::sessionBus().interface()->servicePid(service).value() == uint(app_.process().processId()))
        return service;
    }
    return {};
  }
  bool itemRegistered() { return app_.running() && !ourItem().isEmpty(); }

  // The item's pixels against the panel, once it has drawn them.
  Contrast itemOnPanel(const QImage& before) {
    Contrast c;
    spinUntil([&] {
      c = measure(before, panelStrip(grabScreen(env_)), background(before));
      return c.pixels >= 20;
    });
    return c;
  }

  // The whole screen once two grabs in a row agree and the box where it differs from `from`
  // (within `area`, when given) satisfies `ready` (given the box; none: any).
  QImage settledScreen(const QImage& from = {}, const std::function<bool(const QRect&)>& ready = {},
                       QRect* box = nullptr, const QRect& area = {}) {
    QImage last, settled;
    spinUntil([&] {
      const QImage now = grabScreen(env_);
      const QRect changed = area.isValid() && !now.isNull()
                                ? changedBox(from.copy(area), now.copy(area)).translated(area.topLeft())
                                : changedBox(from, now);
      if (!now.isNull() && now == last && (!ready || ready(changed))) {
        settled = now;
        if (box) *box = changed;
      }
      last = now;
      return !settled.isNull();
    });
    return settled;
  }

  // Opens the icon's menu with a right-click and clicks the entry a key picks (Down: the first,
  // Up: the last): the key lights the entry up, and the click goes to the middle of what lit up.
  void chooseFromMenu(const QRect& icon, const char* key) {
    const QImage screen = settledScreen();
    ASSERT_FALSE(screen.isNull()) << grabTrouble().toStdString();
    clickAt(icon.center(), 3);
    // The menu opens under the bar.
    QRect menu;
    const QImage open = settledScreen(
        screen, [](const QRect& r) { return r.bottom() > kPanelHeight + 8; }, &menu);
    ASSERT_FALSE(open.isNull()) << "no menu opened on the right-click\n" << app_.output().toStdString();
    run("xdotool", {"key", key}, env_);
    // Only the menu is looked at: the panel's clock or a notification may change meanwhile, and a
    // box around them and the entry would send the click elsewhere.
    QRect entry;
    ASSERT_FALSE(settledScreen(
                     open, [](const QRect& r) { return !r.isEmpty(); }, &entry, menu)
                     .isNull())
        << "no entry of the menu at " << menu.x() << "," << menu.y() << " lit up on " << key;
    leftClick(entry.center());
  }

  Openbox windowManager_;
  Child xfconfd_, panel_, dunst_;
};

void report(const char* panel, QRgb colour, const Contrast& c) {
  std::cout << "[contrast] xfce4-panel " << panel << " " << QColor(colour).name().toStdString() << ": " << c.pixels
            << " item pixels, best " << c.best << ":1, best twenty at least " << c.twentieth << ":1" << std::endl;
}

TEST_F(XfceDesktop, APanelStartedLaterOrRestartedGetsAnItemThatReadsOnItDarkOrLight) {
  world_.offline();
  struct Shade {
    const char* name;
    bool dark;
    QImage without;
  };
  Shade shades[] = {{"light", false, {}}, {"dark", true, {}}};
  // Each panel as it looks without Tidewick's item, to tell the item's pixels from the panel's.
  for (Shade& shade : shades) {
    shade.without = startDrawnPanel(shade.dark);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(shade.without.isNull()) << "the " << shade.name
                                         << " panel never settled on screen: " << grabTrouble().toStdString() << "\n"
                                         << panel_.output().toStdString()
                                         << run("xwininfo", {"-root", "-tree"}, env_).left(4000).toStdString();
    ASSERT_NO_FATAL_FAILURE(stopPanel());
  }

  // Tidewick first, as at a login where the panel comes up late.
  QElapsedTimer sinceLaunch;
  sinceLaunch.start();
  ASSERT_NO_FATAL_FAILURE(startApp(world_.env));
  ASSERT_NO_FATAL_FAILURE(waitForLaunch());
  // The panel comes five seconds after Tidewick started: the scenario's delay, not a wait for an event.
  spinUntil([&] { return sinceLaunch.elapsed() >= 5000; }, 10000);

  // The light panel starts late; the dark one is that panel restarted.
  for (const Shade& shade : shades) {
    SCOPED_TRACE(shade.name);
    ASSERT_NO_FATAL_FAILURE(startPanel(shade.dark));
    ASSERT_TRUE(spinUntil([&] { return itemRegistered(); }))
        << "the panel's watcher never got the item; it holds: " << registeredItems().join(", ").toStdString() << "\n"
        << app_.output().toStdString();
    const QRgb panel = background(shade.without);
    const Contrast c = itemOnPanel(shade.without);
    report(shade.name, panel, c);
    RecordProperty(std::string("contrast_") + shade.name, QString::number(c.twentieth, 'f', 2).toStdString());
    EXPECT_GE(c.pixels, 20) << "the item drew almost nothing on the " << shade.name << " panel";
    // Three to one: what a graphic needs to be made out against what surrounds it.
    EXPECT_GE(c.twentieth, 3.0) << "the item does not stand out from the " << shade.name << " panel";
    ASSERT_NO_FATAL_FAILURE(stopPanel());
  }
  EXPECT_TRUE(app_.running()) << app_.output().toStdString();
}

TEST_F(XfceDesktop, AFiredAlertReachesDunstTiedToTheApp) {
  // A copy signed in to the local stand-in.
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  const QString root = world_.root.path();
  ASSERT_TRUE(world_.pointAt(QString::fromStdString(service.apiBase())));
  const RecordingBrowser browser(root);
  // What dunst is asked to show, as the bus carries it.
  Child monitor;
  ASSERT_TRUE(monitor.start("dbus-monitor",
                            {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'"}, env_));
  // dunst as installed, but keeping every notification until it is acted on: its default of ten
  // seconds would let one go while a busy machine gets to it.
  {
    QFile rc(root + "/dunstrc");
    ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
    rc.write(
        "[urgency_low]\n    timeout = 0\n[urgency_normal]\n    timeout = 0\n[urgency_critical]\n    timeout = 0\n");
  }
  ASSERT_TRUE(dunst_.start("dunst", {"-config", root + "/dunstrc"}, env_));
  ASSERT_TRUE(spinUntil([] { return onBus("org.freedesktop.Notifications"); })) << dunst_.output().toStdString();
  ASSERT_NO_FATAL_FAILURE(startPanel(true));

  QProcessEnvironment env = world_.env;
  env.insert("TIDEWICK_DEMO_TOKEN", QString::fromStdString(service.token()));
  ASSERT_NO_FATAL_FAILURE(startApp(env));
  ASSERT_TRUE(spinUntil([&] { return itemRegistered(); })) << app_.output().toStdString();
  const QString itemService = ourItem();
  ASSERT_FALSE(itemService.isEmpty());

  // Fired once the sign-in's first poll has been answered, so it comes as its own notification.
  ASSERT_TRUE(spinUntil([&] { return service.count("GET", "/api/v1/events") > 0; })) << app_.output().toStdString();
  const QJsonObject alert = Fixtures::alertDicts().value(1);
  const std::string alertID = alert.value("id").toString().toStdString();
  const QString summary = "Desktop: back in stock at your size";
  service.fireEvent(alertID, summary.toStdString());
  // Refresh from the tray menu, as the panel's menu sends it, polls for fired alerts; pressed
  // again while nothing comes, in case it met a poll still running from the sign-in.
  const TrayItem item(itemService);
  auto refresh = [&] { return item.click("Refresh"); };
  bool shown = false;
  QElapsedTimer t;
  t.start();
  while (!shown && t.elapsed() < kPatienceMs) {
    ASSERT_TRUE(refresh()) << "the tray menu has no Refresh";
    shown = spinUntil(
        [&] {
          return monitor.output().contains(summary) || monitor.output().contains(alert.value("title").toString());
        },
        8000);
  }
  ASSERT_TRUE(shown) << "no notification for the fired alert\n"
                     << monitor.output().toStdString() << app_.output().toStdString();
  // Tied to the application: its installed entry's id, and an icon the server can find (this
  // copy is not installed, so the file of the theme beside the program).
  const QString note = monitor.output();
  EXPECT_TRUE(note.contains(QRegularExpression(R"(string "desktop-entry"\s*variant\s+string "com.quorvane.tidewick")")))
      << note.toStdString();
  EXPECT_TRUE(
      note.contains(QFileInfo(appBinary()).absolutePath() + "/icons/hicolor/scalable/apps/com.quorvane.tidewick.svg"))
      << note.toStdString();

  // dunst shows it, and its action (what a click on it does) opens the alert's page. The
  // sign-in's first poll may have brought notifications of its own: each is acted on in
  // dunst's order, then closed (dunst keeps one whose action ran).
  int displayed = 0;
  ASSERT_TRUE(spinUntil([&] {
    return (displayed = run("dunstctl", {"count", "displayed"}, env_).trimmed().toInt()) > 0;
  })) << dunst_.output().toStdString();
  for (int i = 0; i < displayed; ++i) {
    run("dunstctl", {"action", "0"}, env_);
    run("dunstctl", {"close"}, env_);
  }
  const QString expected = APIClient::webOrigin().toString() + "/app/#/alert/" + QString::fromStdString(alertID);
  EXPECT_TRUE(browser.waitFor([&](const QString& u) { return u == expected; }))
      << "the notification's action did not open " << expected.toStdString()
      << "; opened: " << browser.opened().join(", ").toStdString() << "\n"
      << app_.output().toStdString();
}

// A click on the item in xfce4-panel's tray opens the tray panel just under the bar, below the
// icon that was clicked.
TEST_F(XfceDesktop, AClickOnTheItemOpensThePanelUnderIt) {
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  world_.offline();
  const QImage without = startDrawnPanel(true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(without.isNull()) << grabTrouble().toStdString();
  ASSERT_NO_FATAL_FAILURE(startApp(world_.env));
  ASSERT_TRUE(spinUntil([&] { return itemRegistered(); })) << app_.output().toStdString();
  ASSERT_GE(itemOnPanel(without).pixels, 20) << "the item drew nothing on the panel";
  const QRect icon = changedBox(without, panelStrip(grabScreen(env_)));
  ASSERT_FALSE(icon.isEmpty());

  const QString panelWindow = windowOpenedBy([&] { leftClick(icon.center()); });
  ASSERT_FALSE(panelWindow.isEmpty()) << "no window opened on the click\n" << app_.output().toStdString();

  // Its place on the screen, as the X server has it.
  QRect at;
  ASSERT_TRUE(spinUntil([&] { return (at = frameOf(panelWindow)).width() > 1; }));
  EXPECT_GE(at.top(), kPanelHeight - 1) << "the panel covers the bar";
  EXPECT_LE(at.top(), kPanelHeight + 24) << "the panel is not just under the bar";
  // By an icon at the screen's edge, the panel keeps a small margin inside the screen.
  constexpr int kEdgeMargin = 12;
  EXPECT_TRUE(at.left() - kEdgeMargin <= icon.center().x() && icon.center().x() <= at.right() + kEdgeMargin)
      << "the icon at x " << icon.center().x() << " is not above the panel at " << at.left() << ".." << at.right();
}

// At the right end of a bar along the top, in a corner of a screen wider than tall, the icon
// lies about as near the side as the top: a click on it still opens the panel under it, below the
// bar. On xfce4-panel's status tray, whose host tells only where it was clicked, and on tint2's
// X11 tray, which tells that it runs across.
TEST_F(XfceDesktop, AtTheRightEndOfTheBarThePanelOpensUnderTheIcon) {
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_FALSE(QStandardPaths::findExecutable("tint2").isEmpty()) << "tint2 is missing: scripts/setup installs it";
  world_.offline();
  const int width = grabScreen(env_).width();
  ASSERT_GT(width, 0) << grabTrouble().toStdString();
  {
    SCOPED_TRACE("xfce4-panel");
    const QImage without = startDrawnPanel(true, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(without.isNull()) << grabTrouble().toStdString();
    ASSERT_NO_FATAL_FAILURE(startApp(world_.env));
    ASSERT_TRUE(spinUntil([&] { return itemRegistered(); })) << app_.output().toStdString();
    // A person's launch: the window opens, and it is on show before the click.
    ASSERT_TRUE(spinUntil([&] { return !mainWindow().isEmpty(); })) << app_.output().toStdString();
    ASSERT_GE(itemOnPanel(without).pixels, 20) << "the item drew nothing on the panel";
    const QRect icon = onScreen(changedBox(without, panelStrip(grabScreen(env_))), without);
    EXPECT_GT(icon.center().x(), width * 3 / 4) << "the tray is not at the bar's right end";
    expectUnderTheIcon(panelOpenedByClickOn(icon), icon, kPanelHeight);
    app_.stop();
    ASSERT_NO_FATAL_FAILURE(stopPanel());
  }
  {
    SCOPED_TRACE("tint2");
    ASSERT_TRUE(startTint2("FS")) << "tint2's tray never took the selection\n" << panel_.output().toStdString();
    ASSERT_NO_FATAL_FAILURE(startApp(world_.env));
    QRect icon;
    ASSERT_TRUE(spinUntil([&] { return !(icon = embeddedIcon()).isEmpty(); }))
        << "no icon of Tidewick's in tint2's tray\n"
        << app_.output().toStdString();
    ASSERT_TRUE(spinUntil([&] { return !mainWindow().isEmpty(); })) << app_.output().toStdString();
    EXPECT_GT(icon.center().x(), width * 3 / 4) << "the tray is not at the bar's right end";
    expectUnderTheIcon(panelOpenedByClickOn(icon), icon, kPanelHeight);
  }
}

// "Today" and "Quit Tidewick" clicked in the item's menu as a host sends a click, alone
// (lxqt-panel) or in a group (the hosts built on libdbusmenu): the window shows, Tidewick ends.
TEST_F(XfceDesktop, AMenuClickSentAloneOrInAGroupShowsTodayAndQuits) {
  world_.offline();
  ASSERT_NO_FATAL_FAILURE(startPanel(true));
  for (const TrayItem::Send send : {TrayItem::Send::alone, TrayItem::Send::group}) {
    SCOPED_TRACE(send == TrayItem::Send::alone ? "Event" : "EventGroup");
    // A launch at login: no window until one is asked for.
    QProcessEnvironment env = world_.env;
    env.insert("TIDEWICK_LOGIN_LAUNCH", "1");
    ASSERT_NO_FATAL_FAILURE(startApp(env));
    QString service;
    ASSERT_TRUE(spinUntil([&] { return !(service = ourItem()).isEmpty(); })) << app_.output().toStdString();
    const QString pid = QString::number(app_.process().processId());
    auto windowShown = [&] {
      return !run("xdotool", {"search", "--all", "--onlyvisible", "--pid", pid, "--name", "^Tidewick$"}, env_)
                  .trimmed()
                  .isEmpty();
    };
    const TrayItem item(service);
    ASSERT_TRUE(item.click("Today", send)) << "the item refused the click";
    EXPECT_TRUE(spinUntil(windowShown)) << "\"Today\" did not show the window\n" << app_.output().toStdString();
    ASSERT_TRUE(item.click("Quit Tidewick", send)) << "the item refused the click";
    EXPECT_TRUE(app_.process().waitForFinished(kPatienceMs)) << "\"Quit Tidewick\" did not quit\n"
                                                             << app_.output().toStdString();
    EXPECT_EQ(app_.process().exitCode(), 0) << app_.output().toStdString();
  }
}

// The item's menu as xfce4-panel shows it (libdbusmenu's, which sends a click as EventGroup): a
// right-click on the icon opens it, and a click on "Today" shows the window, on "Quit Tidewick"
// ends Tidewick.
TEST_F(XfceDesktop, TheTrayMenuOfTheRealPanelOpensTodayAndQuits) {
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  world_.offline();
  const QImage without = startDrawnPanel(true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(without.isNull()) << grabTrouble().toStdString();
  // A launch at login: the tray is the presence and no window opens until one is asked for.
  QProcessEnvironment env = world_.env;
  env.insert("TIDEWICK_LOGIN_LAUNCH", "1");
  ASSERT_NO_FATAL_FAILURE(startApp(env));
  ASSERT_NO_FATAL_FAILURE(waitForLaunch());
  ASSERT_TRUE(spinUntil([&] { return itemRegistered(); })) << app_.output().toStdString();
  ASSERT_GE(itemOnPanel(without).pixels, 20) << "the item drew nothing on the panel";
  const QRect icon = changedBox(without, panelStrip(grabScreen(env_)));
  ASSERT_FALSE(icon.isEmpty());
  auto mainWindowShown = [&] {
    return !run("xdotool",
                {"search", "--all", "--onlyvisible", "--pid", QString::number(app_.process().processId()), "--name",
                 "^Tidewick$"},
                env_)
                .trimmed()
                .isEmpty();
  };
  ASSERT_FALSE(mainWindowShown()) << "a launch at login opened the window";

  ASSERT_NO_FATAL_FAILURE(chooseFromMenu(icon, "Down"));
  EXPECT_TRUE(spinUntil(mainWindowShown)) << "\"Today\" did not show the window\n" << app_.output().toStdString();
  ASSERT_NO_FATAL_FAILURE(chooseFromMenu(icon, "Up"));
  EXPECT_TRUE(app_.process().waitForFinished(kPatienceMs)) << "\"Quit Tidewick\" did not quit\n"
                                                           << app_.output().toStdString();
  EXPECT_EQ(app_.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app_.process().exitCode(), 0) << app_.output().toStdString();
}

// Where only an X11 tray is there (tint2's, as i3bar's or stalonetray's), the icon shows in it
// with the same menu and click, and Tidewick lives in the tray; a StatusNotifierWatcher that comes
// later takes the item, and when it goes the icon comes back to the X11 tray.
TEST_F(XfceDesktop, OnATrayThatSpeaksOnlyXEmbedTheIconShowsWithItsMenuAndMovesToAWatcher) {
  for (const char* tool : {"tint2", "xdotool"})
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing: scripts/setup installs it";
  const QString trayWatcher = qEnvironmentVariable("TIDEWICK_TRAYWATCHER");
  ASSERT_FALSE(trayWatcher.isEmpty()) << "ctest names the tray watcher stand-in";
  world_.offline();
  ASSERT_TRUE(startTint2()) << "tint2's tray never took the selection\n" << panel_.output().toStdString();
  // A person's launch: the window opens.
  ASSERT_NO_FATAL_FAILURE(startApp(world_.env));
  ASSERT_NO_FATAL_FAILURE(waitForLaunch());
  QRect icon;
  ASSERT_TRUE(spinUntil([&] { return !(icon = embeddedIcon()).isEmpty(); }))
      << "no icon of Tidewick's in tint2's tray\n"
      << app_.output().toStdString() << run("xwininfo", {"-root", "-tree"}, env_).left(4000).toStdString();
  // It draws the glyph there: pixels other than its ground.
  int drawn = 0;
  spinUntil([&] {
    const QImage at = grabScreen(env_).copy(icon);
    const QRgb ground = background(at);
    drawn = 0;
    for (int y = 0; y < at.height(); ++y)
      for (int x = 0; x < at.width(); ++x) drawn += at.pixel(x, y) != ground;
    return drawn >= 20;
  });
  EXPECT_GE(drawn, 20) << "the icon in tint2's tray is blank";
  auto windows = [&](const QStringList& criteria) {
    const QString pid = QString::number(app_.process().processId());
    return run("xdotool", QStringList{"search", "--all", "--onlyvisible", "--pid", pid} + criteria, env_)
        .split('\n', Qt::SkipEmptyParts);
  };
  QString window;
  ASSERT_TRUE(spinUntil([&] { return !(window = mainWindow()).isEmpty(); })) << app_.output().toStdString();

  // Closed, it goes into the tray: withdrawn, not minimised into a taskbar.
  run("xdotool", {"windowactivate", "--sync", window}, env_);
  run("xdotool", {"key", "--clearmodifiers", "alt+F4"}, env_);
  ASSERT_TRUE(spinUntil([&] { return mainWindow().isEmpty(); })) << "closing left the window on screen";
  EXPECT_FALSE(run("xprop", {"-id", window, "WM_STATE"}, env_).contains("Iconic")) << "the window went to the taskbar";
  EXPECT_TRUE(app_.running()) << app_.output().toStdString();

  // "Today" in the icon's menu brings it back.
  ASSERT_NO_FATAL_FAILURE(chooseFromMenu(icon, "Down"));
  EXPECT_TRUE(spinUntil([&] { return !mainWindow().isEmpty(); })) << "\"Today\" did not show the window\n"
                                                                  << app_.output().toStdString();

  // Its click opens the tray panel, and Escape closes it again: the panel opens under the icon,
  // where the icon's menu opens too.
  const QStringList before = windows({});
  leftClick(icon.center());
  QString panel;
  EXPECT_TRUE(spinUntil([&] {
    for (const QString& w : windows({}))
      if (!before.contains(w)) panel = w;
    return !panel.isEmpty();
  })) << "no panel opened on the click\n"
      << app_.output().toStdString();
  run("xdotool", {"key", "Escape"}, env_);
  EXPECT_TRUE(spinUntil([&] { return !windows({}).contains(panel); })) << "Escape left the panel open";

  // A watcher comes: the item registers with it and leaves tint2's tray; it goes: the icon is back.
  Child watcher;
  ASSERT_TRUE(watcher.start(trayWatcher, {}, env_));
  EXPECT_TRUE(spinUntil([&] { return watcher.output().contains("item "); })) << "the watcher never got the item";
  EXPECT_TRUE(spinUntil([&] { return embeddedIcon().isEmpty(); })) << "the icon stayed in tint2's tray";
  watcher.stop();
  ASSERT_TRUE(spinUntil([&] { return !(icon = embeddedIcon()).isEmpty(); }))
      << "the icon did not come back to tint2's tray";

  // And "Quit Tidewick" in its menu quits.
  ASSERT_NO_FATAL_FAILURE(chooseFromMenu(icon, "Up"));
  EXPECT_TRUE(app_.process().waitForFinished(kPatienceMs)) << "\"Quit Tidewick\" did not quit\n"
                                                           << app_.output().toStdString();
  EXPECT_EQ(app_.process().exitCode(), 0) << app_.output().toStdString();
}

// The pixels where two drawings of the item on the same panel tell apart: their contrast with
// each other is at least two to one. Each is taken from the box it drew in, so that the panel
// placing one a pixel aside does not count.
int telling(const QImage& without, const QImage& a, const QImage& b) {
  const QRect boxA = changedBox(without, a), boxB = changedBox(without, b);
  const QRgb ground = background(without);
  int n = 0;
  for (int y = 0; y < std::max(boxA.height(), boxB.height()); ++y)
    for (int x = 0; x < std::max(boxA.width(), boxB.width()); ++x) {
      const QPoint pa = boxA.topLeft() + QPoint(x, y), pb = boxB.topLeft() + QPoint(x, y);
      n += contrast(a.valid(pa) ? a.pixel(pa) : ground, b.valid(pb) ? b.pixel(pb) : ground) >= 2.0;
    }
  return n;
}

// xfce4-panel recolours a symbolic icon in its own ink: the idle and the news glyph still tell
// apart by a clear margin there, and each reads on the dark and the light panel. A copy offline
// shows the idle glyph; one signed in to the stand-in, whose account has news from the start,
// the news glyph (the item's icon name tells which it shows).
TEST_F(XfceDesktop, TheIdleAndNewsGlyphsTellApartAndReadOnDarkAndLightPanels) {
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  struct Shade {
    const char* name;
    bool dark;
    QImage without, idle, news;
  };
  Shade shades[] = {{"dark", true, {}, {}, {}}, {"light", false, {}, {}, {}}};
  for (Shade& shade : shades) {
    shade.without = startDrawnPanel(shade.dark);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(shade.without.isNull()) << "the " << shade.name
                                         << " panel never settled: " << grabTrouble().toStdString();
    ASSERT_NO_FATAL_FAILURE(stopPanel());
  }
  // The icon the item names; empty while there is no item.
  auto iconName = [&] {
    const QString item = ourItem();
    if (item.isEmpty()) return QString();
    QDBusMessage m =
        QDBusMessage::createMethodCall(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
    m << QString("org.kde.StatusNotifierItem") << QString("IconName");
    const QDBusMessage r = QDBusConnection::sessionBus().call(m, QDBus::Block, 20000);
    return r.arguments().isEmpty() ? QString() : r.arguments().first().value<QDBusVariant>().variant().toString();
  };
  // The item as each panel draws it, once it has drawn and two grabs agree.
  auto drawOn = [&](Shade& shade, QImage Shade::*into, bool news) {
    ASSERT_NO_FATAL_FAILURE(startPanel(shade.dark));
    ASSERT_TRUE(spinUntil([&] { return iconName().endsWith(news ? "-news-symbolic" : "tidewick-symbolic"); }))
        << "the item names " << iconName().toStdString() << "\n"
        << app_.output().toStdString();
    QImage last;
    spinUntil([&] {
      const QImage now = panelStrip(grabScreen(env_));
      if (!now.isNull() && now == last && measure(shade.without, now, background(shade.without)).pixels >= 20)
        shade.*into = now;
      last = now;
      return !(shade.*into).isNull();
    });
    ASSERT_FALSE((shade.*into).isNull()) << "the item never drew on the " << shade.name << " panel";
    ASSERT_NO_FATAL_FAILURE(stopPanel());
  };

  world_.offline();
  ASSERT_NO_FATAL_FAILURE(startApp(world_.env));
  for (Shade& shade : shades) ASSERT_NO_FATAL_FAILURE(drawOn(shade, &Shade::idle, false));
  app_.stop();
  ASSERT_TRUE(world_.pointAt(QString::fromStdString(service.apiBase())));
  QProcessEnvironment env = world_.env;
  env.insert("TIDEWICK_DEMO_TOKEN", QString::fromStdString(service.token()));
  ASSERT_NO_FATAL_FAILURE(startApp(env));
  for (Shade& shade : shades) ASSERT_NO_FATAL_FAILURE(drawOn(shade, &Shade::news, true));

  for (const Shade& shade : shades) {
    SCOPED_TRACE(shade.name);
    const QRgb panel = background(shade.without);
    for (const auto& [state, image] : {std::pair{"idle", shade.idle}, std::pair{"news", shade.news}}) {
      const Contrast c = measure(shade.without, image, panel);
      std::cout << "[glyph] xfce4-panel " << shade.name << " " << state << ": best twenty at least " << c.twentieth
                << ":1" << std::endl;
      EXPECT_GE(c.twentieth, 3.0) << "the " << state << " glyph does not stand out from the " << shade.name << " panel";
    }
    const int apart = telling(shade.without, shade.idle, shade.news);
    std::cout << "[glyph] xfce4-panel " << shade.name << ": idle and news tell apart in " << apart << " pixels"
              << std::endl;
    RecordProperty(std::string("glyph_apart_") + shade.name, apart);
    // The news dot fills the idle glyph's hole: a score of pixels at the panel's 16. Where the
    // ink fills the mark solid, only a thin ring between its dot and its ring tells them apart.
    EXPECT_GE(apart, 20) << "idle and news look alike on the " << shade.name << " panel";
  }
}

// With two monitors Qt gives each its whole area as free; the panel's strut keeps the bar's band
// on the monitor it stands on, and the tray panel, kept off the task lists, opens below the bar.
TEST_F(XfceDesktop, OnTwoMonitorsTheTrayPanelOpensBelowTheBarAndOffTheTaskList) {
  for (const char* tool : {"xdotool", "xrandr"})
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing: scripts/setup installs it";
  world_.offline();
  // Two monitors side by side in place of the one, each half of the screen; as they were after.
  const QRect whole = QRect(QPoint(), grabScreen(env_).size());
  ASSERT_FALSE(whole.isEmpty()) << grabTrouble().toStdString();
  const int half = whole.width() / 2;
  struct Split {
    QProcessEnvironment env;
    ~Split() {
      for (const char* name : {"tw-left", "tw-right"}) run("xrandr", {"--delmonitor", name}, env);
    }
  } split{env_};
  run("xrandr", {"--setmonitor", "tw-left", QString("%1/254x%2/286+0+0").arg(half).arg(whole.height()), "screen"},
      env_);
  run("xrandr", {"--setmonitor", "tw-right", QString("%1/254x%2/286+%1+0").arg(half).arg(whole.height()), "none"},
      env_);
  ASSERT_TRUE(run("xrandr", {"--listmonitors"}, env_).contains("Monitors: 2"))
      << run("xrandr", {"--listmonitors"}, env_).toStdString();

  // The bar spans the left monitor only: its strip is that half of the screen's top.
  auto strip = [&] { return panelStrip(grabScreen(env_)).copy(0, 0, half, kPanelHeight); };
  ASSERT_NO_FATAL_FAILURE(startPanel(true));
  QImage without, last;
  ASSERT_TRUE(spinUntil([&] {
    const QImage now = strip();
    if (!now.isNull() && now == last && background(now) != qRgb(0, 0, 0)) without = now;
    last = now;
    return !without.isNull();
  })) << "the panel never settled on the left monitor";
  ASSERT_NO_FATAL_FAILURE(startApp(world_.env));
  ASSERT_TRUE(spinUntil([&] { return itemRegistered(); })) << app_.output().toStdString();
  ASSERT_GE(itemOnPanel(without).pixels, 20) << "the item drew nothing on the panel";
  const QRect icon = changedBox(without, strip());
  ASSERT_FALSE(icon.isEmpty());

  const QString panelWindow = windowOpenedBy([&] { leftClick(icon.center()); });
  ASSERT_FALSE(panelWindow.isEmpty()) << "no window opened on the click\n" << app_.output().toStdString();
  QRect at;
  ASSERT_TRUE(spinUntil([&] { return !(at = frameOf(panelWindow)).isNull(); }));
  const int top = at.top();
  EXPECT_GE(top, kPanelHeight) << "the tray panel covers the bar";
  const QString state = run("xprop", {"-id", panelWindow, "_NET_WM_STATE"}, env_);
  EXPECT_TRUE(state.contains("_NET_WM_STATE_SKIP_TASKBAR")) << state.toStdString();
  EXPECT_TRUE(state.contains("_NET_WM_STATE_SKIP_PAGER")) << state.toStdString();

  // A notice card (Refresh in the tray's menu shows one) sits below the bar too.
  bool refreshed = false;
  const QString card = windowOpenedBy([&] { refreshed = TrayItem(ourItem()).click("Refresh"); });
  ASSERT_TRUE(refreshed) << "the tray menu has no Refresh";
  ASSERT_FALSE(card.isEmpty()) << "no card showed\n" << app_.output().toStdString();
  int cardTop = -1;
  ASSERT_TRUE(spinUntil([&] {
    const QRegularExpressionMatch m =
        QRegularExpression(R"(Absolute upper-left Y:\s+(-?\d+))").match(run("xwininfo", {"-id", card}, env_));
    cardTop = m.hasMatch() ? m.captured(1).toInt() : -1;
    return m.hasMatch();
  }));
  EXPECT_GE(cardTop, kPanelHeight) << "the notice card covers the bar";
}

TEST_F(XfceDesktop, WithoutATrayClosingTheWindowKeepsItInTheTaskbarAndQuitStillQuits) {
  world_.offline();
  ASSERT_NO_FATAL_FAILURE(startApp(world_.env));
  ASSERT_NO_FATAL_FAILURE(waitForLaunch());
  // A person's launch with no tray host: the window opens.
  QString window;
  ASSERT_TRUE(spinUntil([&] {
    window = run("xdotool", {"search", "--onlyvisible", "--name", "^Tidewick$"}, env_).split('\n').value(0).trimmed();
    return !window.isEmpty();
  })) << app_.output().toStdString();
  auto state = [&] { return run("xprop", {"-id", window, "_NET_WM_STATE"}, env_); };
  // Closed the way the window manager closes it (openbox's Alt+F4): minimised, still running.
  run("xdotool", {"windowactivate", "--sync", window}, env_);
  run("xdotool", {"key", "--clearmodifiers", "alt+F4"}, env_);
  ASSERT_TRUE(spinUntil([&] { return state().contains("_NET_WM_STATE_HIDDEN") || !app_.running(); }));
  EXPECT_TRUE(app_.running()) << "closing the window ended Tidewick\n" << app_.output().toStdString();
  EXPECT_TRUE(state().contains("_NET_WM_STATE_HIDDEN")) << state().toStdString();
  // Ctrl+Q in the window, brought back, ends it.
  run("xdotool", {"windowactivate", "--sync", window}, env_);
  ASSERT_TRUE(spinUntil([&] { return !state().contains("_NET_WM_STATE_HIDDEN"); })) << state().toStdString();
  run("xdotool", {"key", "--clearmodifiers", "ctrl+q"}, env_);
  EXPECT_TRUE(app_.process().waitForFinished(kPatienceMs)) << "Ctrl+Q did not quit";
  EXPECT_EQ(app_.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app_.process().exitCode(), 0) << app_.output().toStdString();
}

// i3, the tiling window manager: it neither minimises a window nor shows a taskbar. Without a
// bar there is no tray; i3bar's has one at its right end.
class I3Desktop : public X11Desktop {
 protected:
  void SetUp() override {
    NEED(qEnvironmentVariableIsEmpty("DISPLAY") ? "no display. Run under scripts/with-desktop." : "");
    for (const char* tool : {"i3", "i3bar", "xdotool", "xprop"})
      ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing: scripts/setup installs it";
    env_ = world_.env;
  }
  void TearDown() override {
    app_.stop();
    i3_.stop();
    removeManagerTraces(env_);
  }

  // i3 with the lines of `more` in its configuration, ready once it names itself on the root window.
  void startI3(const QByteArray& more = {}) {
    const QString config = world_.root.path() + "/i3config";
    QFile f(config);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The first line keeps i3 from taking the file for an old one and adding a bar of its own.
    f.write("# i3 config file (v4)\nfont pango:DejaVu Sans 8\nbindsym Mod1+F4 kill\n" + more);
    f.close();
    ASSERT_TRUE(i3_.start("i3", {"-c", config}, env_));
    ASSERT_TRUE(spinUntil([&] {
      const QRegularExpressionMatch m = QRegularExpression(R"(window id # (0x[0-9a-f]+))")
                                            .match(run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, env_));
      return m.hasMatch() && run("xprop", {"-id", m.captured(1), "_NET_WM_NAME"}, env_).contains("\"i3\"");
    })) << "i3 never took the display (another window manager runs here?)\n"
        << i3_.output().toStdString();
  }

  Child i3_;
};

// Taskbar only, for want of a tray: closing the window takes it off the screen, Tidewick keeps
// running, and starting Tidewick again brings the window back, as the settings say.
TEST_F(I3Desktop, ClosingTheWindowTakesItAwayAndStartingTidewickAgainBringsItBack) {
  ASSERT_NO_FATAL_FAILURE(startI3());
  world_.offline();
  QProcessEnvironment env = world_.env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("TIDEWICK_LOG_STDERR", "1");
  ASSERT_TRUE(app_.start(appBinary(), {}, env));
  auto window = [&] {
    return run("xdotool", {"search", "--onlyvisible", "--name", "^Tidewick$"}, env_).split('\n').value(0).trimmed();
  };
  QString shown;
  ASSERT_TRUE(spinUntil([&] { return !(shown = window()).isEmpty(); })) << app_.output().toStdString();
  run("xdotool", {"windowactivate", "--sync", shown}, env_);
  run("xdotool", {"key", "--clearmodifiers", "alt+F4"}, env_);
  EXPECT_TRUE(spinUntil([&] { return window().isEmpty() || !app_.running(); }))
      << "closing left the window on screen, and nothing said what brings it back";
  EXPECT_TRUE(app_.running()) << "closing the window ended Tidewick\n" << app_.output().toStdString();

  // A second start hands over to the running copy and ends; the window is back.
  QProcess again;
  again.setProcessEnvironment(env);
  again.start(appBinary(), {});
  ASSERT_TRUE(again.waitForFinished(kPatienceMs));
  EXPECT_EQ(again.exitCode(), 0) << again.readAll().toStdString();
  EXPECT_TRUE(spinUntil([&] { return !window().isEmpty(); }))
      << "starting Tidewick again did not bring the window back\n"
      << app_.output().toStdString();
  EXPECT_TRUE(app_.running());
}

// i3bar holds its tray at its right end and keeps no band out of the work area (i3 states
// none), at the bottom as i3 has it by default or across the top. A click on the icon opens the
// panel beside the bar, under or over the icon: the panel and whatever frame i3 puts around it,
// flush against the bar and not over it.
class I3barPanel : public I3Desktop, public ::testing::WithParamInterface<const char*> {};

TEST_P(I3barPanel, TheTrayPanelOpensBesideI3barAtTheIconAtItsRightEnd) {
  const bool top = QString(GetParam()) == "top";
  ASSERT_NO_FATAL_FAILURE(startI3(QByteArray("bar {\n  position ") + GetParam() + "\n}\n"));
  ASSERT_TRUE(spinUntil(x11TrayOwned)) << "i3bar's tray never took the selection\n" << i3_.output().toStdString();
  QRect bar;
  ASSERT_TRUE(spinUntil([&] {
    const QString id = run("xdotool", {"search", "--onlyvisible", "--class", "^i3bar$"}, env_).section('\n', 0, 0);
    return !id.trimmed().isEmpty() && !(bar = frameOf(id.trimmed())).isEmpty();
  })) << "i3bar never showed";
  const QRect screen(0, 0, 1920, 1080);
  ASSERT_EQ(top ? bar.top() : bar.bottom(), top ? screen.top() : screen.bottom());
  world_.offline();
  ASSERT_NO_FATAL_FAILURE(startApp(world_.env));
  QRect icon;
  auto iconInBar = [&] {
    for (const QString& w :
         run("xdotool", {"search", "--onlyvisible", "--classname", "^tidewick$"}, env_).split('\n', Qt::SkipEmptyParts))
      if (const QRect r = frameOf(w.trimmed()); !r.isEmpty() && r.width() <= 64 && bar.contains(r)) return r;
    return QRect();
  };
  ASSERT_TRUE(spinUntil([&] { return !(icon = iconInBar()).isEmpty(); })) << "no icon of Tidewick's in i3bar's tray\n"
                                                                          << app_.output().toStdString();
  // A person's launch: the window opens (i3 tiles it beside the bar), and it is on show before the click.
  ASSERT_TRUE(spinUntil([&] { return !mainWindow().isEmpty(); })) << app_.output().toStdString();
  EXPECT_GT(icon.center().x(), bar.width() * 3 / 4) << "the tray is not at the bar's right end";
  std::cout << "[i3bar " << GetParam() << "] bar " << bar.y() << "+" << bar.height() << ", icon at " << icon.x() << ","
            << icon.y() << " " << icon.width() << "x" << icon.height() << std::endl;

  const QString window = windowOpenedBy([&] { leftClick(icon.center()); });
  ASSERT_FALSE(window.isEmpty()) << "no panel opened on the click\n" << app_.output().toStdString();
  // Where it rests: the window manager may move the window once more after it mapped it.
  QRect panel, frame;
  auto settled = [&] {
    const QRect p = frameOf(window), f = managerFrameOf(window);
    const bool same = p == panel && f == frame && p.width() > 1;
    panel = p;
    frame = f;
    return same && (top ? f.top() <= bar.bottom() + 2 : f.bottom() >= bar.top() - 2) && f == p;
  };
  spinUntil(settled);
  std::cout << "[i3bar " << GetParam() << "] panel " << panel.x() << "," << panel.y() << " " << panel.width() << "x"
            << panel.height() << ", frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
            << frame.height() << std::endl;
  ASSERT_FALSE(panel.isEmpty()) << "the panel never showed\n" << app_.output().toStdString();
  EXPECT_FALSE(frame.intersects(bar)) << "the panel's frame " << frame.x() << "," << frame.y() << " " << frame.width()
                                      << "x" << frame.height() << " covers the bar at " << bar.y();
  if (top) EXPECT_EQ(panel.top(), bar.bottom() + 1) << "the panel is not flush under the bar";
  else EXPECT_EQ(panel.bottom(), bar.top() - 1) << "the panel is not flush over the bar";
  EXPECT_EQ(frame, panel) << "the window manager drew a frame around the panel";
  EXPECT_TRUE(panel.left() <= icon.center().x() && icon.center().x() <= panel.right())
      << "the icon at x " << icon.center().x() << " is not beside the panel at " << panel.left() << ".."
      << panel.right();
}

INSTANTIATE_TEST_SUITE_P(BarPositions, I3barPanel, ::testing::Values("bottom", "top"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
