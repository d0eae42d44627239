#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "platform/Log.h"
#include "platform/LoginItem.h"
#include "support/Spin.h"
#include "support/TempHome.h"
#include "system/LoginItemGate.h"

namespace LoginItem = platform::LoginItem;
using LoginItemGate::Item;
using Status = platform::LoginItem::Status;

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString tool(const char* name) {
  const QString path = QStandardPaths::findExecutable(name);
  EXPECT_FALSE(path.isEmpty()) << name << " is missing: scripts/setup installs it";
  return path;
}

// Runs a desktop tool on the temporary folders alone.
int runTool(const TempHome& home, const QString& program, const QStringList& args, QString* output = nullptr) {
  QProcess p;
  QProcessEnvironment env;
  env.insert("PATH", qEnvironmentVariable("PATH"));
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.path() + "/config");
  env.insert("XDG_DATA_HOME", home.path() + "/data");
  env.insert("XDG_DATA_DIRS", home.path() + "/none");
  p.setProcessEnvironment(env);
  p.start(program, args);
  if (!p.waitForFinished(120000)) return -1;
  if (output) *output = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
  return p.exitCode();
}

struct GateReset {
  ~GateReset() {
    LoginItemGate::setTestPath(std::nullopt);
    LoginItemGate::setTrap(false);
  }
};

TEST(LoginItem, AnInstalledCopyRegistersReadsAndUnregistersItsAutostartEntry) {
  TempHome home;
  GateReset reset;
  LoginItemGate::setTestPath(QStringLiteral("/Applications/Tidewick.app"));
  ASSERT_TRUE(LoginItemGate::mayAsk());
  EXPECT_EQ(LoginItemGate::status(Item::mainApp()), Status::notRegistered);
  EXPECT_TRUE(LoginItemGate::registerItem(Item::mainApp()));
  EXPECT_EQ(LoginItem::entryPath(), home.path() + "/config/autostart/com.quorvane.tidewick.desktop");
  EXPECT_EQ(LoginItemGate::status(Item::mainApp()), Status::enabled);
  EXPECT_EQ(LoginItemGate::readAtLaunch(), "mainApp=enabled");
  EXPECT_EQ(LoginItemGate::readAtLaunch({Item::mainApp(), Item::agent("x.plist")}), "mainApp=enabled agent x.plist=notFound");
  const QByteArray entry = readAll(LoginItem::entryPath());
  EXPECT_TRUE(entry.startsWith("[Desktop Entry]\nType=Application\n")) << entry.constData();
  EXPECT_TRUE(entry.contains("\nExec=env TIDEWICK_LOGIN_LAUNCH=1 ")) << entry.constData();
  QString validation;
  EXPECT_EQ(runTool(home, tool("desktop-file-validate"), {LoginItem::entryPath()}, &validation), 0) << validation.toStdString();
  EXPECT_TRUE(validation.isEmpty()) << validation.toStdString();
  // The desktop has no service for agents, daemons or helpers.
  EXPECT_FALSE(LoginItemGate::registerItem(Item::agent("x.plist")));
  EXPECT_EQ(LoginItemGate::status(Item::loginItem("x")), Status::notFound);

  EXPECT_TRUE(LoginItemGate::unregister(Item::mainApp()));
  EXPECT_FALSE(QFileInfo::exists(LoginItem::entryPath()));
  EXPECT_EQ(LoginItemGate::status(Item::mainApp()), Status::notRegistered);
  EXPECT_TRUE(LoginItemGate::unregister(Item::mainApp())) << "nothing to remove is no failure";

  // A folder that cannot be written is an error with a sentence, not a silent false.
  ASSERT_TRUE(QDir(home.path() + "/config/autostart").removeRecursively());
  ASSERT_TRUE(writeFile(home.path() + "/config/autostart", "a file where the folder goes"));
  try {
    LoginItemGate::registerItem(Item::mainApp());
    ADD_FAILURE() << "registering into a file did not fail";
  } catch (const LoginItemGate::Error& e) {
    EXPECT_TRUE(e.description().startsWith("Tidewick could not ")) << e.description().toStdString();
  }
}

TEST(LoginItem, ABrokenHiddenOrLinkedEntryReadsNotRegistered) {
  TempHome home;
  const QString path = LoginItem::entryPath();
  const QByteArray good = "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=env TIDEWICK_LOGIN_LAUNCH=1 /opt/t\n";
  struct Case {
    const char* what;
    std::function<bool()> make;
    Status expected;
  };
  const std::vector<Case> cases = {
      {"no entry", [] { return true; }, Status::notRegistered},
      {"our entry", [&] { return writeFile(path, good); }, Status::enabled},
      {"garbage", [&] { return writeFile(path, QByteArray("\x89PNG\r\n\x1a\n\0\0", 10)); }, Status::notRegistered},
      {"no desktop entry group", [&] { return writeFile(path, "Type=Application\nExec=/opt/t\n"); }, Status::notRegistered},
      {"no Exec", [&] { return writeFile(path, "[Desktop Entry]\nType=Application\n"); }, Status::notRegistered},
      {"hidden", [&] { return writeFile(path, good + "Hidden=true\n"); }, Status::notRegistered},
      {"switched off in the session's startup settings",
       [&] { return writeFile(path, good + "X-GNOME-Autostart-enabled=false\n"); }, Status::notRegistered},
      {"a link to a good entry",
       [&] { return writeFile(home.path() + "/elsewhere.desktop", good) && QFile::link(home.path() + "/elsewhere.desktop", path); },
       Status::notRegistered},
      {"a folder", [&] { return QDir().mkpath(path); }, Status::notRegistered},
  };
  for (const Case& c : cases) {
    QFile::remove(path);
    QDir().rmdir(path);
    ASSERT_TRUE(c.make()) << c.what;
    EXPECT_EQ(LoginItem::status(), c.expected) << c.what;
  }
  // Registering over a link replaces the link, never the file it points to.
  QDir().rmdir(path);
  QFile::remove(path);
  ASSERT_TRUE(QFile::link(home.path() + "/elsewhere.desktop", path));
  EXPECT_FALSE(LoginItem::registerProgram("/opt/tidewick/tidewick"));
  EXPECT_EQ(readAll(home.path() + "/elsewhere.desktop"), good);
  EXPECT_FALSE(QFileInfo(path).isSymLink());
  EXPECT_EQ(LoginItem::status(), Status::enabled);
}

