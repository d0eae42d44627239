// The check cycle and the held-install retry.
#include <QDateTime>
#include <QLocale>
#include <chrono>
#include <memory>

#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateDialogs.h"

namespace KXUpdate {

namespace {
constexpr QChar kDot(0x00B7);
constexpr QChar kEllipsis(0x2026);

QString sep() { return QStringLiteral(" ") + kDot + QStringLiteral(" "); }

// Returns a suffix that callers append straight after a build number, or nothing when the feed
// gave no date. A build from today gives ", published 3:07pm", an older one ", published Mar 4,
// 3:07pm". The C locale keeps the month names English and in mixed case, so the AM and PM
// replacement cannot touch them.
QString published(const std::optional<QDateTime>& when) {
  if (!when) return {};
  const QDateTime local = when->toLocalTime();
  // The day is compared in local time, after the conversion, so a build published late in the
  // evening UTC may already count as today's here.
  const bool today = local.date() == QDate::currentDate();
  QString text = QLocale::c().toString(local, today ? QStringLiteral("h:mmAP") : QStringLiteral("MMM d, h:mmAP"));
  text.replace(QLatin1String("AM"), QLatin1String("am")).replace(QLatin1String("PM"), QLatin1String("pm"));
  return QStringLiteral(", published ") + text;
}

// The installed copy may be replaced at all: false with the sentence that says why.
bool mayReplace(const QString& bundle, QString* title, QString* message, QString* line) {
  // The tests run from the broadest to the narrowest, and the first that fails fills all three
  // texts: line for the log, title and message for the alert. When the answer is true they are
  // left untouched. With no bundle path to name, the sentence names the executable instead.
  if (bundle.isEmpty()) {
    const QString exe = platform::Bundle::executable();
    *line = QStringLiteral("%1 is not in an application folder").arg(exe);
    *title = QStringLiteral("Updates install into Applications");
    *message = QStringLiteral(
                   "This copy runs from %1, outside an application folder. Updates install only into a copy in "
                   "/Applications or ~/Applications, so open that copy to update.")
                   .arg(exe);
    return false;
  }
  if (!installsInPlace(bundle, homeFolder())) {
    *line = QStringLiteral("%1 is not an installable location").arg(bundle);
    *title = QStringLiteral("Updates install into Applications");
    *message = QStringLiteral(
                   "This copy runs from %1. Updates install only into a copy in /Applications or ~/Applications, "
                   "so open that copy to update.")
                   .arg(bundle);
    return false;
  }
  if (!replaceable(bundle)) {
    *line = QStringLiteral("%1 cannot be changed by this account").arg(bundle);
    *title = QStringLiteral("Updates install into Applications");
    *message = QStringLiteral(
                   "This copy runs from %1, which this account cannot change. Updates install only into a copy "
                   "in /Applications or ~/Applications that this account owns and no other account can change.")
                   .arg(bundle);
    return false;
  }
  return true;
}
}  // namespace

void alert(const QString& title, const QString& message) {
  // The strings are captured by value because the caller may have returned by the time this runs.
  // The seam is looked up at that moment too, and takes the place of the real dialog when one is
  // set.
  onMain([title, message] {
    const Seams& seams = engine().seams;
    if (seams.alert) seams.alert(title, message);
    else presentAlert(title, message);
  });
}

// Blocks the calling thread, here the update queue's, until an answer, the timeout or the engine's
// stop. Called on the thread that has to show the question, it would hold up its own answer until
// the timeout.
bool confirmInstall(const QString& version, qint64 build) {
  struct Box {
    bool answered = false;
    bool yes = false;
  };
  // Shared, not on the stack: the answer callback keeps its own reference and may be called long
  // after this function has timed out and returned.
  auto box = std::make_shared<Box>();
  Engine& e = engine();
  // A question may outlive its engine (a test's): the answer goes to the engine of its time.
  auto answer = [box](bool yes) {
    Engine& now = engine();
    {
      std::lock_guard<std::mutex> lock(now.waitMutex);
      if (box->answered) return;  // given after the wait ended: the build is held already
      box->answered = true;
      box->yes = yes;
    }
    // Called after the inner block has released waitMutex, so the woken thread can take the mutex
    // at once to test its condition.
    now.wake();
  };
  e.onMain([version, build, answer] {
    const Seams& seams = engine().seams;
    if (seams.confirm) seams.confirm(version, build, answer);
    else presentInstallQuestion(version, build, answer);
  });
  std::unique_lock<std::mutex> lock(e.waitMutex);
  // The condition is tested before the first sleep and after each wake-up, so an answer given
  // before the wait began is not missed and a spurious wake-up does not end it.
  e.waitCondition.wait_for(lock, std::chrono::seconds(e.config.confirmTimeoutSeconds),
                           [&] { return box->answered || e.stopping(); });
  // Read before the next line closes the box. A timeout or a stop leaves answered false and so
  // counts as no, which makes downloadAndInstall hold the build. Setting answered while the mutex
  // is still held makes a late answer return early.
  const bool yes = box->answered && box->yes;
  box->answered = true;
  return yes;
}

// Refusals come first, then the in-flight flag is claimed, and the check itself runs on the update
// queue, so this returns before any result is known. An unattended check that is refused leaves
// only log or status text; alerts are for a person who asked.
void checkNow(bool interactive) {
  // A build without an update host never updates: a person who asked is told so.
  const auto off = [interactive] {
    if (interactive)
      alert(QStringLiteral("Updates are off in this build"),
            QStringLiteral(
                "This build of %1 was made without an update address, so it does not update itself. Install a newer "
                "build to update it.")
                .arg(appDisplayName()));
  };
  Engine& e = engine();
  const Config& config = e.config;
  if (config.appKey.isEmpty()) {
    trace(QStringLiteral("check requested but appKey is empty; updater disabled"));
    off();
    return;
  }
  if (config.pinnedKeys.isEmpty() || !config.feedBase.startsWith(QLatin1String("https://"))) {
    trace(QStringLiteral("check requested but this build has no feed address or update keys; updater disabled"));
    off();
    return;
  }
  const QString bundle = bundlePath();
  QString title, message, line;
  if (!mayReplace(bundle, &title, &message, &line)) {
    trace(QStringLiteral("check refused: %1").arg(line));
    if (interactive) alert(title, message);
    return;
  }
  const QString b = interactive ? QStringLiteral("true") : QStringLiteral("false");
  {
    // Both flags are tested and inFlight is set under one lock, so two callers at the same moment
    // cannot both start a check. Each refusal unlocks before it traces or reports, so the lock is
    // not held across those calls.
    QMutexLocker lock(&e.stateLock);
    if (e.state.swapScheduled) {
      lock.unlock();
      trace(QStringLiteral("check requested (interactive=%1) after a swap was already scheduled; not started").arg(b));
      status(QStringLiteral("an update is already installing"));
      return;
    }
    if (e.state.inFlight) {
      lock.unlock();
      trace(QStringLiteral("check requested (interactive=%1) while a check is already in flight; not started").arg(b));
      if (interactive)
        alert(QStringLiteral("Already checking for updates"),
              QStringLiteral("A check started a moment ago is still running. If it finds a newer build, it will offer "
                             "to install it."));
      return;
    }
    // Set here and not inside the queued task, so a second request that arrives before the task
    // begins is turned away as well.
    e.state.inFlight = true;
  }
  trace(QStringLiteral("check started (interactive=%1, feed %2/%3)").arg(b, config.feedBase, config.appKey));
  e.updateQueue().async([&e, interactive] {
    // Cleared on every way out, a throw included.
    struct Clear {
      Engine& e;
      ~Clear() {
        QMutexLocker lock(&e.stateLock);
        e.state.inFlight = false;
      }
    } clear{e};
    // An Error thrown while downloading or installing is already reported by downloadAndInstall.
    // What reaches this handler is only logged, and the status text stays as the cycle last set
    // it.
    try {
      runCheck(interactive);
    } catch (const std::exception& e) {
      trace(QStringLiteral("check ended by an unexpected error: %1").arg(QString::fromUtf8(e.what())));
    }
  });
}

namespace {
// The feed's build is not newer than the running one: this computer is ahead of the feed, or up
// to date.
void reportNotNewer(bool interactive, const QString& checked, qint64 fb, const QString& p, const Version& cur) {
  // With build 120 running, a published build 118 takes this branch and a published build 120
  // takes the other.
  if (fb < cur.build) {
    status(checked + QStringLiteral("build %1 is newer than the published build %2").arg(cur.build).arg(fb));
    if (interactive)
      alert(QStringLiteral("This computer is ahead of the update feed"),
            QStringLiteral(
                "This computer runs build %1. The newest published build is %2%3, so other computers will not see "
                "build %1 until it is published.")
                .arg(cur.build)
                .arg(fb)
                .arg(p));
  } else {
    status(checked + QStringLiteral("up to date") + sep() +
           QStringLiteral("build %1 is the newest published%2").arg(cur.build).arg(p));
    if (interactive)
      alert(QStringLiteral("You're up to date"),
            QStringLiteral("Build %1 (v%2) is the newest published build%3.").arg(cur.build).arg(cur.version, p));
  }
}

// A build on disk at least as new as the feed's waits for a relaunch, and is left alone.
bool newerBuildOnDisk(const QString& checked, const QString& fv, qint64 fb) {
  // The running process can be older than the bundle on disk once an update has been put in place.
  // With v1.4 running and v1.5 (50) on disk, a feed offering v1.5 (50) stops here, while v1.5 (51)
  // goes on. If the disk version cannot be read, the check goes on as well.
  if (const auto disk = diskVersion()) {
    const Order vsDisk = compareVersions(fv, disk->version);
    if (vsDisk == Order::Ascending || (vsDisk == Order::Same && disk->build >= fb)) {
      trace(QStringLiteral("feed v%1 (%2) is not newer than the build on disk v%3 (%4); leaving it")
                .arg(fv, QString::number(fb), disk->version, QString::number(disk->build)));
      status(checked + QStringLiteral("a newer build is installed (v%1); relaunch to use it").arg(disk->version));
      const QString text = QStringLiteral("%1 (%2)").arg(disk->version, QString::number(disk->build));
      onMain([text] { engine().hooks.onNewerBuildInstalled(text); });
      return true;
    }
  }
  return false;
}

// The feed offers a build that was installed here once and did not stay up (a rollback put the
// previous one back): it is not installed again by itself, and the check says so.
bool refusedAsFailed(bool interactive, const QString& checked, const Appcast& feed, const QString& identity = {}) {
  // Asked twice in a cycle: before the download with only the feed's version and build, and after
  // it with the identity of the staged build. True means the refusal has been reported and the
  // caller must stop.
  const std::optional<FailedBuild> failed = didNotStayUp(feed.version, feed.build, identity);
  if (!failed) return false;
  trace(QStringLiteral("feed v%1 (%2) is a build that did not stay up here (%3); not installing it")
            .arg(feed.version, QString::number(feed.build), failed->identity));
  status(checked + QStringLiteral("v%1 (%2) did not stay up when it was installed, so it is not installed again")
                       .arg(feed.version, QString::number(feed.build)));
  if (interactive)
    alert(QStringLiteral("This update did not stay up"),
          QStringLiteral("%1 v%2 (%3) was installed before, but it did not stay up, so the previous version was put "
                         "back. It is not installed again; a newer build installs as usual.")
              .arg(appDisplayName(), feed.version, QString::number(feed.build)));
  return true;
}

// What keeps a newer build from being downloaded now: a build that did not stay up, automatic
// retries paused after failed installs, a system too old for it, or automatic downloads switched
// off.
bool heldBeforeDownload(bool interactive, const QString& checked, const Appcast& feed) {
  // The order decides which reason is reported when several apply. Each true has already set the
  // status, so runCheck just returns.
  const QString fv = feed.version;
  if (refusedAsFailed(interactive, checked, feed)) return true;
  // The pause begins at the third failure of this same version. A check the person asks for
  // passes, and so does a feed that offers another version.
  if (!interactive && Prefs::swapFailVersion.coerced() == fv && Prefs::swapFailCount.coerced() > 2) {
    status(checked + QStringLiteral("v%1 could not be installed. Automatic retries are paused").arg(fv));
    return true;
  }

  if (feed.minGlibc && !osAtLeast(*feed.minGlibc)) {
    status(checked + QStringLiteral("v%1 needs glibc %2").arg(fv, *feed.minGlibc));
    if (interactive)
      alert(QStringLiteral("Update needs a newer system"),
            QStringLiteral("v%1 requires glibc %2.").arg(fv, *feed.minGlibc));
    return true;
  }

  // Nothing has been downloaded at this point: the hook hears of a version that is available, not
  // of one that is staged.
  if (!interactive && !Prefs::autoDownload.coerced()) {
    status(checked + QStringLiteral("v%1 available").arg(fv));
    onMain([fv] { engine().hooks.onPendingUpdate(fv); });
    return true;
  }

  // A folder the install cannot write is known before the download: the archive is not fetched
  // and verified only to be refused at the hand-over.
  if (const std::optional<Error> e = unwritableFolder(bundlePath())) {
    trace(QStringLiteral("update to v%1 not downloaded: %2").arg(fv, e->description));
    status(checked + QStringLiteral("v%1 failed: %2").arg(fv, plainFailure(*e)));
    if (interactive) alert(QStringLiteral("Update failed"), plainFailure(*e));
    return true;
  }

  // A build that found no room is downloaded again only once the disk has it.
  std::optional<Engine::Room>& room = engine().roomNeeded;
  if (room && room->version == fv && room->build == feed.build) {
    // Free space that cannot be read counts as 0, so the build keeps waiting. If 500 MB are
    // needed, 300 MB free holds it and 500 MB free lets it through.
    const qint64 free = platform::Paths::freeSpace(room->folder).value_or(0);
    if (free < room->bytes) {
      const Error e = noRoom(room->bytes, free, room->folder);
      // Keeps only what follows the first colon and its space, since the status has its own
      // opening words. The description must contain a colon: without one the index is -1, and -1 +
      // 2 would cut off its first character.
      status(checked + QStringLiteral("v%1 waits for disk space: ").arg(fv) +
             e.description.mid(e.description.indexOf(u':') + 2));
      if (interactive) alert(QStringLiteral("Update failed"), plainFailure(e));
      return true;
    }
  }
  // Reached when the room is there now or the feed offers another build, so the old record no
  // longer applies. Another failure for lack of room records it afresh in downloadAndInstall.
  room.reset();
  return false;
}

// Download and verify, then install now or hold the staged build for later.
void downloadAndInstall(bool interactive, const QString& checked, const Appcast& feed) {
  const QString fv = feed.version;
  const qint64 fb = feed.build;
  status(QStringLiteral("downloading v%1").arg(fv) + kEllipsis);
  // Declared outside the try so that the handler can tell a failed download, where it is still
  // empty, from a failure after staging, where a folder has to be removed.
  QString staged;
  try {
    staged = downloadAndVerify(feed);
    // The same build under another number is the same build.
    if (refusedAsFailed(interactive, checked, feed, buildIdentity(staged))) {
      removeStagingOf(staged);
      return;
    }

    if (!interactive) {
      // With automatic installs off the build is held and no retry is armed, unlike the live-work
      // case below, which tries again by itself.
      if (!Prefs::autoInstall.coerced()) {
        hold(staged, feed);
        status(QStringLiteral("v%1 ready to install").arg(fv));
        onMain([fv] { engine().hooks.onPendingUpdate(fv); });
        return;
      }
      if (!engine().undeclaredNoticeLogged) {
        engine().undeclaredNoticeLogged = true;
        systemLog(
            QStringLiteral("live-work hook UNDECLARED for %1: this install relaunches the app with no hold. Assign "
                           "KXUpdate.mustNotInstallNow, or set KXUpdate.holdsNoLiveWork = true if it holds none.")
                .arg(engine().config.appKey));
      }
      // When silent installs are allowed the hook is not asked at all, and the install goes ahead
      // even while the app is in use.
      if (!Prefs::silentWhenActive.coerced() && engine().hooks.shouldDeferInstall()) {
        hold(staged, feed);
        status(QStringLiteral("v%1 ready. Installs on its own when you're not using the app").arg(fv));
        onMain([fv] { engine().hooks.onPendingUpdate(fv); });
        armLiveWorkRetry();
        return;
      }
    }
    // The question is put only for a check the person started, and only when installs need asking.
    // No answer in time is treated like a no: the verified build is held, not thrown away.
    if (interactive && !installsWithoutAsking() && !confirmInstall(fv, fb)) {
      hold(staged, feed);
      status(QStringLiteral("v%1 ready to install").arg(fv));
      onMain([fv] { engine().hooks.onPendingUpdate(fv); });
      return;
    }
    status(QStringLiteral("installing v%1").arg(fv) + kEllipsis);
    installStaged(staged, true, interactive && !installsWithoutAsking(), fv, fb);
  } catch (const Error& e) {
    // A staged build that could not be handed over is not held: its folder goes with it.
    if (!staged.isEmpty()) removeStagingOf(staged);
    // Remembered so that heldBeforeDownload can skip the next download of this same version and
    // build until the folder has that much space.
    if (e.roomNeeded > 0) engine().roomNeeded = Engine::Room{fv, fb, e.roomNeeded, e.roomFolder};
    trace(QStringLiteral("update to v%1 failed: %2").arg(fv, e.description));
    const QString plain = plainFailure(e);
    status(checked + QStringLiteral("v%1 failed: %2").arg(fv, plain));
    if (interactive) alert(QStringLiteral("Update failed"), plain);
  }
}
}  // namespace

void runCheck(bool interactive) {
  // Leftovers of earlier swaps and staging folders that nothing holds are cleared before this
  // cycle can stage a build of its own.
  removeSwapLeftovers(bundlePath());
  removeUnheldStaging();
  // Stored in seconds, so 1700000000500 ms becomes 1700000000.5. It is set before the fetch, so a
  // check that cannot reach the feed counts as a check too.
  Prefs::lastCheck.set(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
  const QString t = timeStamp();
  const QString checked = QStringLiteral("checked ") + t + sep();
  QString unusable;
  // An empty result has two meanings: with a reason in unusable the host answered but the feed is
  // no good, without one the feed could not be reached.
  const auto feed = fetchAppcast(&unusable);
  // The host answered with a feed this copy cannot use: telling the person their network may
  // be at fault would send them looking in the wrong place.
  if (!feed && !unusable.isEmpty()) {
    trace(QStringLiteral("feed unusable: %1").arg(unusable));
    status(checked + QStringLiteral("feed unusable"));
    if (interactive)
      alert(QStringLiteral("Couldn't use the update feed"),
            QStringLiteral("No update was applied. %1 answered, but with an update feed this copy cannot use; the app "
                           "keeps working as-is. The updater log at %2 says why.")
                .arg(engine().config.feedBase, logPath()));
    return;
  }
  if (!feed) {
    status(checked + QStringLiteral("feed unreachable"));
    if (interactive)
      alert(
          QStringLiteral("Couldn't reach the update feed"),
          QStringLiteral("No update was applied. %1 may be unreachable from this network; the app keeps working as-is.")
              .arg(engine().config.feedBase));
    return;
  }
  const QString fv = feed->version;
  const qint64 fb = feed->build;
  const QString p = published(feed->published);
  const Version cur = currentVersion();
  trace(QStringLiteral("feed says v%1 (%2); running v%3 (%4) at %5")
            .arg(fv, QString::number(fb), cur.version, QString::number(cur.build), bundlePath()));

  const Order byVersion = compareVersions(fv, cur.version);
  // Descending means the feed's version is the higher one. The build number only breaks a tie:
  // against v2.0 (90), both v2.1 (7) and v2.0 (91) are newer, and v2.0 (90) is not.
  const bool newer = byVersion == Order::Descending || (byVersion == Order::Same && fb > cur.build);
  if (!newer) {
    reportNotNewer(interactive, checked, fb, p, cur);
    return;
  }

  if (newerBuildOnDisk(checked, fv, fb)) return;
  if (heldBeforeDownload(interactive, checked, *feed)) return;
  downloadAndInstall(interactive, checked, *feed);
}

// ---- held-install retry -------------------------------------------------------------------------

void armLiveWorkRetry() {
  // The flag allows one waiting retry at a time, so several holds in a row do not pile up timers.
  Engine& e = engine();
  {
    QMutexLocker lock(&e.stateLock);
    if (e.state.liveWorkRetryArmed) return;
    e.state.liveWorkRetryArmed = true;
  }
  e.updateQueue().after(e.config.retryDelayMs, [] { retryHeldInstall(); });
}

void retryHeldInstall() {
  Engine& e = engine();
  {
    // Cleared before anything else: armLiveWorkRetry does nothing while the flag is set, so a
    // later re-arm from this function would be lost and the retries would stop.
    QMutexLocker lock(&e.stateLock);
    e.state.liveWorkRetryArmed = false;
  }
  const bool pending = hasPendingUpdate();
  const bool autoInstall = Prefs::autoInstall.coerced();
  const bool silent = Prefs::silentWhenActive.coerced();
  const bool working = silent ? false : e.hooks.shouldDeferInstall();
  // With nothing held, or automatic installs switched off meanwhile, the chain of retries ends
  // here without arming another.
  if (!pending || !autoInstall) return;
  if (!silent && working) {
    armLiveWorkRetry();
    return;
  }
  const QString bundle = bundlePath();
  QString title, message, line;
  // Nobody asked for this install, so a refusal goes to the log without an alert. The build has
  // not been claimed yet and stays held.
  if (!mayReplace(bundle, &title, &message, &line)) {
    trace(QStringLiteral("held install refused: %1").arg(line));
    return;
  }
  const auto claimed = claimPending();
  if (!claimed) return;
  // Asked again because work may have begun since the first test. The build is claimed by now, so
  // it must be given back before the retry is armed, or the retry would find nothing to install.
  if (!Prefs::silentWhenActive.coerced() && e.hooks.shouldDeferInstall()) {
    returnPending(claimed->staged);
    armLiveWorkRetry();
    return;
  }
  const QString version = claimed->version.value_or(QString());
  status(QStringLiteral("installing v%1").arg(version) + kEllipsis + QStringLiteral(" (no longer in use)"));
  try {
    installStaged(claimed->staged, true, false, version, claimed->build.value_or(0));
    e.heldInstallFailures = 0;
  } catch (const Error& failure) {
    systemLog(QStringLiteral("held install failed: %1").arg(failure.description));
    // Given back before the failures are counted, so that the build is still held whether a retry
    // follows or not.
    returnPending(claimed->staged);
    // The first and second failures arm another retry and the third stops. The count is not reset
    // on stopping, so a further failure, the fourth, stops at once again; a successful hand-over
    // above sets it back to 0.
    if (++e.heldInstallFailures >= 3) {
      status(QStringLiteral("v%1 could not start installing; it installs at the next check or on quit").arg(version));
      return;
    }
    armLiveWorkRetry();
  }
}

}  // namespace KXUpdate
