#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "platform/Appearance.h"
#include "support/Need.h"
#include "support/Spin.h"

// The desktop's dark preference where no settings portal answers, as xfsettingsd (the XSETTINGS
// manager of xfce4-settings) serves it from xfconfd on the test's private bus and display.
namespace {

constexpr const char* kXfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

class Daemon {
 public:
  ~Daemon() { stop(); }
  bool start(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    p_.setProcessEnvironment(env);
    p_.setProcessChannelMode(QProcess::MergedChannels);
    p_.start(program, args);
    return p_.waitForStarted(kPatienceMs);
  }
  void stop() {
    if (p_.state() == QProcess::NotRunning) return;
    p_.terminate();
    if (!p_.waitForFinished(kPatienceMs)) p_.kill(), p_.waitForFinished();
  }
  std::string output() { return p_.readAll().toStdString(); }

 private:
  QProcess p_;
};

// xfconfd's settings for the XSETTINGS channel: only the theme's name.
void writeTheme(const QString& configHome, const QString& theme) {
  const QString folder = configHome + "/xfce4/xfconf/xfce-perchannel-xml";
  QDir().mkpath(folder);
  QFile f(folder + "/xsettings.xml");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QString(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xsettings" version="1.0">
  <property name="Net" type="empty">
    <property name="ThemeName" type="string" value="%1"/>
  </property>
</channel>
)")
              .arg(theme)
              .toUtf8());
}

QString run(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(program, args);
  p.waitForFinished(kPatienceMs);
  return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

bool onBus(const QString& name) {
  auto* bus = QDBusConnection::sessionBus().interface();
  return bus && bus->isServiceRegistered(name);
}

// Light or dark follows the GTK theme xfsettingsd serves: at start, when the theme changes, when
// the manager goes and when one starts later. Qt here has no GTK theme plugin, so without this
// the application stays light on a dark Xfce desktop.
TEST(XSettings, TheDarkPreferenceFollowsTheThemeTheSettingsManagerServes) {
  NEED(qEnvironmentVariableIsEmpty("DISPLAY") ? "no display. Run under scripts/with-desktop." : "");
  for (const char* tool : {"xfsettingsd", "xfconf-query", "xrdb"})
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing: scripts/setup installs it";
  ASSERT_TRUE(QFileInfo(kXfconfd).isExecutable()) << kXfconfd << " is missing: scripts/setup installs xfconf";
  ASSERT_FALSE(onBus("org.freedesktop.portal.Desktop")) << "a settings portal answers on the test's bus";
  ASSERT_FALSE(onBus("org.xfce.Xfconf")) << "another xfconfd serves the test's bus";
  auto& look = platform::Appearance::shared();
  ASSERT_FALSE(look.override());
  ASSERT_FALSE(platform::Appearance::paletteIsDark()) << "the palette alone would say dark";

  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_CONFIG_HOME", home.path());
  // xfsettingsd also writes the display's resources (Xft.dpi and others), which later suites read.
  const QString resources = run("xrdb", {"-query"}, env);
  ASSERT_NO_FATAL_FAILURE(writeTheme(home.path(), "Adwaita-dark"));
  Daemon xfconfd, xfsettingsd;
  ASSERT_TRUE(xfconfd.start(kXfconfd, {}, env));
  ASSERT_TRUE(spinUntil([] { return onBus("org.xfce.Xfconf"); })) << xfconfd.output();
  ASSERT_TRUE(xfsettingsd.start("xfsettingsd", {"--disable-wm-check"}, env));
  auto served = [&](const char* theme) {
    return spinUntil([&] {
      return run("xfconf-query", {"-c", "xsettings", "-p", "/Net/ThemeName"}, env).trimmed() == theme;
    });
  };
  ASSERT_TRUE(served("Adwaita-dark"));

  // At start: a dark theme served before the application looks.
  look.watch();
  EXPECT_TRUE(spinUntil([&] { return look.dark(); })) << "Adwaita-dark served, the application stays light\n"
                                                      << xfsettingsd.output();
  // A change of theme while it runs, both ways.
  run("xfconf-query", {"-c", "xsettings", "-p", "/Net/ThemeName", "-s", "Adwaita"}, env);
  EXPECT_TRUE(spinUntil([&] { return !look.dark(); })) << "Adwaita served, the application stays dark";
  run("xfconf-query", {"-c", "xsettings", "-p", "/Net/ThemeName", "-s", "Greybird-dark"}, env);
  EXPECT_TRUE(spinUntil([&] { return look.dark(); })) << "Greybird-dark served, the application stays light";
  // The manager gone, the palette decides again; a manager started later is heard.
  xfsettingsd.stop();
  EXPECT_TRUE(spinUntil([&] { return !look.dark(); })) << "no manager, the application stays dark";
  ASSERT_TRUE(xfsettingsd.start("xfsettingsd", {"--disable-wm-check"}, env));
  EXPECT_TRUE(spinUntil([&] { return look.dark(); })) << "a manager started later is not heard\n"
                                                      << xfsettingsd.output();

  xfsettingsd.stop();
  xfconfd.stop();
  QProcess load;
  load.start("xrdb", {"-load"});
  load.write(resources.toUtf8());
  load.closeWriteChannel();
  load.waitForFinished(kPatienceMs);
}

}  // namespace

int main(int argc, char** argv) {
  // The X settings manager lives on the display: this suite needs the real X server.
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
