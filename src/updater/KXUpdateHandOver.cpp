// The swap hand-over: starts the swap script in a session of its own, stamps the version and
// asks the application to quit.
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/QuitPath.h"
#include "platform/SessionScope.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateDialogs.h"

namespace KXUpdate {

namespace {
// What the copy beside the bundle writes: every file of the staged bundle at its full size.
qint64 bundleBytes(const QString& path) {
  qint64 total = 0;
  QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    if (!it.fileInfo().isSymLink()) total += it.fileInfo().size();
  }
  return total;
}
}  // namespace

std::optional<Error> unwritableFolder(const QString& installedPath) {
  const QString folder = QFileInfo(installedPath).path();
  if (::access(QFile::encodeName(folder).constData(), W_OK) == 0) return std::nullopt;
  const bool readOnly = errno == EROFS;
  Error e = err(
      (readOnly ? QStringLiteral("the folder %1 is on a read-only disk, so the update cannot be installed there")
                : QStringLiteral("this account cannot write to the folder %1, so the update cannot be installed there"))
          .arg(folder));
  e.shown = true;
  return e;
}

qint64 spawnDetached(const QStringList& argv) {
  if (argv.isEmpty()) throw err(QStringLiteral("nothing to start"));
  const platform::Process::Started started = platform::Process::startQuiet(argv, platform::Process::Apart::session);
  qint64 pid = started.pid;
  if (pid > 0) {
    trace(QStringLiteral("swap shim started in its own session (pid %1)").arg(pid));
  } else {
    trace(QStringLiteral("swap shim NOT in its own session: posix_spawn %1 rc=%2; started as an ordinary child")
              .arg(started.setUp ? "refused" : "setup failed")
              .arg(started.error));
    QProcess p;
    p.setProgram(argv.first());
    p.setArguments(argv.mid(1));
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    if (!p.startDetached(&pid)) throw err(QStringLiteral("cannot start %1").arg(argv.first()));
  }
  // Out of the application's own cgroup, so stopping the application's unit spares it.
  QString why;
  if (platform::SessionScope::adopt(pid, QStringLiteral("kxupdate-%1-%2.scope").arg(::getpid()).arg(pid), &why))
    trace(QStringLiteral("the user manager gave pid %1 a scope of its own").arg(pid));
  else trace(QStringLiteral("pid %1 stays in the application's cgroup: %2").arg(pid).arg(why));
  return pid;
}

