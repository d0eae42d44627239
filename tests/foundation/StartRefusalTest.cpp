// A start Tidewick must refuse, because the session's single-copy folder cannot hold its lock:
// the real program on the virtual display says which folder, what is wrong with it and the
// command that repairs it, on the terminal and in the system log, and in a window when no
// terminal is there (a start from the menu or at login).
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <cstdio>
#include <functional>
#include <vector>

#include "Processes.h"
#include "RunningCopy.h"
#include "support/Openbox.h"

using namespace running;

namespace {
QString quoted(const QString& path) { return "'" + QString(path).replace("'", R"('\'')") + "'"; }

QString nameOf(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? QString::fromLocal8Bit(pw->pw_name) : QString("user %1").arg(uid);
}

struct Row {
  const char* name;
  bool needsRoot;
  // Spoils the session's folder; gives what the refusal must say after "Tidewick cannot start: ".
  std::function<QString(const QString& folder)> spoil;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      // Root (as CI runs) is never told to take another account's folder for itself.
      {"the session's folder belongs to another user", true,
       [](const QString& folder) {
         QDir().mkpath(folder);
         if (::chown(QFile::encodeName(folder).constData(), 65534, 65534) != 0) return QString();
         return QString(
                    "%1 belongs to %2, and this start runs as root with %2's folders (sudo -E and su without - start "
                    "it so). Do not run Tidewick as root on another account's folders: start it as %2 without sudo, "
                    "or as root with root's own folders (sudo -i or su -).")
             .arg(folder, nameOf(65534));
       }},
      {"a file sits in place of the session's folder", false,
       [](const QString& folder) {
         QFile f(folder);
         if (!f.open(QIODevice::WriteOnly) || f.write("not a folder\n") <= 0) return QString();
         return QString(
                    "the single-copy folder %1 cannot be made: %1 is a file or a link where a folder belongs. Move "
                    "it aside with: mv %2 %3")
             .arg(folder, quoted(folder), quoted(folder + ".aside"));
       }},
  };
  return all;
}

bool skipped(const Row& r) {
  if (!r.needsRoot || ::geteuid() == 0) return false;
  std::printf("[ SKIPPED  ] row \"%s\": making a folder another user's needs root (CI runs as root)\n", r.name);
  return true;
}
}  // namespace

// Started from a terminal: the sentence on it, and the process ends at once with no window.
TEST(StartRefusal, FromATerminalTheFolderItsFaultAndItsRepairAreSaidThere) {
  ASSERT_FALSE(QStandardPaths::findExecutable("script").isEmpty()) << "script (util-linux) is missing";
  for (const Row& r : rows()) {
    if (skipped(r)) continue;
    AppWorld w;
    w.offline();
    w.env.insert("TIDEWICK_LOG_STDERR", "1");
    const QString folder = w.runtime() + "/tidewick";
    const QString why = r.spoil(folder);
    ASSERT_FALSE(why.isEmpty()) << r.name << ": could not set the folder up";
    // script gives the program a terminal of its own and copies what it writes there.
    QProcess term;
    term.setProcessEnvironment(w.env);
    term.start("script", {"-qec", quoted(appBinary()), "/dev/null"});
    const Finished f = finish(term, 60000);
    ASSERT_TRUE(f.normal) << r.name << ": the launch did not end";
    EXPECT_EQ(f.code, 1) << r.name << "\n" << f.out.toStdString();
    const QStringList lines = QString(f.out).remove('\r').split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains("Tidewick cannot start: " + why)) << r.name << "\n" << f.out.toStdString();
    EXPECT_TRUE(lines.contains("[life] Tidewick cannot start: " + why)) << r.name << ": not in the system log\n"
                                                                        << f.out.toStdString();
  }
}

// Started with no terminal: a window says it too, and the process ends once it is closed.
TEST(StartRefusal, WithNoTerminalAWindowSaysIt) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP()
        << "the windows are looked for on an X display, and this run has none (scripts/with-desktop gives one)";
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  Openbox wm;
  ASSERT_TRUE(wm.start()) << "no window manager claimed the display";
  for (const Row& r : rows()) {
    if (skipped(r)) continue;
    AppWorld w;
    w.offline();
    w.ownPlatform();
    w.env.insert("TIDEWICK_LOG_STDERR", "1");
    const QString folder = w.runtime() + "/tidewick";
    const QString why = r.spoil(folder);
    ASSERT_FALSE(why.isEmpty()) << r.name << ": could not set the folder up";
    QProcess app;
    startApp(app, {}, w.env);
    ASSERT_TRUE(app.waitForStarted(kPatienceMs)) << r.name;
    QString seen;
    EXPECT_TRUE(waitForErr(app, seen, "Tidewick cannot start: " + why + "\n")) << r.name << "\n" << seen.toStdString();
    QString id;
    EXPECT_TRUE(waitFor([&] {
      const QList<Window> shown = windowsOf(app.processId());
      for (const Window& win : shown)
        if (viewable(win.id)) id = win.id;
      return !id.isEmpty();
    })) << r.name
        << ": no window said why\n"
        << seen.toStdString();
    if (id.isEmpty()) continue;
    EXPECT_EQ(app.state(), QProcess::Running) << r.name << ": it ended before its window was read";
    ASSERT_TRUE(typeKeysAt(id, "Return"))
        << r.name << ": the window never had the focus: " << focusHolder().toStdString();
    const Finished f = finish(app, 60000);
    EXPECT_TRUE(f.normal) << r.name;
    EXPECT_EQ(f.code, 1) << r.name;
    seen += f.err;
    EXPECT_TRUE(seen.contains("[life] Tidewick cannot start: " + why)) << r.name << ": not in the system log\n"
                                                                       << seen.toStdString();
  }
}
