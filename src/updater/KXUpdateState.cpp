// Settings, store, hooks, state and the pending build.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include "BuildConfig.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "platform/Profile.h"
#include "platform/SerialQueue.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateWait.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace KXUpdate {

QString appKey;
QString feedBase;
QStringList pinnedKeys;
QStringList copyCheckIgnoresArgs;
int feedTimeoutSeconds = 20;
int downloadTimeoutSeconds = 300;

std::function<void(const QString&)> onStatus = [](const QString&) {};
std::function<void(const QString&)> onPendingUpdate = [](const QString&) {};
std::function<void(const QString&)> onJustUpdated = [](const QString&) {};
std::function<void(const QString&)> onNewerBuildInstalled = [](const QString&) {};
std::function<bool()> shouldDeferInstall = [] { return false; };

platform::Defaults& defaults() { return Profile::captureSuiteOrStandard(); }

Error err(const QString& message) { return Error(message); }

void onMain(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

Seams& seams() {
  static Seams s;
  return s;
}

QString bundlePath() {
  if (seams().bundlePath) return seams().bundlePath();
  return platform::Bundle::isAppFolder() ? platform::Bundle::path() : QString();
}

QMap<QString, QString> runningInfo() {
  if (seams().runningInfo) return seams().runningInfo();
  if (platform::Bundle::isAppFolder()) return platform::Bundle::info();
  // A build run from its build folder carries the values it was configured with.
  return {{"CFBundleName", "Tidewick"},
          {"CFBundleDisplayName", "Tidewick"},
          {"CFBundleIdentifier", "com.quorvane.tidewick"},
          {"CFBundleShortVersionString", TIDEWICK_VERSION},
          {"CFBundleVersion", TIDEWICK_BUILD},
          {"CFBundleExecutable", "tidewick"}};
}

namespace {
QString resolved(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return c.isEmpty() ? path : c;
}
}  // namespace

bool installsInPlace(const QString& bundle, const QString& homeDir) {
  QString p = bundle;
  if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/"))) p = homeDir + p.mid(1);
  p = QDir::cleanPath(p);
  if (!p.endsWith(QLatin1String(".app"))) return false;
  const QString parent = resolved(QFileInfo(p).path()).toLower() + "/";
  if (parent.contains(QLatin1String(".app/"))) return false;
  const QString personal = resolved(homeDir).toLower() + "/applications/";
  return parent.startsWith(QLatin1String("/applications/")) || parent.startsWith(personal);
}

bool replaceable(const QString& bundle) {
  struct stat b {}, f {};
  const QByteArray path = QFile::encodeName(QDir::cleanPath(bundle));
  const QByteArray folder = QFile::encodeName(resolved(QFileInfo(QDir::cleanPath(bundle)).path()));
  if (::lstat(path.constData(), &b) != 0 || !S_ISDIR(b.st_mode) || b.st_uid != ::geteuid()) return false;
  if (::stat(folder.constData(), &f) != 0 || !S_ISDIR(f.st_mode) || f.st_uid != ::geteuid()) return false;
  return (f.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

QString lockPathFor(const QString& installedPath) {
  // The whole path would exceed a file name's limit for deep folders.
  const QByteArray digest = QCryptographicHash::hash(installedPath.toUtf8(), QCryptographicHash::Sha256).toHex();
  return platform::Paths::stateFolder() + "/KXUpdate/" + QString::fromLatin1(digest) + ".swaplock";
}

QString launchMarkerFor(const QString& bundlePath) {
  QString lock = lockPathFor(bundlePath);
  lock.chop(int(qstrlen(".swaplock")));
  return lock + ".launched";
}

void confirmLaunch() {
  const QString bundle = bundlePath();
  if (bundle.isEmpty()) return;
  const QString marker = launchMarkerFor(bundle);
  platform::Paths::ensureFolder(QFileInfo(marker).path());
  QFile f(marker);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) trace(QStringLiteral("cannot confirm this launch at %1: %2").arg(marker, f.errorString()));
}

// ---- state -----------------------------------------------------------------------------------

QMutex& stateLock() {
  static QMutex m;
  return m;
}

State& state() {
  static State s;
  return s;
}

namespace {
bool boolKey(const char* key, bool absent) {
  const platform::Defaults& d = defaults();
  return d.contains(QLatin1String(key)) ? d.boolValue(QLatin1String(key)) : absent;
}
}  // namespace

bool autoEnabled() { return boolKey(kAutoCheck, true); }

bool fullyAutomatic() { return boolKey(kAutoCheck, true) && boolKey(kAutoDownload, true) && boolKey(kAutoInstall, true); }

void setFullyAutomatic(bool on) {
  for (const char* key : {kAutoCheck, kAutoDownload, kAutoInstall}) {
    defaults().set(QLatin1String(key), on);
    onPolicyChange();
  }
}

bool installsWithoutAsking() { return boolKey(kSilentWhenActive, false) && boolKey(kAutoInstall, true); }

void onPolicyChange() {
  onMain([] {});
}

void hold(const QString& staged, const Appcast& feed) {
  std::optional<QString> superseded;
  {
    QMutexLocker lock(&stateLock());
    State& s = state();
    if (s.swapScheduled) return;
    if (s.pendingStaged && *s.pendingStaged != staged) superseded = s.pendingStaged;
    s.pendingStaged = staged;
    s.pendingVersion = feed.version;
    s.pendingBuild = feed.build;
    s.pendingMetaNotes = feed.notes;
    s.pendingMetaNotesURL = feed.notesURL;
    s.pendingMetaCritical = feed.critical;
  }
  // The build held before is replaced by a newer verified one: its folder is ours to remove.
  if (superseded) removeStagingOf(*superseded);
}

std::optional<Claimed> claimPending() {
  QMutexLocker lock(&stateLock());
  State& s = state();
  if (!s.pendingStaged) return std::nullopt;
  std::optional<Claimed> c(std::in_place);
  c->staged = *s.pendingStaged;
  c->version = s.pendingVersion;
  c->build = s.pendingBuild;
  s.pendingStaged.reset();
  return c;
}

void returnPending(const QString& staged) {
  bool superseded = false;
  {
    QMutexLocker lock(&stateLock());
    State& s = state();
    if (!s.pendingStaged) s.pendingStaged = staged;
    else superseded = *s.pendingStaged != staged;
  }
  // A newer build became pending meanwhile and wins; the returned one is not needed any more.
  if (superseded) removeStagingOf(staged);
}

bool hasPendingUpdate() {
  QMutexLocker lock(&stateLock());
  return state().pendingStaged.has_value();
}

// ---- queues ---------------------------------------------------------------------------------

namespace {
platform::SerialQueue* gQ = nullptr;
platform::SerialQueue* gNetQ = nullptr;
platform::SerialQueue* gLogQ = nullptr;

// The queues end with the application object, while its threads can still take events: the
// update queue first (it may log and fetch), then the network, then the log.
void endQueues() {
  shutdown();
  delete std::exchange(gQ, nullptr);
  delete std::exchange(gNetQ, nullptr);
  delete std::exchange(gLogQ, nullptr);
}

platform::SerialQueue& made(platform::SerialQueue*& slot, const char* label) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  if (!slot) {
    static bool registered = false;
    if (!registered && QCoreApplication::instance()) {
      registered = true;
      qAddPostRoutine(endQueues);
    }
    slot = new platform::SerialQueue(QString::fromLatin1(label));
  }
  return *slot;
}
}  // namespace

platform::SerialQueue& q() { return made(gQ, "kx.update"); }
platform::SerialQueue& logQ() { return made(gLogQ, "kx.update.log"); }
platform::SerialQueue& netQ() { return made(gNetQ, "kx.update.net"); }

namespace Wait {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& cv() {
  static std::condition_variable c;
  return c;
}
void wake() {
  { std::lock_guard<std::mutex> lock(mutex()); }
  cv().notify_all();
}
}  // namespace Wait

namespace {
std::atomic<bool> gStopping{false};
}

void shutdown() {
  gStopping = true;
  Wait::wake();
}

bool shuttingDown() { return gStopping; }

void resumeAfterShutdown() { gStopping = false; }

}  // namespace KXUpdate