// The desktop's own launcher reads the Exec line back into the program path it was written
// from, with the login mark and nothing else.
TEST(LoginItem, TheAutostartEntryStartsTheProgramAtAnAwkwardPath) {
  TempHome home;
  const QString seen = home.path() + "/seen";
  for (const char* folder : {"/Tide wick", R"(/it's "quoted" $HOME `x`)", "/100% sure", R"(/back\slash)", "/Åsa ☃"}) {
    QFile::remove(seen);
    const QString program = home.path() + folder + "/tidewick";
    ASSERT_TRUE(writeFile(program, ("#!/bin/sh\nprintf '%s|%s|%s' \"$0\" \"$#\" \"$TIDEWICK_LOGIN_LAUNCH\" > '" + seen + "'\n").toUtf8()));
    QFile(program).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_FALSE(LoginItem::registerProgram(QFile::encodeName(program))) << folder;
    QString out;
    ASSERT_EQ(runTool(home, tool("gio"), {"launch", LoginItem::entryPath()}, &out), 0) << folder << out.toStdString();
    ASSERT_TRUE(spinUntil([&] { return QFileInfo(seen).size() > 0; })) << folder;
    EXPECT_EQ(QString::fromUtf8(readAll(seen)), program + "|0|1") << folder;
    EXPECT_EQ(runTool(home, tool("desktop-file-validate"), {LoginItem::entryPath()}), 0) << folder;
  }
  // Paths that no quoting carries through unchanged, and "=" that env would take for an
  // assignment: refused with a sentence, nothing written.
  QFile::remove(LoginItem::entryPath());
  for (const QByteArray bad : {QByteArray("/opt/tide\nwick/t"), QByteArray("/opt/a\tb/t"), QByteArray("/opt/\xff/t"),
                               QByteArray("/opt/A=B/t"), QByteArray("relative/t"), QByteArray()}) {
    const auto error = LoginItem::registerProgram(bad);
    ASSERT_TRUE(error) << bad.toHex().constData();
    EXPECT_TRUE(error->startsWith("Tidewick cannot open at login from ")) << error->toStdString();
    EXPECT_FALSE(error->contains(u'\n'));
    EXPECT_FALSE(QFileInfo::exists(LoginItem::entryPath()));
  }
}

TEST(LoginItemGate, ARefusedCopyAsksNothingAndLogsEachRefusalOnce) {
  TempHome home;
  GateReset reset;
  platform::Log::setCapture(true);
  const QString staging = "/home/x/build.noindex/stage/Tidewick.app";
  LoginItemGate::setTestPath(staging);
  EXPECT_FALSE(LoginItemGate::mayAsk());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(LoginItemGate::status(Item::mainApp()));
  EXPECT_FALSE(LoginItemGate::registerItem(Item::mainApp()));
  EXPECT_FALSE(LoginItemGate::readAtLaunch());
  EXPECT_FALSE(QFileInfo::exists(LoginItem::entryPath()));
  const QStringList lines = platform::Log::captured();
  EXPECT_EQ(lines.count("[login-gate] skipped status mainApp: not an installed copy (" + staging + ")"), 1)
      << lines.join('\n').toStdString();
  EXPECT_EQ(lines.count("[login-gate] skipped register mainApp: not an installed copy (" + staging + ")"), 1);
  EXPECT_EQ(lines.size(), 2) << "the status line is not a refusal of its own";
  platform::Log::setCapture(false);
  // This test binary runs from the build folder: refused for itself too.
  LoginItemGate::setTestPath(std::nullopt);
  EXPECT_FALSE(LoginItemGate::mayAsk());
}

TEST(LoginItemGate, TheCommandLineSelfTestPasses) {
  TempHome home;
  testing::internal::CaptureStdout();
  const int rc = LoginItemGate::selftestCLI({"tidewick", "--selftest-login-gate", "--expect-refused"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("PASS  an installed copy reaches the login-item service once per call (4 calls)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PASS  an Applications folder reached through a link is found by identity on disk, not by name\n"),
            std::string::npos);
  EXPECT_TRUE(out.ends_with("login gate selftest: PASS\n")) << out;
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoginItemGate::selftestCLI({"tidewick", "--force-fail"}), 1);
  const std::string failed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(failed.ends_with("FAIL  force-fail decoy (must FAIL)\nlogin gate selftest: 1 FAIL\n")) << failed;
}

}  // namespace