void markJustUpdated(const QString& version, const std::optional<qint64>& build) {
  Prefs::justUpdatedTo.set(version);
  if (build) Prefs::justUpdatedBuild.set(*build);
  else Prefs::justUpdatedBuild.remove();
  Prefs::justUpdatedAt.set(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
}

void swapAndRelaunch(const QString& staged, bool relaunch, bool foreground, const std::optional<QString>& markVersion,
                     const std::optional<qint64>& markBuild) {
  const QString installed = bundlePath();
  if (!installed.endsWith(QLatin1String(".app"))) throw err(QStringLiteral("not running from an .app bundle"));
  Engine& e = engine();
  if (!installsInPlace(installed, homeFolder())) {
    trace(QStringLiteral("refused to install: %1 is not an installable location, so an update would swap over a copy "
                         "that is not the installed app")
              .arg(installed));
    throw err(QStringLiteral(
        "this copy is not in /Applications or ~/Applications, so updates install only into a copy that is"));
  }
  if (!replaceable(installed)) {
    trace(QStringLiteral("refused to install: this account cannot change %1 or its folder").arg(installed));
    throw err(QStringLiteral("this account cannot change %1, so updates cannot replace it").arg(installed));
  }
  if (staged == QLatin1String("/dev/null")) throw err(QStringLiteral("a preview update cannot be installed"));
  // The script deletes the staged bundle's folder once it lands: only our own staging qualifies.
  if (!isStagedBundle(staged)) throw err(QStringLiteral("%1 is not a bundle in an update staging folder").arg(staged));
  // The script copies the build beside the bundle: without room for it, quitting would only
  // bring the application back as it was, and the staging would keep the space the next
  // download needs. A swap already scheduled has its room; its staging is not ours to drop.
  const bool scheduled = [&] {
    QMutexLocker lock(&e.stateLock);
    return e.state.swapScheduled;
  }();
  const QString folder = QFileInfo(installed).path();
  // A folder the script cannot write would only bring the application back as it was after the
  // quit.
  if (const std::optional<Error> e = scheduled ? std::nullopt : unwritableFolder(installed)) {
    removeStagingOf(staged);
    trace(QStringLiteral("refused to install: %1").arg(e->description));
    throw *e;
  }
  if (const std::optional<qint64> free = scheduled ? std::nullopt : platform::Paths::freeSpace(folder)) {
    const qint64 needed = bundleBytes(staged);
    if (*free < needed) {
      removeStagingOf(staged);
      const Error e = noRoom(needed, *free, folder);
      trace(QStringLiteral("refused to install: %1").arg(e.description));
      throw e;
    }
  }
  {
    QMutexLocker lock(&e.stateLock);
    if (e.state.swapScheduled) {
      const bool another = e.state.swapStaged != staged;
      lock.unlock();
      trace(QStringLiteral(
          "a swap is already staged for this process; re-asking to quit rather than spawning a second swapper"));
      // The build this caller claimed is not the one being installed: nothing will use it.
      if (another) removeStagingOf(staged);
      if (relaunch) onMain([] { terminateForUpdate(); });
      return;
    }
    // The person quit before the script was spawned: the build goes in and the application stays
    // closed, as when the quit comes after.
    if (e.state.quitStepRan && !e.state.quitForInstall) relaunch = false;
    e.state.swapScheduled = true;
    e.state.swapStaged = staged;
    e.state.swapReopens = relaunch;
  }
  QFile::remove(noReopenPathFor(installed));
  const ShimInputs in = shimInputs(installed, staged, relaunch, foreground);
  platform::Paths::ensureFolder(in.lockFolder);
  QString line =
      QStringLiteral("swap shell spawned: waits for pid %1, then %2 <- %3").arg(in.pid).arg(installed, staged);
  if (in.finalPath != installed) line += QStringLiteral(" (renamed to %1)").arg(in.finalPath);
  line += relaunch ? (foreground ? QStringLiteral(", relaunch in front") : QStringLiteral(", relaunch in background"))
                   : QStringLiteral(", no relaunch");
  trace(line);
  try {
    spawnDetached({QStringLiteral("/bin/sh"), QStringLiteral("-c"), swapScript(in)});
  } catch (const Error&) {
    QMutexLocker lock(&e.stateLock);
    e.state.swapScheduled = false;
    e.state.swapStaged.clear();
    throw;
  }
  if (markVersion) markJustUpdated(*markVersion, markBuild);
  if (relaunch) onMain([] { terminateForUpdate(); });
}

void installStaged(const QString& staged, bool relaunch, bool foreground, const std::optional<QString>& version,
                   const std::optional<qint64>& build) {
  const Seams& seams = engine().seams;
  if (seams.install) seams.install(staged, relaunch, foreground, version.value_or(QString()), build.value_or(0));
  else swapAndRelaunch(staged, relaunch, foreground, version, build);
}

// ---- quit -----------------------------------------------------------------------------------

void joinQuitPath() {
  platform::QuitPath::join(platform::QuitPath::Step::InstallUpdate, [] { quitStep(); });
}

void quitStep() {
  settleLaunch();
  Engine& e = engine();
  bool personQuit = false;
  {
    QMutexLocker lock(&e.stateLock);
    personQuit = e.state.swapScheduled && e.state.swapReopens && !e.state.quitForInstall;
    e.state.quitStepRan = true;
  }
  if (personQuit) {
    const QString installed = bundlePath();
    QFile note(noReopenPathFor(installed));
    if (note.open(QIODevice::WriteOnly | QIODevice::Truncate))
      trace(QStringLiteral("quit while the install started: the swap installs the build but does not reopen %1")
                .arg(installed));
  }
  installPendingOnQuitIfAny();
  e.stop();
}

void terminateForUpdate() {
  {
    QMutexLocker lock(&engine().stateLock);
    engine().state.quitForInstall = true;
  }
  if (const Seams& seams = engine().seams; seams.terminate) {
    seams.terminate();
    return;
  }
  endSheets();
  trace(QStringLiteral("quit requested so the staged update can install"));
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QTimer::singleShot(0, app, [] { platform::QuitPath::quit(); });
  QTimer::singleShot(3000, app, [] {
    trace(QStringLiteral(
        "quit was refused (a window or the delegate said no); exiting so the staged update can install"));
    platform::QuitPath::run();
    flushLog();
    std::fflush(nullptr);
    ::_exit(0);
  });
}

}  // namespace KXUpdate
