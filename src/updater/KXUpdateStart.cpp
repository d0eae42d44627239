// Start-up, and the installs that come from outside the check cycle.
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTimer>

#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Process.h"
#include "platform/SerialQueue.h"
#include "platform/Signals.h"
#include "updater/KXUpdate.h"

namespace KXUpdate {

namespace {

// Location first, then ownership and permissions; both must hold before a pending build is claimed
// or a relaunch begins.
bool installable(const QString& bundle) { return installsInPlace(bundle, homeFolder()) && replaceable(bundle); }

// The setting is read at each call, so switching automatic checks off takes effect at the next
// timer tick without stopping the timer.
void backgroundCheck() {
  if (autoEnabled()) checkNow(false);
}

quint64 startTimeOf(qint64 pid) { return platform::Process::startTime(pid).value_or(0); }
}  // namespace

QString checkSignalName() { return QStringLiteral("kxupdate.%1.checkForUpdates").arg(engine().config.appKey); }

// Confirming the launch and scheduling the settle step come before every early return, so a copy
// whose updater is disabled still does both. The returns that follow leave without a signal
// observer, desktop entry changes or check timer.
void start() {
  // First of all: a swap script that opened this copy waits for this to know it came up.
  confirmLaunch();
  Engine& e = engine();
  const Config& config = e.config;
  // When settleLaunch() returns false, this step leaves the swap leftovers alone. The bundle path
  // is taken on the main thread and copied into the queued task.
  QTimer::singleShot(config.settleSeconds * 1000, e.context(), [] {
    if (!settleLaunch()) return;
    const QString bundle = bundlePath();
    engine().updateQueue().async([bundle] { removeSwapLeftovers(bundle); });
  });
  if (config.appKey.isEmpty()) {
    systemLog(QStringLiteral("appKey not set; updater disabled"));
    return;
  }
  // Downloaded code is used only under a key we pin: a build without one never updates.
  if (config.pinnedKeys.isEmpty() || !config.feedBase.startsWith(QLatin1String("https://"))) {
    systemLog(QStringLiteral("this build has no feed address or update keys; updater disabled"));
    return;
  }
  // Only the exact value 1 switches the updater off; 0, true or an empty value do not.
  if (qEnvironmentVariable("KX_UPDATE_OFF") == QLatin1String("1")) {
    systemLog(QStringLiteral("KX_UPDATE_OFF=1: updater off for this process"));
    return;
  }
  const QString bundle = bundlePath();
  if (bundle.isEmpty()) {
    trace(
        QStringLiteral("running %1, which is not in an application folder (a program installed by a package or cmake): "
                       "updater off, so the feed cannot replace this copy")
            .arg(platform::Bundle::executable()));
    return;
  }
  if (!installsInPlace(bundle, homeFolder())) {
    trace(QStringLiteral(
              "running from %1, which is not an installable location (outside /Applications and ~/Applications, "
              "or inside another app): updater off, so the feed cannot replace this copy")
              .arg(bundle));
    return;
  }
  // Asked after the location: the bundle must be a real folder of this account, not a link, and
  // its parent must belong to this account and be closed to writing by group and others.
  if (!replaceable(bundle)) {
    trace(QStringLiteral(
              "running from %1, which this account cannot change (it or its folder belongs to another account, "
              "or others may write the folder): updater off, so the feed cannot replace this copy")
              .arg(bundle));
    return;
  }
  // The observer and both timers hang on this object, so they end with it.
  QObject* owner = e.context();
  platform::Signals::observe(checkSignalName(), owner, [] {
    trace(QStringLiteral("background check requested by notification"));
    backgroundCheck();
  });

  platform::Defaults& d = defaults();
  if (const auto target = Prefs::justUpdatedTo.stored(d)) {
    const std::optional<qint64> targetBuild = Prefs::justUpdatedBuild.stored(d);
    const double at = Prefs::justUpdatedAt.number(d);
    // The record is removed before the outcome is judged, so one swap is judged by one launch.
    // Left in place, every later start would count another failure or announce the update again.
    Prefs::justUpdatedTo.remove(d);
    Prefs::justUpdatedBuild.remove(d);
    Prefs::justUpdatedAt.remove(d);
    const Version running = currentVersion();
    // A newer build of the same version counts only when the build landed too.
    if (*target == running.version && (!targetBuild || *targetBuild == running.build)) {
      Prefs::swapFailVersion.remove(d);
      Prefs::swapFailCount.remove(d);
      // The stored time is in seconds since the epoch, hence the division; zero or less means none
      // was recorded.
      const QString took = at > 0 ? QString::asprintf("%.1f s (swap start to this launch)",
                                                      double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - at)
                                  : QStringLiteral("(swap start not recorded)");
      trace(QStringLiteral("running v%1 after a swap; update took %2").arg(*target, took));
      const QString& version = *target;
      // The version is captured by value, because the hook runs later from the event loop, when
      // target is gone.
      onMain([version] { engine().hooks.onJustUpdated(version); });
    } else {
      // The count belongs to one version: after two failures of 1.4, a failed swap to 1.5 starts
      // again at 1, while a third failure of 1.4 gives 3 and reaches the message below.
      const qint64 attempt = Prefs::swapFailVersion.coerced(d) == *target ? Prefs::swapFailCount.coerced(d) + 1 : 1;
      Prefs::swapFailVersion.set(d, *target);
      Prefs::swapFailCount.set(d, attempt);
      trace(QStringLiteral("swap to v%1 did not take (attempt %2 of 3); still running v%3")
                .arg(*target, QString::number(attempt), running.version));
      if (attempt >= 3)
        status(QStringLiteral("v%1 could not be installed after %2 attempts. Automatic retries are paused")
                   .arg(*target, QString::number(attempt)));
    }
  }
  // A swap into a new name leaves our desktop entries naming the old one.
  const QMap<QString, QString> info = runningInfo();
  const QString exe = info.value(QStringLiteral("CFBundleExecutable"));
  // The refresh changes only entries whose program no longer exists, so an ordinary launch
  // rewrites nothing.
  if (!exe.isEmpty() && !exe.contains(u'/'))
    refreshDesktopEntries(info.value(QStringLiteral("CFBundleIdentifier")), bundle + "/Contents/MacOS/" + exe);
  e.updateQueue().async([bundle] {
    removeSwapLeftovers(bundle);
    removeUnheldStaging();
  });

  QTimer::singleShot(config.firstCheckDelayMs, owner, [] { backgroundCheck(); });
  auto* timer = new QTimer(owner);
  // Six hours in milliseconds, counted from here and not from the first check, which has its own
  // single-shot timer.
  timer->setInterval(6 * 3600 * 1000);
  timer->setTimerType(Qt::VeryCoarseTimer);
  QObject::connect(timer, &QTimer::timeout, owner, [] { backgroundCheck(); });
  timer->start();
}

namespace {
// The pending build, claimed for an install from outside the check cycle: nothing when none is
// left to claim, or when this copy may not be replaced.
std::optional<Claimed> claimForInstall() {
  // The location is checked before the claim, so a refusal leaves the build pending.
  const QString bundle = bundlePath();
  if (!installable(bundle)) {
    trace(QStringLiteral("pending install refused: %1 is not an installable location").arg(bundle));
    return std::nullopt;
  }
  return claimPending();
}

// Hands the claimed build over; one that could not be is put back, with a system-log line.
void handOver(const Claimed& c, bool relaunch, bool foreground, const QString& failure) {
  // On an Error, returnPending() holds the build again, unless its staging is gone or another
  // build became pending meanwhile.
  try {
    installStaged(c.staged, relaunch, foreground, c.version, c.build);
  } catch (const Error& e) {
    systemLog(failure.arg(e.description));
    returnPending(c.staged);
  }
}
}  // namespace

// Runs in the caller's thread rather than on the update queue, so the hand-over is done when this
// returns and the quit can go on. Nothing is relaunched.
void installPendingOnQuitIfAny() {
  if (!hasPendingUpdate()) return;
  if (const auto claimed = claimForInstall())
    handOver(*claimed, false, false, QStringLiteral("on-quit install failed: %1"));
}

void installPendingNow() {
  if (!hasPendingUpdate()) {
    checkNow(true);
    return;
  }
  // Claimed before the work is queued, so a second call made before the first has run finds
  // nothing pending and cannot install the same build twice.
  const auto claimed = claimForInstall();
  if (!claimed) return;
  engine().updateQueue().async(
      [c = *claimed] { handOver(c, true, true, QStringLiteral("pending install failed: %1")); });
}

// Starts a detached shell that outlives this process, then asks this process to quit. Each early
// return, a failed spawn included, leaves the running copy as it is.
void relaunchIntoInstalledBuild(bool foreground) {
  const QString bundle = bundlePath();
  if (!bundle.endsWith(QLatin1String(".app")) || !installable(bundle)) return;
  const auto disk = diskVersion();
  if (!disk) return;
  const QString exe = platform::Bundle::readInfo(bundle + "/Contents/Info").value(QStringLiteral("CFBundleExecutable"));
  if (exe.isEmpty() || exe == QLatin1String(".") || exe == QLatin1String("..") || exe.contains(u'/')) return;
  // In the command below, awk cuts the stat line up to the last ") ", since a program name may
  // itself hold blanks or brackets; field 20 of the rest is the start time. A vanished or reused
  // pid no longer matches and ends the wait, at most 100 rounds of 0.2 seconds. The quoted path is
  // filled in last, so a %1 inside it is not taken for a slot.
  const qint64 pid = ::getpid();
  // Waits up to 20 s for this process (its pid and the start time it had), then opens the bundle.
  const QString command =
      QStringLiteral(
          "i=0; while [ \"$(/usr/bin/awk '{ sub(/^.*\\) /, \"\"); print $20 }' /proc/%1/stat 2>/dev/null)\" = %2 ] && "
          "[ $i -lt 100 ]; "
          "do /usr/bin/sleep 0.2; i=$((i+1)); done; %3=1 /usr/bin/setsid -f %4 </dev/null >/dev/null 2>&1")
          .arg(pid)
          .arg(startTimeOf(pid))
          .arg(foreground ? QStringLiteral("KX_FOREGROUND_LAUNCH") : QStringLiteral("KX_BACKGROUND_LAUNCH"))
          .arg(shellQuote(bundle + "/Contents/MacOS/" + exe));
  try {
    spawnDetached({QStringLiteral("/bin/sh"), QStringLiteral("-c"), command});
  } catch (const Error& e) {
    trace(QStringLiteral("relaunch into the installed build did not start: %1").arg(e.description));
    return;
  }
  trace(QStringLiteral("relaunching into the installed v%1 (%2), %3")
            .arg(disk->version, QString::number(disk->build),
                 foreground ? QStringLiteral("in front") : QStringLiteral("in the background")));
  // Reached only once the shell has been started, so a failed spawn marks no update.
  markJustUpdated(disk->version, disk->build);
  // Queued to the main thread, since the caller may be on another one.
  onMain([] { terminateForUpdate(); });
}

}  // namespace KXUpdate
