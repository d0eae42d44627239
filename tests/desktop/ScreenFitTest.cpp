#include <gtest/gtest.h>

#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>

#include "foundation/Processes.h"
#include "support/Need.h"
#include "support/Openbox.h"
#include "support/Spin.h"

// The built application's main window at a real 200 % scale and on real monitors of the
// virtual display, under openbox: its frame, as the X server holds it, and its minimum, as the
// window manager reads it, against the work area of the monitor it opens on.
namespace {

QString run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
            const QByteArray& input = {}) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(program, args);
  p.write(input);
  p.closeWriteChannel();
  p.waitForFinished(kPatienceMs);
  return QString::fromUtf8(p.readAllStandardOutput());
}

QList<int> numbers(const QString& text) {
  QList<int> out;
  for (const QRegularExpressionMatch& m : QRegularExpression(R"(-?\d+)").globalMatch(text)) out << m.captured().toInt();
  return out;
}

// A monitor of the display as RandR lists it, in device pixels.
QList<QRect> monitors(const QProcessEnvironment& env) {
  QList<QRect> out;
  const QRegularExpression line(R"(^\s*\d+: \S+ (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))",
                                QRegularExpression::MultilineOption);
  for (const QRegularExpressionMatch& m : line.globalMatch(run("xrandr", {"--listmonitors"}, env)))
    out << QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(), m.captured(2).toInt());
  return out;
}

// One window as the X server and the window manager hold it, in device pixels.
struct Placed {
  bool viewable = false;
  QRect client;      // the window itself
  QMargins extents;  // the manager's frame around it (_NET_FRAME_EXTENTS), once it has framed it
  QSize minimum;     // the smallest size the window asks the manager to allow
  QRect frame() const { return client.marginsAdded(extents); }
  QSize minimumFrame() const { return minimum.grownBy(extents); }
};

Placed placed(const QString& window, const QProcessEnvironment& env) {
  Placed p;
  const QString info = run("xwininfo", {"-id", window}, env);
  auto field = [&](const char* name) {
    const QRegularExpressionMatch m = QRegularExpression(QString(name) + R"(:\s+(-?\d+))").match(info);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
  };
  p.viewable = info.contains("IsViewable");
  p.client = QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
  const QString props = run("xprop", {"-id", window, "_NET_FRAME_EXTENTS", "WM_NORMAL_HINTS"}, env);
  const QRegularExpressionMatch e = QRegularExpression(R"(_NET_FRAME_EXTENTS\(CARDINAL\) = ([\d, ]+))").match(props);
  if (const QList<int> v = numbers(e.captured(1)); e.hasMatch() && v.size() == 4)
    p.extents = QMargins(v[0], v[2], v[1], v[3]);
  const QRegularExpressionMatch m = QRegularExpression(R"(minimum size: (\d+) by (\d+))").match(props);
  if (m.hasMatch()) p.minimum = QSize(m.captured(1).toInt(), m.captured(2).toInt());
  return p;
}

// Moves the window as a person would drag it, until the move holds: the application fits its
// window to the screen once the manager has framed it, and on a busy machine that can come after
// the move and take the window back.
bool moveUntil(const QString& window, const QPoint& to, const QProcessEnvironment& env,
               const std::function<bool(const Placed&)>& there) {
  return spinUntil([&] {
    run("xdotool", {"windowmove", "--sync", window, QString::number(to.x()), QString::number(to.y())}, env);
    return there(placed(window, env));
  });
}

// Closes the window as a person would, with Alt+F4 once it is active, until it is off the
// screen: on a loaded machine a window once stayed up for the whole two minutes a test waited
// after one Alt+F4, so a close that has not shown after a while is asked for again.
bool closeUntil(const QString& window, const QProcessEnvironment& env) {
  return spinUntil([&] {
    run("xdotool", {"windowactivate", "--sync", window}, env);
    run("xdotool", {"key", "--clearmodifiers", "alt+F4"}, env);
    return spinUntil([&] { return !placed(window, env).viewable; }, kPatienceMs / 6);
  });
}

std::string describe(const QRect& r) {
  return QString("%1x%2 at (%3,%4)").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()).toStdString();
}

