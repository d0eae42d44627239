// A launch that meets a copy it cannot hand its arguments to says why on stderr and, when no
// terminal is there to show it (a launch from the menu), in a window too, as a refused start does.
// The real program on the virtual display, against the kernel's lock held by a helper.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <cerrno>
#include <vector>

#include "Processes.h"
#include "RunningCopy.h"
#include "support/Openbox.h"

using namespace running;

namespace {
QString profileLockOf(const AppWorld& w) {
  const QByteArray scope = ("com.quorvane.tidewick\n" + QFileInfo(w.profile()).canonicalFilePath()).toUtf8();
  const QString key = QString::fromLatin1(QCryptographicHash::hash(scope, QCryptographicHash::Sha256).toHex().left(16));
  return w.profile() + "/Application Support/Tidewick/single-copy/" + key + ".lock";
}

// Whether some process holds the kernel's lock on `path`.
bool held(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}
}  // namespace

TEST(LaunchFailure, WithNoTerminalAWindowSaysWhyTheLaunchDidNothing) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP()
        << "the windows are looked for on an X display, and this run has none (scripts/with-desktop gives one)";
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing: scripts/setup installs it";
  ASSERT_FALSE(QStandardPaths::findExecutable("flock").isEmpty()) << "flock (util-linux) is missing";
  Openbox wm;
  ASSERT_TRUE(wm.start()) << "no window manager claimed the display";
  enum class Holder { silentCopy, notTidewick, anotherMachine };
  struct Row {
    Holder holder;
    const char* name;
  };
  const std::vector<Row> rows = {
      {Holder::silentCopy, "a copy that does not answer"},
      {Holder::notTidewick, "a lock another process holds"},
      {Holder::anotherMachine, "a copy on another machine"},
  };
  for (const Row& r : rows) {
    AppWorld w;
    w.offline();
    w.ownPlatform();
    w.env.insert("TIDEWICK_SINGLE_COPY_WAIT_MS", "1500");
    const QString lock = profileLockOf(w);
    QDir().mkpath(QFileInfo(lock).path());
    QFile::setPermissions(QFileInfo(lock).path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The holder takes the lock and becomes the program it names (flock --no-fork execs it), so
    // its pid is the holder's: a program named tidewick stands for a copy that does not answer.
    QString program = "sleep";
    if (r.holder == Holder::silentCopy) {
      program = w.root.path() + "/tidewick";
      ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable("sleep"), program)) << r.name;
    }
    QProcess holder;
    holder.setProcessChannelMode(QProcess::ForwardedChannels);
    holder.start("flock", {"--no-fork", "--exclusive", lock, program, "600"});
    ASSERT_TRUE(holder.waitForStarted(kPatienceMs)) << r.name;
    ASSERT_TRUE(waitFor([&] { return held(lock); })) << r.name << ": the helper never took the lock";
    QFile text(lock);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly)) << r.name;
    text.write(r.holder == Holder::anotherMachine ? QByteArray("4242\ntidewick\nanother-host.invalid\n")
                                                  : QByteArray::number(holder.processId()) + "\n");
    text.close();
    const QString expected =
        r.holder == Holder::silentCopy
            ? QString(
                  "Tidewick is running as pid %1 but does not answer. Wait for it, or end it (kill %1) and start "
                  "Tidewick again.")
                  .arg(holder.processId())
        : r.holder == Holder::notTidewick
            ? QString(
                  "Tidewick: its lock %1 is held by a process that does not answer, and that this launch cannot "
                  "name as a copy of Tidewick.")
                  .arg(lock)
            : QString(
                  "Tidewick is already running for this profile on another-host.invalid (pid 4242), which this "
                  "launch cannot reach. Quit it there and start Tidewick again.");
    QProcess app;
    startApp(app, {"tidewick://auth/from-the-menu"}, w.env);
    ASSERT_TRUE(app.waitForStarted(kPatienceMs)) << r.name;
    QString seen;
    EXPECT_TRUE(waitForErr(app, seen, expected)) << r.name << "\n" << seen.toStdString();
    QString id;
    EXPECT_TRUE(waitFor([&] {
      for (const Window& win : windowsOf(app.processId()))
        if (viewable(win.id)) id = win.id;
      return !id.isEmpty();
    })) << r.name
        << ": no window said why\n"
        << seen.toStdString();
    if (!id.isEmpty()) {
      EXPECT_EQ(app.state(), QProcess::Running) << r.name << ": it ended before its window was read";
      EXPECT_TRUE(typeKeysAt(id, "Return"))
          << r.name << ": the window never had the focus: " << focusHolder().toStdString();
    }
    const Finished f = finish(app, 60000);
    EXPECT_TRUE(f.normal) << r.name;
    EXPECT_EQ(f.code, 1) << r.name;
    holder.kill();
    holder.waitForFinished();
  }
}
