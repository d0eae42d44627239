#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QMutex>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/Defaults.h"
#include "platform/Setting.h"

class QNetworkAccessManager;
class QObject;

namespace platform {
class SerialQueue;
}  // namespace platform

// The updater engine: reads the update feed, downloads and verifies a new build into a private
// staging folder, holds it while the user works, and hands it to a detached shell script that
// swaps the bundle and relaunches it. Configured once at launch, then driven by its timer, the
// check signal, the menus and the update card. Hooks report to the experience layer. What it
// keeps between calls lives in one Engine (at the end of this header); the functions below act
// on the current one.
namespace KXUpdate {

inline constexpr qint64 kMaxArchiveBytes = 512LL * 1024 * 1024;
inline constexpr qint64 kMaxFeedBytes = 64LL * 1024;

// ---- Configuration, set once before start() ----------------------------------------------
struct Config {
  // The application's key at the update host; empty keeps the updater off.
  QString appKey;
  // https base address of the update host, no trailing slash.
  QString feedBase;
  // Lower-case hex Ed25519 public keys whose seal and archive signature we accept. None: off.
  QStringList pinnedKeys;
  // First arguments that mark a run of our executable as an auxiliary run, not a copy.
  QStringList copyCheckIgnoresArgs;
  // Seconds a feed request may take before it is given up (plus two).
  int feedTimeoutSeconds = 20;
  // Seconds an archive download may take before it is given up (plus two).
  int downloadTimeoutSeconds = 300;
  // Seconds a staged build's program has to answer --version before it counts as not starting.
  int probeSeconds = 30;
  // The most an archive may hold; a download that goes past it is cut there.
  qint64 archiveCapBytes = kMaxArchiveBytes;
  // Milliseconds from start() to the first background check (20 s).
  int firstCheckDelayMs = 20 * 1000;
  // Milliseconds between held-install retries (300 s).
  int retryDelayMs = 300 * 1000;
  // Seconds the install question waits for an answer (300).
  int confirmTimeoutSeconds = 300;
  // Seconds a new build must stay up (or quit normally within) before its trial ends and the
  // previous bundle goes: the build's own timer and the swap script that opened it wait as long.
  int settleSeconds = 60;
};

// The updater's store: the suite VOVUD_CAPTURE_DEFAULTS_SUITE names, else the standard one.
platform::Defaults& defaults();

// The updater's own settings, kept with the kit: it stands on the platform layer alone. The keys
// are the stored format every application on the kit reads, so they never change.
namespace Prefs {
using platform::Setting;
// The three automatic steps, each on until switched off; a text or number stored there reads by
// the usual user-defaults coercions.
inline const Setting<bool> autoCheck{"KXUpdateAutoCheck", defaults, true};
inline const Setting<bool> autoDownload{"KXUpdateAutoDownload", defaults, true};
inline const Setting<bool> autoInstall{"KXUpdateAutoInstall", defaults, true};
// Install without asking even while the person is using the application.
inline const Setting<bool> silentWhenActive{"KXUpdateSilentWhenActive", defaults, false};
// When the last check finished, in seconds since 1970.
inline const Setting<double> lastCheck{"KXUpdateLastCheck", defaults};
// The version whose swap did not come up, and how many times in a row.
inline const Setting<QString> swapFailVersion{"KXUpdateSwapFailVersion", defaults};
inline const Setting<qint64> swapFailCount{"KXUpdateSwapFailCount", defaults};
// What the swapped-in copy should be and when the swap began (seconds since 1970): the hand-over
// the next start settles.
inline const Setting<QString> justUpdatedTo{"KXUpdateJustUpdatedTo", defaults};
inline const Setting<qint64> justUpdatedBuild{"KXUpdateJustUpdatedBuild", defaults};
inline const Setting<double> justUpdatedAt{"KXUpdateJustUpdatedAt", defaults};
// The version the update card was last shown for, in the application's standard store.
inline const Setting<QString> cardShownVersion{"kx.update.cardShownVersion", platform::Defaults::standard};
}  // namespace Prefs

// ---- Errors ------------------------------------------------------------------------------
// Domain "KXUpdate", code 1; the description goes to the log, and to the screen only when
// `shown` (what the person can act on, such as a full disk). `plain`, when set, is what the
// screen says in its place: the description is for the log alone.
struct Error : std::runtime_error {
  explicit Error(const QString& d) : std::runtime_error(d.toStdString()), description(d) {}
  QString description;
  bool shown = false;
  QString plain;
  QString domain = QStringLiteral("KXUpdate");
  int code = 1;
  // A step that failed for want of room: the bytes it needs on the disk of `roomFolder`.
  qint64 roomNeeded = 0;
  QString roomFolder;
};
Error err(const QString& message);
// The shown error of a step that needs `needed` bytes on the disk of `folder`, which has `free`.
Error noRoom(qint64 needed, qint64 free, const QString& folder);

// ---- Feed ---------------------------------------------------------------------------------
struct Appcast {
  QString version;
  qint64 build = 0;
  QUrl url{};
  QString sha256{};        // lower-case hex, 64 characters
  QByteArray signature{};  // Ed25519 over the archive; empty when the feed has none
  std::optional<QString> minGlibc{};
  std::optional<QString> notes{};  // never empty, at most 1,000 characters
  std::optional<QUrl> notesURL{};  // https only
  bool critical = false;
  std::optional<QDateTime> published{};
};
// The record of one feed document, or nothing when it is unusable (`why` then says what is
// wrong with it).
std::optional<Appcast> parseAppcast(const QByteArray& json, QString* why = nullptr);
// Nothing when the host could not be reached or gave no feed; `unusable` is set only when it
// answered with a feed that cannot be used, and says why.
std::optional<Appcast> fetchAppcast(QString* unusable = nullptr);
// Blocks the calling thread (never the main one) until the reply, the time-out (at least one
// second) plus two seconds, or quit. Only a 200 answer of at most `cap` bytes yields bytes;
// `overCap` tells a 200 answer that was larger.
std::optional<QByteArray> syncFetch(const QNetworkRequest& request, qint64 cap, int timeoutSeconds,
                                    bool* overCap = nullptr);
// A download written to a file as it arrives.
struct Download {
  bool ok = false;                  // a 200 answer, whole, within the cap, every byte written
  qint64 bytes = 0;                 // written to the file
  std::optional<qint64> announced;  // the length the reply announced
  bool noRoom = false;              // `room` refused the announced length
  int writeError = 0;               // errno of the write that failed (ENOSPC: the disk is full)
};
// As syncFetch, but each piece goes to `fd` as it arrives and the transfer ends the moment it
// passes `cap`, so memory holds a piece at a time. `room`, when given, hears the announced
// length before any byte is written; false refuses the download.
Download downloadTo(const QNetworkRequest& request, int fd, qint64 cap, int timeoutSeconds,
                    const std::function<bool(qint64)>& room = {});
// Certificates the update host's TLS may chain to besides the system's. Tests only.
void setExtraCertificates(const QList<QSslCertificate>& certs);

enum class Order { Ascending = -1, Same = 0, Descending = 1 };
Order compareVersions(const QString& a, const QString& b);
// Whether this system's C library is at least `version` (dotted).
bool osAtLeast(const QString& version);
// A version piece: optional sign, decimal digits that fit 64 bits; else nothing.
std::optional<qint64> pieceValue(const QString& piece);
// A version text names a staging folder and goes into log lines: at most this long, with no "/"
// or control character (NUL, a line break), not starting with ".".
inline constexpr qsizetype kMaxVersionLength = 64;
bool usableVersion(const QString& version);

struct Version {
  QString version;
  qint64 build = 0;
};
Version currentVersion();
std::optional<Version> diskVersion();

// ---- Where things are ---------------------------------------------------------------------
// The running bundle folder, or empty outside one (the updater is then off).
QString bundlePath();
// The running copy's Info values; compiled values outside a bundle.
QMap<QString, QString> runningInfo();
// Bundles may be replaced only in /Applications or ~/Applications, outside another bundle.
bool installsInPlace(const QString& bundlePath, const QString& home);
// The home whose Applications folder updates install into: the account record's, as the login
// gate judges it (the seam's under a test).
QString homeFolder();
// Whether this account may replace the bundle: it and its folder are ours, the folder is not
// writable by group or others, and no other account could change a folder above it.
bool replaceable(const QString& bundlePath);
// $XDG_CACHE_HOME/Tidewick/KXUpdate: made owner-only and checked to be ours, no link.
QString stagingRoot(QString* error = nullptr);
// $XDG_STATE_HOME/Tidewick/KXUpdate/<sha256 of the installed path>.swaplock
QString lockPathFor(const QString& installedPath);
// Beside the lock: the file a copy started from `bundlePath` writes when its updater starts,
// which tells a swap script that the copy it opened came up.
QString launchMarkerFor(const QString& bundlePath);
// The updater's start step writes it for the running bundle.
void confirmLaunch();
// Beside the lock: the trial record of a build a swap put at `bundlePath`, which keeps the
// previous bundle beside it (at ".old", or at the incoming copy's name when the swap was cut off
// before it moved it there) until the build has stayed up a while or quit normally. The swap
// writes it before its exchange: the path, then "trial" and "previous" lines with the identity of
// the new build and of the one it replaces. Each counted start of a copy adds a line with its
// process, and each start that came up (confirmLaunch) another.
// The one rule for reading it, in the application and in the swap script alike: of the "trial" lines
// and of the "previous" lines, the last whose identity has the form of one (64 lowercase hex digits,
// then the line's end or a blank) counts; a record in which either kind has none names no build.
QString trialPathFor(const QString& bundlePath);
// The trial record once a rollback has begun: renamed so before anything is put back or removed,
// and removed as the rollback's last step, so a start that finds it finishes that rollback.
QString retiredTrialPathFor(const QString& bundlePath);
// What names a build whatever path it sits at: the digest of its seal's manifest, which lists
// every file of it with its digest (of its Info when it has no seal); empty when it has neither.
QString buildIdentity(const QString& bundle);
// Whether `copy`, beside the bundle at `bundlePath`, is the previous build its trial keeps (or a
// rollback there is under way).
bool keptForTrial(const QString& bundlePath, const QString& copy);
// Beside the lock: the builds that did not stay up once installed, a line each ("<identity> <build>
// <version>"), added by the rollback that put the previous build back (the swap script's, or a
// start's). A check installs none of them by itself again.
QString didNotStayUpPath();
// Notes the build at `bundle` as one that did not stay up.
void rememberDidNotStayUp(const QString& bundle);
struct FailedBuild {
  QString identity, build, version;
};
// The build that did not stay up that the feed's version and build name, or that has `identity`.
std::optional<FailedBuild> didNotStayUp(const QString& version, qint64 build, const QString& identity = {});
// Seconds a start of the application has to come up (its updater starts) before it counts as
// hung, for the swap script and for a second start alike.
inline constexpr int kConfirmSeconds = 60;
// First thing in main, before anything that could fail: counts this start in the running
// bundle's trial record. A start counts as failed once its process has ended without a normal
// quit, or has not come up within `confirmSeconds` (it is ended then). While an earlier start
// still runs this one counts for nothing: it hands over to that copy once it has come up, and
// waits for it while it comes up. When a start has failed and no swap script is at work, the
// build failed its trial: its copies are ended, the record retired, the previous bundle put back
// and the failed build removed, and this process becomes that bundle's program with the same
// arguments (it returns only when that fails). A record that names another build than the one at
// the path is ignored, and removed when no script is at work; a retired record is a rollback cut
// off, which this start finishes first.
void recoverAtLaunch(char** argv, int confirmSeconds = kConfirmSeconds);
// The running build has stayed up a while or is quitting normally: its trial ends, and the
// previous bundle may go. Whether a trial ended.
bool settleLaunch();

// ---- Log ----------------------------------------------------------------------------------
QString logPath();
// A log grown past this many bytes is started afresh at the next line the application writes.
inline constexpr qint64 kLogLimit = 512000;
void trace(const QString& message);
// A line for the system log alone, at notice level: what an administrator reads without the file.
void systemLog(const QString& message);
void status(const QString& message);
QString plainFailure(const Error& error);
QString appDisplayName();
QString timeStamp();
void appendLogLine(const QString& line);
struct WriteResult {
  qint64 written;
  int error;
};
WriteResult writeAll(int fd, const QByteArray& bytes);
// Waits until every line queued so far is in the file.
void flushLog();

// ---- Hooks (main queue, except shouldDeferInstall on the update queue) --------------------
// A layer that adds to a hook keeps the one before and calls it first.
struct Hooks {
  std::function<void(const QString&)> onStatus = [](const QString&) {};
  std::function<void(const QString&)> onPendingUpdate = [](const QString&) {};
  std::function<void(const QString&)> onJustUpdated = [](const QString&) {};
  std::function<void(const QString&)> onNewerBuildInstalled = [](const QString&) {};
  std::function<bool()> shouldDeferInstall = [] { return false; };
};
// Runs fn on the main thread's event loop, unless the current engine ends first.
void onMain(std::function<void()> fn);

// ---- State --------------------------------------------------------------------------------
struct State {
  bool inFlight = false;
  bool swapScheduled = false;
  QString swapStaged;           // the staged bundle the scheduled script installs
  bool swapReopens = false;     // and whether it opens the application afterwards
  bool quitForInstall = false;  // the quit under way is the one the install asked for
  bool quitStepRan = false;     // a swap scheduled after it opens nothing unless that quit was its own
  bool liveWorkRetryArmed = false;
  std::optional<QString> pendingStaged;
  QString claimedStaged;  // taken from pending for an install, until it is returned
  std::optional<QString> pendingVersion;
  std::optional<qint64> pendingBuild;
  std::optional<QString> pendingMetaNotes;
  std::optional<QUrl> pendingMetaNotesURL;
  bool pendingMetaCritical = false;
};
struct Claimed {
  QString staged;
  std::optional<QString> version;
  std::optional<qint64> build;
};

bool autoEnabled();
bool fullyAutomatic();
// False when the store could not write the change (it holds for this run).
bool setFullyAutomatic(bool on);
bool installsWithoutAsking();
void onPolicyChange();

void hold(const QString& staged, const Appcast& feed);
std::optional<Claimed> claimPending();
void returnPending(const QString& staged);
bool hasPendingUpdate();

// ---- Download and verification ------------------------------------------------------------
// Downloads, verifies and unpacks the feed's archive into a fresh staging folder; returns the
// staged bundle's path. Throws Error with the failure's description.
QString downloadAndVerify(const Appcast& feed);
// Why a build's program does not start: it did not answer --version within `seconds`, or ended
// with a failure as it started. Empty when it answered; `couldRun` false when this system would
// not run it at all from where it is (a staging disk mounted without execution), which tells
// nothing of the build.
QString doesNotStart(const QString& program, int seconds, bool* couldRun);
// Whether `staged` is a bundle directly inside one of our staging folders.
bool isStagedBundle(const QString& staged);
// A swap script holds its staging folder by a shared lock on this file inside it, from its
// start until it ends.
inline constexpr const char* kStagingHold = ".swap-holds";
// Whether a swap script holds the staging folder.
bool stagingHeld(const QString& folder);
// Removes our staging folders that neither this process (its pending build, its scheduled
// swap) nor a swap script holds: what an interrupted swap, a script that stood down or a quit
// during the install question left.
void removeUnheldStaging();
// Removes the staging folder of a staged bundle this process no longer needs.
void removeStagingOf(const QString& staged);
// While no swap script holds the bundle's lock: removes what a finished or abandoned swap left
// beside a bundle that is in place (the previous copy at .old, the incoming copy, anything
// moved aside as stuck). A .old without the bundle is the application, for the next script
// to restore. Returns the paths removed.
QStringList removeSwapLeftovers(const QString& bundlePath);

// ---- Swap script --------------------------------------------------------------------------
QString shellQuote(const QString& text);
struct ShimInputs {
  QString logPath;
  QString installedPath;
  QString finalPath;
  QString stagedPath;
  QString stagingFolder;
  QString incomingPath;
  QString lockFolder;
  QString lockFile;
  QString finalLockFile;  // lockPathFor the final path
  QString bundleIdentifier;
  QString didNotStayUp;  // didNotStayUpPath()
  // Our desktop entries that start the installed program, each with its lines that name it, each
  // line followed by the same line naming the program at the final path. Only with a rename.
  struct Entry {
    QString file;
    QStringList pairs;
  };
  QList<Entry> entries;
  QString installedMarker;  // launchMarkerFor the installed path
  QString finalMarker;      // and for the final path
  QString installedTrial;   // trialPathFor the installed path
  QString finalTrial;       // and for the final path
  QString profile;          // the test profile this copy runs under; empty: none
  QString noReopen;         // noReopenPathFor the installed path
  qint64 pid = 0;
  quint64 pidStart = 0;  // clock ticks after boot; 0: follow the pid alone
  bool relaunch = false;
  bool foreground = false;
};
struct ShimTimes {
  int pidWaitPasses = 600;  // of 0.3 s
  int lockWaitSeconds = 1800;
  int holdWaitSeconds = 30;  // for a shared hold of the staging (another copy may be looking at it)
  int openWaitSeconds = 10;
  int openAttempts = 20;
  int acceptedOpens = 3;
  int confirmSeconds = kConfirmSeconds;  // a relaunched copy must confirm its start within this long
  int probeSeconds = 30;                 // the new program answers --version within this long
  int stopPasses = 33;                   // of 0.3 s: a copy told to end (TERM) has this long before it is killed
};
ShimInputs shimInputs(const QString& installedPath, const QString& staged, bool relaunch, bool foreground);
QString swapScript(const ShimInputs& in, const ShimTimes& times = {});
// The helper in a bundle that exchanges two folders atomically.
inline constexpr const char* kExchangeTool = "kx-exchange";

// ---- Hand-over ----------------------------------------------------------------------------
// The shown error when the folder of the installed bundle cannot take an update (the script
// copies and renames there): a read-only disk, or a folder this account cannot write.
std::optional<Error> unwritableFolder(const QString& installedPath);
void swapAndRelaunch(const QString& staged, bool relaunch, bool foreground, const std::optional<QString>& markVersion,
                     const std::optional<qint64>& markBuild = std::nullopt);
// Every install path's hand-over: swapAndRelaunch, or the test's seam in its place.
void installStaged(const QString& staged, bool relaunch, bool foreground, const std::optional<QString>& version,
                   const std::optional<qint64>& build);
// Starts argv[0] in a session of its own with its standard streams on /dev/null and no other
// descriptor, then asks the session's user manager to give it a scope of its own. Returns
// its pid. Throws Error when it cannot start.
qint64 spawnDetached(const QStringList& argv);
void markJustUpdated(const QString& version, const std::optional<qint64>& build);
// Main thread: asks the application to quit; 3 s later, when still alive, runs the quit list
// (platform::QuitPath) once and exits with 0.
void terminateForUpdate();
// The updater's step of the quit list: installs a held build, then stops the engine's waits.
void joinQuitPath();
// The step itself. A quit that is not the one a scheduled install asked for (the person quit,
// or the session sent SIGTERM, as the install started) tells the script not to reopen.
void quitStep();
// Beside the lock: the file that tells a swap script not to reopen the application.
QString noReopenPathFor(const QString& installedPath);

// ---- Check cycle --------------------------------------------------------------------------
void checkNow(bool interactive);
void runCheck(bool interactive);
void alert(const QString& title, const QString& message);
bool confirmInstall(const QString& version, qint64 build);
void armLiveWorkRetry();
void retryHeldInstall();

// ---- Start, install, relaunch --------------------------------------------------------------
void start();
void installPendingOnQuitIfAny();
void installPendingNow();
void relaunchIntoInstalledBuild(bool foreground);
// The name of the check signal: "kxupdate.<appKey>.checkForUpdates".
QString checkSignalName();

// ---- Desktop entries after a rename ---------------------------------------------------------
// Points Exec and TryExec of the entries this application owns ($XDG_CONFIG_HOME/autostart,
// "<identifier>.desktop"; in $XDG_DATA_HOME/applications and the applications folder of a
// profile, "<identifier>.desktop" and the sign-in handler's "<identifier>.signin.desktop") at
// `executable` where they name a program in an application folder that no longer exists.
// Returns the files rewritten.
QStringList refreshDesktopEntries(const QString& identifier, const QString& executable);
// The same entries as they would name `to` in place of `from`: for each that names `from`, its
// lines that do, each followed by the line naming `to`. Nothing is written. The autostart entry
// is left out when others could change what `from` starts (the login item's rule).
QList<ShimInputs::Entry> desktopEntryRepoints(const QString& identifier, const QString& from, const QString& to);

// ---- Seams: the running copy and what the engine asks of the screen -------------------------
struct Seams {
  std::function<QString()> bundlePath;
  std::function<QMap<QString, QString>()> runningInfo;
  std::function<QString()> home;
  // Replaces swapAndRelaunch for the check cycle and the install paths (tests record).
  std::function<void(const QString& staged, bool relaunch, bool foreground, const QString& version, qint64 build)>
      install;
  std::function<void(const QString& title, const QString& message)> alert;
  // Shows the install question and calls answer(true/false) once; the engine waits for it.
  std::function<void(const QString& version, qint64 build, std::function<void(bool)> answer)> confirm;
  std::function<void()> terminate;
};

// ---- The engine ------------------------------------------------------------------------------
// What the updater keeps between calls: its configuration, hooks and seams, the pending build,
// its queues and its stop flag. The application has one, made at first use and ended with the
// application object; a test makes a fresh one and hands it to useEngine().
class Engine {
 public:
  Engine();
  // Stops, then ends the update queue, the network thread and the log queue, in that order
  // (each may still use the next while it ends). Main-thread calls it queued that have not
  // run yet are dropped. Main thread.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Config config;
  Hooks hooks;
  Seams seams;