// What a frame that does not fit is made of: the window, the manager's frame and the window's
// minimum, which the manager keeps to.
std::string parts(const Placed& p) {
  return QString(" (window %1, frame extents %2 %3 %4 %5, minimum %6x%7)")
      .arg(QString::fromStdString(describe(p.client)))
      .arg(p.extents.left())
      .arg(p.extents.right())
      .arg(p.extents.top())
      .arg(p.extents.bottom())
      .arg(p.minimum.width())
      .arg(p.minimum.height())
      .toStdString();
}

class ScreenFit : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED(qEnvironmentVariableIsEmpty("DISPLAY") ? "no display. Run under scripts/with-desktop." : "");
    for (const char* tool : {"openbox", "xrdb", "xrandr", "xwininfo", "xprop", "xdotool"})
      ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing: scripts/setup installs it";
    env_ = QProcessEnvironment::systemEnvironment();
    resources_ = run("xrdb", {"-query"}, env_).toUtf8();
    ASSERT_TRUE(wm_.start(env_)) << "no window manager on the display";
  }

  void TearDown() override {
    for (auto& app : apps_) stop(*app);
    // The display is shared with the suites after this one: its resources and monitors as they were.
    if (env_.contains("DISPLAY")) {
      run("xrdb", {"-load"}, env_, resources_);
      for (const QString& name : added_) run("xrandr", {"--delmonitor", name}, env_);
    }
  }

  static void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(kPatienceMs)) p.kill(), p.waitForFinished();
  }

  void setDpi(int dpi) { run("xrdb", {"-merge"}, env_, QString("Xft.dpi: %1\n").arg(dpi).toUtf8()); }

  // Two monitors side by side in place of the one, each half of the screen.
  void splitScreen() {
    const QRect whole = monitors(env_).value(0);
    ASSERT_FALSE(whole.isEmpty());
    const int half = whole.width() / 2;
    for (const char* name : {"tw-left", "tw-right"}) added_ << name;
    run("xrandr", {"--setmonitor", "tw-left", QString("%1/254x%2/286+0+0").arg(half).arg(whole.height()), "screen"},
        env_);
    run("xrandr", {"--setmonitor", "tw-right", QString("%1/254x%2/286+%1+0").arg(half).arg(whole.height()), "none"},
        env_);
    ASSERT_EQ(monitors(env_).size(), 2) << run("xrandr", {"--listmonitors"}, env_).toStdString();
  }

  // A world that outlives every copy launched in it: a copy saves its window's frame into its
  // profile as it quits, which would make the folder again after the world removed it.
  AppWorld& newWorld() {
    AppWorld& world = *worlds_.emplace_back(std::make_unique<AppWorld>());
    world.offline();
    return world;
  }

  // A copy of the application started in `world`, with `env` on top of it.
  QProcess& launch(AppWorld& world, const QMap<QString, QString>& extra = {}) {
    QProcessEnvironment env = world.env;
    for (const char* v : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI", "QT_AUTO_SCREEN_SCALE_FACTOR"})
      env.remove(v);
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) env.insert(it.key(), it.value());
    env.insert("QT_QPA_PLATFORM", "xcb");
    auto& p = *apps_.emplace_back(std::make_unique<QProcess>());
    p.setProcessChannelMode(QProcess::MergedChannels);
    startApp(p, {}, env);
    p.waitForStarted(kPatienceMs);
    return p;
  }

  // The main window of a copy (a launch with no tray opens it), once it is on screen.
  QString mainWindow(QProcess& app) {
    QString window;
    spinUntil([&] {
      window =
          run("xdotool",
              {"search", "--all", "--onlyvisible", "--pid", QString::number(app.processId()), "--name", "^Tidewick$"},
              env_)
              .split('\n')
              .value(0)
              .trimmed();
      return !window.isEmpty() || app.state() == QProcess::NotRunning;
    });
    return window;
  }

  // Waits until the window's frame and its minimum fit the area, then says where it stands.
  Placed fitted(const QString& window, const QRect& area) {
    Placed p;
    spinUntil([&] {
      p = placed(window, env_);
      return p.viewable && !p.extents.isNull() && area.contains(p.frame()) &&
             p.minimumFrame().width() <= area.width() && p.minimumFrame().height() <= area.height();
    });
    return p;
  }

  QRect workArea() {
    const QList<int> v = numbers(run("xprop", {"-root", "_NET_WORKAREA"}, env_).section('=', 1));
    return v.size() >= 4 ? QRect(v[0], v[1], v[2], v[3]) : QRect();
  }

  QProcessEnvironment env_;
  QByteArray resources_;
  QStringList added_;
  Openbox wm_;
  std::vector<std::unique_ptr<AppWorld>> worlds_;
  std::vector<std::unique_ptr<QProcess>> apps_;
};

