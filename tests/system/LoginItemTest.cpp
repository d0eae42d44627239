/*
 * Drives the gate that decides whether this program may register itself to start at login, and
 * checks the desktop entry that results. A test usually puts a judged path into LoginItemGate,
 * calls its status, register or unregister functions, then reads the entry file below a temporary
 * home. The judged path, the trap and the list of logged refusals outlive a call, so
 * LoginGateReset clears them around the tests that use them. Other tests copy this very binary
 * into a bundle or a root-owned prefix and open one place at a time to other accounts.
 * Registration writes the path of the running program, so one test starts the copied binary as a
 * child process and judges what it prints and writes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <chrono>
#include <future>

#include "platform/DesktopEntry.h"
#include "platform/Log.h"
#include "platform/LoginItem.h"
#include "support/RootOwnedFolder.h"
#include "support/Spin.h"
#include "support/TempHome.h"
#include "system/LoginItemGate.h"

namespace LoginItem = platform::LoginItem;
using LoginItemGate::Item;
using Status = platform::LoginItem::Status;

namespace {

// Makes the parent folders first, so a test can name a path in a tree that does not exist yet. The
// result of mkpath needs no check of its own: without the folder the open fails and the function
// returns false. WriteOnly truncates, so a shorter entry leaves no tail of a longer one, and a
// short write counts as failure.
bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as empty bytes, so the caller's comparison fails with its own
// message. Links are followed, which lets the tests read an entry through a link at its path.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A gtest ASSERT cannot be used in a function that returns a value, so a tool that is not found is
// reported here and an empty path goes on. runTool then fails to start it and returns -1, which
// fails the caller's check against 0 as well.
QString tool(const char* name) {
  const QString path = QStandardPaths::findExecutable(name);
  EXPECT_FALSE(path.isEmpty()) << name << " is missing: scripts/setup installs it";
  return path;
}

// Runs a desktop tool on the temporary folders alone.
int runTool(const TempHome& home, const QString& program, const QStringList& args, QString* output = nullptr) {
  QProcess p;
  // Starts empty instead of copying the session's environment, so the tool sees the variables
  // inserted below and not the real desktop's settings.
  QProcessEnvironment env;
  env.insert("PATH", qEnvironmentVariable("PATH"));
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.path() + "/config");
  env.insert("XDG_DATA_HOME", home.path() + "/data");
  // Left unset, this variable falls back to the system-wide data folders under the base directory
  // specification. Naming a folder inside the temporary home keeps entries installed on the
  // machine out of the result.
  env.insert("XDG_DATA_DIRS", home.path() + "/none");
  p.setProcessEnvironment(env);
  p.start(program, args);
  // A tool that did not start and one still running after two minutes both end as -1, which cannot
  // be mistaken for the 0 the callers expect.
  if (!p.waitForFinished(120000)) return -1;
  // Both streams are joined and trimmed, so an empty string means the tool printed nothing at all,
  // not even a warning beside a successful exit code.
  if (output) *output = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
  return p.exitCode();
}

// Each test starts and ends as a fresh process would: no judged path, no trap, no refusal
// logged yet.
struct LoginGateReset {
  // The constructor clears just the logged refusals, and the judged path is set by the test
  // afterwards. Tests declare this object after TempHome, so it is destroyed first and the gate is
  // reset while the temporary home still exists.
  LoginGateReset() { LoginItemGate::forgetRefusals(); }
  ~LoginGateReset() {
    // With nullopt the gate goes back to judging the running program itself, so a path set by one
    // test does not reach the next.
    LoginItemGate::setTestPath(std::nullopt);
    LoginItemGate::setTrap(false);
    LoginItemGate::forgetRefusals();
  }
};

// Follows one entry through its life in a fixed order: absent, registered, read, removed, removed
// again, then blocked by a file. Each step relies on the state the step before it left on disk.
TEST(LoginItem, AnInstalledCopyRegistersReadsAndUnregistersItsAutostartEntry) {
  TempHome home;
  LoginGateReset reset;
  // This path is what the gate judges, not what gets written. The entry's Exec line still names
  // the running test program, so no such bundle has to exist.
  LoginItemGate::setTestPath(QStringLiteral("/Applications/Tidewick.app"));
  ASSERT_TRUE(LoginItemGate::mayAsk());
  EXPECT_EQ(LoginItemGate::status(Item::mainApp()), Status::notRegistered);
  EXPECT_TRUE(LoginItemGate::registerItem(Item::mainApp()));
  EXPECT_EQ(LoginItem::entryPath(), home.path() + "/config/autostart/com.quorvane.tidewick.desktop");
  EXPECT_EQ(LoginItemGate::status(Item::mainApp()), Status::enabled);
  // Without a list the launch reading covers the main app alone. With a list it gives one
  // name=status pair for each item, in list order, joined by spaces.
  EXPECT_EQ(LoginItemGate::readAtLaunch(), "mainApp=enabled");
  EXPECT_EQ(LoginItemGate::readAtLaunch({Item::mainApp(), Item::agent("x.plist")}),
            "mainApp=enabled agent x.plist=notFound");
  const QByteArray entry = readAll(LoginItem::entryPath());
  EXPECT_TRUE(entry.startsWith("[Desktop Entry]\nType=Application\n")) << entry.constData();
  // The newline before Exec pins the key to the start of a line. The env prefix sets the variable
  // by which a start at login can be told from a person's.
  EXPECT_TRUE(entry.contains("\nExec=env TIDEWICK_LOGIN_LAUNCH=1 ")) << entry.constData();
  QString validation;
  EXPECT_EQ(runTool(home, tool("desktop-file-validate"), {LoginItem::entryPath()}, &validation), 0)
      << validation.toStdString();
  // The validator can print a warning and still exit with 0, so the exit code alone would let a
  // doubtful entry pass.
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
  // A regular file under the folder's name makes creating the folder fail for root too, whom
  // read-only permission bits would not stop.
  ASSERT_TRUE(writeFile(home.path() + "/config/autostart", "a file where the folder goes"));
  try {
    LoginItemGate::registerItem(Item::mainApp());
    ADD_FAILURE() << "registering into a file did not fail";
  } catch (const LoginItemGate::Error& e) {
    EXPECT_TRUE(e.description().startsWith("Tidewick could not ")) << e.description().toStdString();
  }
}

// The switch reads what the entry at our name would start at login: on only for an entry that
// starts this very copy; a link there is read through to what it holds.
TEST(LoginItem, OnlyAnEntryThatStartsThisCopyReadsEnabled) {
  TempHome home;
  LoginGateReset reset;
  LoginItemGate::setTestPath(QStringLiteral("/Applications/Tidewick.app"));
  const QString path = LoginItem::entryPath();
  // The Exec value comes from execFor on the running program, since it depends on where the test
  // binary was built. The last check on what registration writes compares against this same line.
  const QByteArray ours = "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=" +
                          LoginItem::execFor(platform::DesktopEntry::runningProgram()).value().toUtf8() + "\n";
  // Carries the same login mark as our entry and differs in the program path, so the path has to
  // decide the status. Nothing exists at the old place.
  const QByteArray moved = "[Desktop Entry]\nType=Application\nName=Tidewick\nExec=env TIDEWICK_LOGIN_LAUNCH=1 " +
                           QFile::encodeName(home.path()) + "/Old/Tidewick.app/Contents/MacOS/tidewick\n";
  const QString elsewhere = home.path() + "/dotfiles/tidewick.desktop";
  // Null bytes mean that the target is left alone, which lets a case link to nothing or to a
  // folder. An empty but non-null array would still write a file. QFile::link fails when something
  // already sits at the entry path, so the loop clears it before each case.
  auto linkTo = [&](const QString& target, const QByteArray& bytes) {
    return (bytes.isNull() || writeFile(target, bytes)) && QFile::link(target, path);
  };
  struct Case {
    const char* what;
    std::function<bool()> make;
    Status expected;
  };
  // Most cases alter one thing in our entry, so the status hangs on that one cause. Cutting after
  // the first newline, for example, drops the group header and keeps the other keys. The garbage
  // case passes its length, 10, because the literal holds NUL bytes at which a plain conversion
  // would stop.
  const std::vector<Case> cases = {
      {"no entry", [] { return true; }, Status::notRegistered},
      {"our entry", [&] { return writeFile(path, ours); }, Status::enabled},
      {"an entry left by a copy that moved", [&] { return writeFile(path, moved); }, Status::notRegistered},
      {"an entry that starts this program without the login mark",
       [&] {
         // The right program alone is not enough: the entry must also carry the login mark, or a
         // start at login would look like a person's launch.
         return writeFile(path,
                          "[Desktop Entry]\nType=Application\nExec=" + platform::DesktopEntry::runningProgram() + "\n");
       },
       Status::notRegistered},
      {"garbage", [&] { return writeFile(path, QByteArray("\x89PNG\r\n\x1a\n\0\0", 10)); }, Status::notRegistered},
      {"no desktop entry group", [&] { return writeFile(path, ours.mid(ours.indexOf('\n') + 1)); },
       Status::notRegistered},
      {"not an application", [&] { return writeFile(path, QByteArray(ours).replace("Type=Application", "Type=Link")); },
       Status::notRegistered},
      {"hidden", [&] { return writeFile(path, ours + "Hidden=true\n"); }, Status::notRegistered},
      {"switched off in the session's startup settings",
       [&] { return writeFile(path, ours + "X-GNOME-Autostart-enabled=false\n"); }, Status::notRegistered},
      {"a link to our entry", [&] { return linkTo(elsewhere, ours); }, Status::enabled},
      {"a link to a moved copy's entry", [&] { return linkTo(elsewhere, moved); }, Status::notRegistered},
      {"a link to nothing", [&] { return linkTo(home.path() + "/missing.desktop", QByteArray()); },
       Status::notRegistered},
      {"a link to a folder",
       [&] { return QDir().mkpath(home.path() + "/folder") && linkTo(home.path() + "/folder", QByteArray()); },
       Status::notRegistered},
      {"a folder", [&] { return QDir().mkpath(path); }, Status::notRegistered},
  };
  for (const Case& c : cases) {
    // Two removals because the previous case may have left either kind: QFile::remove takes a file
    // or the link itself, not its target, and rmdir takes an empty folder. Each fails without
    // effect on the other kind.
    QFile::remove(path);
    QDir().rmdir(path);
    ASSERT_TRUE(c.make()) << c.what;
    EXPECT_EQ(LoginItemGate::status(Item::mainApp()), c.expected) << c.what << ": " << readAll(path).constData();
  }

  // A link to a pipe reads as not registered at once, with no writer ever coming.
  QDir().rmdir(path);
  const QString fifo = home.path() + "/pipe";
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  ASSERT_TRUE(QFile::link(fifo, path));
  // Opening a pipe for reading blocks until a writer opens it. The read runs on its own thread, so
  // a blocking open shows up as a timeout here instead of hanging the whole test run.
  auto read = std::async(std::launch::async, [] { return LoginItemGate::status(Item::mainApp()); });
  if (read.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "reading the entry waits for a writer on a pipe";
    // Opening the write end releases a reader that is stuck in open. Without it both read.get()
    // and the future's destructor would wait for ever. O_NONBLOCK makes this open fail at once if
    // no reader is there.
    const int unblock = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
  }
  EXPECT_EQ(read.get(), Status::notRegistered);

  // The switch writes the entry for this copy over one a moved copy left.
  QFile::remove(path);
  ASSERT_TRUE(writeFile(path, moved));
  EXPECT_TRUE(LoginItemGate::registerItem(Item::mainApp()));
  EXPECT_EQ(LoginItemGate::status(Item::mainApp()), Status::enabled);
  // Compares the whole file. The middle part is cut from our own entry at "Exec=" and still has
  // its newline, so "Terminal=false" starts a line of its own.
  EXPECT_EQ(readAll(path),
            "[Desktop Entry]\nType=Application\nName=Tidewick\nComment=Opens Tidewick when you log in\n" +
                ours.mid(ours.indexOf("Exec=")) + "Terminal=false\nX-GNOME-Autostart-enabled=true\n");

  // A link at our name is left as it is, with what it points to, and named in the sentence.
  QFile::remove(path);
  ASSERT_TRUE(linkTo(elsewhere, moved));
  try {
    LoginItemGate::registerItem(Item::mainApp());
    ADD_FAILURE() << "registering over a link did not say so";
  } catch (const LoginItemGate::Error& e) {
    EXPECT_EQ(e.description(), "Tidewick did not change its autostart entry " + path + ": it is a link to " +
                                   elsewhere + ". Remove the link to let Tidewick write its own entry.");
  }
  // Two things must hold: the link still points where it did, and the file behind it was not
  // written through the link.
  EXPECT_EQ(QFileInfo(path).symLinkTarget(), elsewhere);
  EXPECT_EQ(readAll(elsewhere), moved);
}

// The desktop's own launcher reads the Exec line back into the program path it was written
// from, with the login mark and nothing else.
TEST(LoginItem, TheAutostartEntryStartsTheProgramAtAnAwkwardPath) {
  TempHome home;
  const QString seen = home.path() + "/seen";
  // These names hold what the entry format or a shell treats specially: a space, quotes, a dollar
  // sign, backticks, a percent sign, which begins a field code in an Exec line, a backslash, and
  // letters outside ASCII.
  for (const char* folder : {"/Tide wick", R"(/it's "quoted" $HOME `x`)", "/100% sure", R"(/back\slash)", "/Åsa ☃"}) {
    QFile::remove(seen);
    const QString program = home.path() + folder + "/tidewick";
    // The script reports its own path, its argument count and the login mark. For a folder "/Tide
    // wick" the expected text is the path ending in "/Tide wick/tidewick", then "|0|1". The output
    // file lies outside the awkward folder, so the plain single quotes around it hold.
    ASSERT_TRUE(writeFile(
        program,
        ("#!/bin/sh\nprintf '%s|%s|%s' \"$0\" \"$#\" \"$TIDEWICK_LOGIN_LAUNCH\" > '" + seen + "'\n").toUtf8()));
    QFile(program).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Calls the platform layer directly, past the gate. The result is an optional sentence: empty
    // means that the entry was written.
    ASSERT_FALSE(LoginItem::registerProgram(QFile::encodeName(program))) << folder;
    QString out;
    ASSERT_EQ(runTool(home, tool("gio"), {"launch", LoginItem::entryPath()}, &out), 0) << folder << out.toStdString();
    // The launcher may return before the program has run. Waiting for a size above zero, not for
    // mere existence, matters because the shell creates the file before printf fills it.
    ASSERT_TRUE(spinUntil([&] { return QFileInfo(seen).size() > 0; })) << folder;
    EXPECT_EQ(QString::fromUtf8(readAll(seen)), program + "|0|1") << folder;
    EXPECT_EQ(runTool(home, tool("desktop-file-validate"), {LoginItem::entryPath()}), 0) << folder;
  }
  // Paths that no quoting carries through unchanged, and "=" that env would take for an
  // assignment: refused with a sentence, nothing written.
  QFile::remove(LoginItem::entryPath());
  // In order: a newline, a tab, a byte that is not valid UTF-8, an equals sign, a relative path
  // and an empty one.
  for (const QByteArray& bad : {QByteArray("/opt/tide\nwick/t"), QByteArray("/opt/a\tb/t"), QByteArray("/opt/\xff/t"),
                                QByteArray("/opt/A=B/t"), QByteArray("relative/t"), QByteArray()}) {
    const auto error = LoginItem::registerProgram(bad);
    ASSERT_TRUE(error) << bad.toHex().constData();
    EXPECT_TRUE(error->startsWith("Tidewick cannot open at login from ")) << error->toStdString();
    // The sentence speaks of the path it refuses, so a newline inside that path must not split the
    // message.
    EXPECT_FALSE(error->contains(u'\n'));
    EXPECT_FALSE(QFileInfo::exists(LoginItem::entryPath()));
  }
}

// A bundle laid out as the bundle target lays it out, with a copy of this test program as its
// program, in a folder of its own.
struct TestBundle {
  QTemporaryDir dir;
  QString above, bundle, program;
  TestBundle() {
    // Links in the temporary folder's own path are resolved first, because the tests compare the
    // reported place with these strings exactly. The extra "/Apps" level gives the tests a folder
    // above the bundle whose mode they can change.
    above = QFileInfo(dir.path()).canonicalFilePath() + "/Apps";
    bundle = above + "/Tidewick.app";
    program = bundle + "/Contents/MacOS/tidewick";
    if (!QDir().mkpath(bundle + "/Contents/MacOS") ||
        !QFile::copy(QFileInfo("/proc/self/exe").canonicalFilePath(), program)) {
      // A constructor cannot use ASSERT, so an empty program path is the sign of failure. Each
      // test that builds a bundle asserts on it before going on.
      program.clear();
      return;
    }
    // Modes are set outright because the umask decides what mkpath leaves. A umask of 002 gives
    // folders 0775, which the check counts as changeable by the group.
    for (const QString& p : {above, bundle, bundle + "/Contents", bundle + "/Contents/MacOS", program})
      ::chmod(QFile::encodeName(p).constData(), 0755);
  }
};

// Turns "no such place" into the word "none", so one string comparison covers both outcomes and a
// failure prints the place that was named.
std::string unsafePlace(const QString& program) {
  return platform::LoginItem::changeableByOthers(program).value_or("none").toStdString();
}

TEST(LoginItemGate, WhatStartsAtLoginMustBeBeyondOtherAccountsReach) {
  TestBundle b;
  ASSERT_FALSE(b.program.isEmpty());
  EXPECT_EQ(unsafePlace(b.program), "none");
  const QString places[] = {b.above, b.bundle, b.bundle + "/Contents", b.bundle + "/Contents/MacOS", b.program};
  for (const QString& place : places) {
    // Octal 0775 opens the place to the group, 0757 to everyone else and 0777 to both. The mode
    // goes back to 0755 after each try, so a single place is open at any time and must be the one
    // named.
    for (mode_t mode : {mode_t(0775), mode_t(0757), mode_t(0777)}) {
      ::chmod(QFile::encodeName(place).constData(), mode);
      EXPECT_EQ(unsafePlace(b.program), place.toStdString()) << "mode " << std::oct << mode;
      ::chmod(QFile::encodeName(place).constData(), 0755);
    }
  }
  // A link in place of a folder of the bundle points wherever its owner likes.
  ASSERT_TRUE(QDir().rename(b.bundle + "/Contents/MacOS", b.above + "/MacOS"));
  // The folder moved out keeps its mode 0755 and its owner, so the link is the one thing left to
  // object to.
  ASSERT_TRUE(QFile::link(b.above + "/MacOS", b.bundle + "/Contents/MacOS"));
  EXPECT_EQ(unsafePlace(b.program), (b.bundle + "/Contents/MacOS").toStdString());
  // Outside a bundle: the program's folder and the program, and every folder above.
  EXPECT_EQ(unsafePlace(b.above + "/MacOS/tidewick"), "none");
  ::chmod(QFile::encodeName(b.above + "/MacOS").constData(), 0777);
  EXPECT_EQ(unsafePlace(b.above + "/MacOS/tidewick"), (b.above + "/MacOS").toStdString());
  ::chmod(QFile::encodeName(b.above + "/MacOS").constData(), 0755);
  ::chmod(QFile::encodeName(b.above).constData(), 0777);
  EXPECT_EQ(unsafePlace(b.above + "/MacOS/tidewick"), b.above.toStdString()) << "a folder above counts too";
}

TEST(LoginItemGate, APlaceAnotherAccountOwnsIsBeyondTrust) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving a folder to another account (nobody) needs root; running as uid " << ::geteuid();
  // The account is looked up by name because its number differs between systems.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody) << "no account named nobody";
  TestBundle b;
  ASSERT_FALSE(b.program.isEmpty());
  for (const QString& place : {b.above, b.bundle, b.bundle + "/Contents", b.bundle + "/Contents/MacOS", b.program}) {
    // The modes stay at 0755, so ownership alone has to be noticed. Each place goes back to root
    // before the next is tried.
    ASSERT_EQ(::lchown(QFile::encodeName(place).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(unsafePlace(b.program), place.toStdString());
    ASSERT_EQ(::lchown(QFile::encodeName(place).constData(), 0, 0), 0);
  }
}

// Run only as the child of ABundleOthersCanChangeGetsNoEntry, from the bundle it made.
TEST(LoginItemGateChild, DISABLED_Register) {
  LoginGateReset reset;
  // The judged path passes the installed-copy check, so the outcome depends on the modes of the
  // bundle this process really runs from.
  LoginItemGate::setTestPath(QStringLiteral("/Applications/Tidewick.app"));
  try {
    std::printf("registered=%d\n", LoginItemGate::registerItem(Item::mainApp()) ? 1 : 0);
  } catch (const LoginItemGate::Error& e) {
    std::printf("refused=%s\n", qPrintable(e.description()));
  }
}

TEST(LoginItemGate, ABundleOthersCanChangeGetsNoEntry) {
  TempHome home;
  TestBundle b;
  ASSERT_FALSE(b.program.isEmpty());
  // The child gets this process's environment, so both resolve the same entry path and the parent
  // can check what the child wrote. Run twice, it differs just in the bundle's mode.
  auto run = [&] {
    QProcess child;
    child.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    child.start(b.program, {"--gtest_also_run_disabled_tests", "--gtest_filter=LoginItemGateChild.DISABLED_Register"});
    EXPECT_TRUE(child.waitForFinished(120000));
    return QString::fromUtf8(child.readAllStandardOutput());
  };
  ::chmod(QFile::encodeName(b.bundle).constData(), 0777);
  const QString refused = run();
  EXPECT_TRUE(
      refused.contains("refused=Tidewick will not open at login while other accounts can change " + b.bundle + ". "))
      << refused.toStdString();
  EXPECT_FALSE(QFileInfo::exists(LoginItem::entryPath()));
  // The same bundle once only its owner can change it.
  ::chmod(QFile::encodeName(b.bundle).constData(), 0755);
  const QString registered = run();
  EXPECT_TRUE(registered.contains("registered=1\n")) << registered.toStdString();
  // The newline on each side pins the full line: the bundle's program follows the login mark and
  // nothing comes after it.
  EXPECT_TRUE(readAll(LoginItem::entryPath())
                  .contains("\nExec=env TIDEWICK_LOGIN_LAUNCH=1 " + QFile::encodeName(b.program) + "\n"));
}

// The Linux form of /Applications: a program `cmake --install` or a package put in a prefix that
// only root can change.
TEST(LoginItemGate, AProgramInARootOwnedPrefixCountsAsInstalled) {
  RootOwnedFolder prefix;
  if (!prefix.valid()) GTEST_SKIP() << prefix.why().toStdString();
  const QString bin = prefix.path() + "/bin";
  ASSERT_TRUE(QDir().mkpath(bin));
  // Sets the mode outright, since a umask that leaves group write would make the very first check
  // fail.
  ASSERT_EQ(::chmod(QFile::encodeName(bin).constData(), 0755), 0);
  const QString self = QFileInfo("/proc/self/exe").canonicalFilePath();
  const QString installed = prefix.install(self, "bin/tidewick");
  ASSERT_FALSE(installed.isEmpty());
  EXPECT_TRUE(LoginItemGate::installedProgram(installed, {bin}));
  EXPECT_FALSE(LoginItemGate::installedProgram(installed, {"/usr/bin"})) << "not an install folder";
  EXPECT_FALSE(LoginItemGate::installedProgram(installed, {bin.toUpper()}));
  // This path leads to the same file, but the ".." keeps it from counting: the program has to be
  // named directly below the install folder.
  EXPECT_FALSE(LoginItemGate::installedProgram(bin + "/../bin/tidewick", {bin}));
  EXPECT_FALSE(LoginItemGate::installedProgram(bin + "/missing", {bin}));
  // Anything above it that another account could change makes it a copy of theirs.
  for (const QString& place : {installed, bin, prefix.path()}) {
    ::chmod(QFile::encodeName(place).constData(), 0775);
    EXPECT_FALSE(LoginItemGate::installedProgram(installed, {bin})) << place.toStdString() << " group-writable";
    ::chmod(QFile::encodeName(place).constData(), 0755);
  }
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody);
  for (const QString& place : {installed, bin}) {
    ASSERT_EQ(::chown(QFile::encodeName(place).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_FALSE(LoginItemGate::installedProgram(installed, {bin})) << place.toStdString() << " owned by nobody";
    ASSERT_EQ(::chown(QFile::encodeName(place).constData(), 0, 0), 0);
  }
  // Repeats the first check once every mode and owner is back, which shows that the refusals came
  // from those changes.
  EXPECT_TRUE(LoginItemGate::installedProgram(installed, {bin}));
  // A build folder, however it is owned, is no install folder.
  EXPECT_FALSE(LoginItemGate::installedProgram(self, LoginItemGate::programRoots()));
}

// Install folders are compared as Linux names them: a case variant is another folder.
TEST(LoginItemGate, InstallFoldersAreComparedWithCase) {
  const QString home = "/home/x";
  // The home folder is passed in and the paths are made up. Both the bundle itself and a program
  // deep inside it count as installed.
  EXPECT_TRUE(LoginItemGate::installed("/Applications/Tidewick.app", home));
  EXPECT_TRUE(LoginItemGate::installed("/home/x/Applications/Tidewick.app/Contents/MacOS/tidewick", home));
  for (const char* path : {"/applications/Tidewick.app", "/APPLICATIONS/Tidewick.app",
                           "/home/x/applications/Tidewick.app", "/Home/x/Applications/Tidewick.app"})
    EXPECT_FALSE(LoginItemGate::installed(path, home)) << path;
}

TEST(LoginItemGate, ARefusedCopyAsksNothingAndLogsEachRefusalOnce) {
  TempHome home;
  LoginGateReset reset;
  platform::Log::setCapture(true);
  const QString staging = "/home/x/build.noindex/stage/Tidewick.app";
  LoginItemGate::setTestPath(staging);
  EXPECT_FALSE(LoginItemGate::mayAsk());
  // A refused query gives an empty optional, not notRegistered, so callers can tell "not asked"
  // from "asked and off". Five calls must leave a single log line.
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
  LoginGateReset reset;
  // gtest allows one stdout capture at a time, so the first is collected before the second begins.
  testing::internal::CaptureStdout();
  const int rc = LoginItemGate::selftestCLI({"tidewick", "--selftest-login-gate", "--expect-refused"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("PASS  an installed copy reaches the login-item service once per call (4 calls)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("PASS  an Applications folder reached through a link is found by identity on disk, not by name\n"),
            std::string::npos);
  EXPECT_TRUE(out.ends_with("login gate selftest: PASS\n")) << out;
  testing::internal::CaptureStdout();
  // A forced failure has to turn both the exit code and the last line, or a passing self-test
  // would prove little.
  EXPECT_EQ(LoginItemGate::selftestCLI({"tidewick", "--force-fail"}), 1);
  const std::string failed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(failed.ends_with("FAIL  force-fail decoy (must FAIL)\nlogin gate selftest: 1 FAIL\n")) << failed;
}

}  // namespace