  // The state is read and written only under stateLock.
  QMutex stateLock;
  State state;

  // Checks, downloads and held-install retries run on the update queue; the log file is
  // written from the log queue; the blocking fetch's replies arrive on the network queue.
  platform::SerialQueue& updateQueue();
  platform::SerialQueue& logQueue();
  platform::SerialQueue& networkQueue();
  // The main-thread object the engine's timers, signal observers and queued calls belong to:
  // they end with it. The application object when the engine was made before there was one.
  QObject* context() const;
  void onMain(std::function<void()> fn);

  // At quit: a fetch or an install question in progress ends at once (cancelled, Later), so
  // the update queue can be joined. resume() takes it back, for a test that goes on with it.
  void stop();
  bool stopping() const;
  void resume();

  // The one place where the update queue waits for another thread (a network reply, the
  // install question). stop() wakes every waiter, so joining the queue never waits out a
  // time-out; wake() has them look at their condition again.
  std::mutex waitMutex;
  std::condition_variable waitCondition;
  void wake();

  // Certificates the update host's TLS may chain to besides the system's, and the network
  // access the blocking fetch uses (network queue only).
  std::mutex certMutex;
  QList<QSslCertificate> extraCertificates;
  QNetworkAccessManager* network();

  // Once per engine: the notice that no live-work hook was declared.
  bool undeclaredNoticeLogged = false;
  // Held installs that could not start in a row; update queue only.
  int heldInstallFailures = 0;
  // The room the last check found missing for a build, and where: that build is not downloaded
  // again until the disk has it. Update queue only.
  struct Room {
    QString version;
    qint64 build = 0;
    qint64 bytes = 0;
    QString folder;
  };
  std::optional<Room> roomNeeded;

 private:
  struct Queues;
  std::unique_ptr<Queues> queues_;
  QObject* mainContext_ = nullptr;
  std::atomic<bool> stopping_{false};
};

// The engine every function above acts on.
Engine& engine();
// Makes `e` the engine every call reaches; nullptr gives the application's back. Only while
// no queue of either engine has work (a test's set-up and tear-down).
void useEngine(Engine* e);

}  // namespace KXUpdate