// At 200 %, set either way, the first frame, the minimum and a frame restored from the last run
// fit the screen: today's fixed sizes at twice the pixels are larger than a 1920x1080 screen.
TEST_F(ScreenFit, AtTwiceTheScaleTheFirstRestoredAndSmallestFrameFitTheWorkArea) {
  struct Case {
    const char* name;
    int xftDpi;  // 0: left as the display has it
    QMap<QString, QString> env;
  };
  const Case cases[] = {
      {"QT_SCALE_FACTOR 2", 0, {{"QT_SCALE_FACTOR", "2"}}},
      {"Xft.dpi 192", 192, {}},
      {"Xft.dpi 192 and QT_FONT_DPI 144", 192, {{"QT_FONT_DPI", "144"}}},
  };
  QRect area;
  ASSERT_TRUE(spinUntil([&] { return !(area = workArea()).isEmpty(); })) << "openbox set no work area";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("xrdb", {"-load"}, env_, resources_);
    if (c.xftDpi) setDpi(c.xftDpi);
    AppWorld& world = newWorld();

    QProcess& first = launch(world, c.env);
    const QString window = mainWindow(first);
    ASSERT_FALSE(window.isEmpty()) << "no window opened\n" << first.readAll().toStdString();
    Placed p = fitted(window, area);
    EXPECT_TRUE(area.contains(p.frame()))
        << "first frame " << describe(p.frame()) << " in the work area " << describe(area) << parts(p);
    EXPECT_LE(p.minimumFrame().width(), area.width()) << "minimum " << p.minimum.width() << "x" << p.minimum.height();
    EXPECT_LE(p.minimumFrame().height(), area.height()) << "minimum " << p.minimum.width() << "x" << p.minimum.height();

    // Moved half off the screen's corner and closed (minimised without a tray): the next launch
    // restores that frame.
    ASSERT_TRUE(moveUntil(window, QPoint(area.right() - 200, area.bottom() - 150), env_,
                          [&](const Placed& p) { return !area.contains(p.frame()); }));
    ASSERT_TRUE(closeUntil(window, env_)) << "the window stayed on the screen after Alt+F4";
    stop(first);

    QProcess& second = launch(world, c.env);
    const QString again = mainWindow(second);
    ASSERT_FALSE(again.isEmpty()) << "no window opened the second time\n" << second.readAll().toStdString();
    p = fitted(again, area);
    EXPECT_TRUE(area.contains(p.frame()))
        << "restored frame " << describe(p.frame()) << " in the work area " << describe(area) << parts(p);
    stop(second);
  }
}

// A window left on a monitor that has gone comes back onto one that is there when it is shown.
TEST_F(ScreenFit, AWindowLeftOnAnUnpluggedMonitorComesBackWhenShown) {
  ASSERT_NO_FATAL_FAILURE(splitScreen());
  const QRect left = monitors(env_).value(0).x() == 0 ? monitors(env_).value(0) : monitors(env_).value(1);
  AppWorld& world = newWorld();
  QProcess& app = launch(world);
  const QString window = mainWindow(app);
  ASSERT_FALSE(window.isEmpty()) << app.readAll().toStdString();
  ASSERT_TRUE(spinUntil([&] { return !placed(window, env_).extents.isNull(); }));

  // On the right monitor, then minimised (closed without a tray).
  ASSERT_TRUE(moveUntil(window, QPoint(left.right() + 40, 60), env_,
                        [&](const Placed& p) { return p.frame().left() > left.right(); }));
  ASSERT_TRUE(closeUntil(window, env_)) << "the window stayed on the screen after Alt+F4\n"
                                        << app.readAll().toStdString();

  // The right monitor unplugged; starting Tidewick again brings the window back.
  run("xrandr", {"--delmonitor", "tw-right"}, env_);
  ASSERT_EQ(monitors(env_).size(), 1);
  QProcess& reopen = launch(world);
  ASSERT_TRUE(reopen.waitForFinished(kPatienceMs));
  const Placed p = fitted(window, left);
  EXPECT_TRUE(p.viewable) << "the window did not come back";
  EXPECT_TRUE(left.contains(p.frame())) << "frame " << describe(p.frame()) << " off the monitor left, "
                                        << describe(left) << "\n"
                                        << app.readAll().toStdString();
}

}  // namespace
