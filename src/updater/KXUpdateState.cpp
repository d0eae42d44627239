// Settings, store, hooks, state and the pending build.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QPointer>

#include "BuildConfig.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/LoginItem.h"
#include "platform/Paths.h"
#include "platform/Profile.h"
#include "platform/SerialQueue.h"
#include "updater/KXUpdate.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace KXUpdate {

platform::Defaults& defaults() { return Profile::captureSuiteOrStandard(); }

Error err(const QString& message) { return Error(message); }

void onMain(std::function<void()> fn) { engine().onMain(std::move(fn)); }

QString bundlePath() {
  const Seams& seams = engine().seams;
  if (seams.bundlePath) return seams.bundlePath();
  return platform::Bundle::isAppFolder() ? platform::Bundle::path() : QString();
}

QMap<QString, QString> runningInfo() {
  if (engine().seams.runningInfo) return engine().seams.runningInfo();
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

QString homeFolder() {
  const Seams& seams = engine().seams;
  return seams.home ? seams.home() : platform::Paths::accountHome();
}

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
  struct stat b {
  }, f{};
  const QByteArray path = QFile::encodeName(QDir::cleanPath(bundle));
  const QByteArray folder = QFile::encodeName(resolved(QFileInfo(QDir::cleanPath(bundle)).path()));
  if (::lstat(path.constData(), &b) != 0 || !S_ISDIR(b.st_mode) || b.st_uid != ::geteuid()) return false;
  if (::stat(folder.constData(), &f) != 0 || !S_ISDIR(f.st_mode) || f.st_uid != ::geteuid()) return false;
  if ((f.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // Whoever may rename a folder above could put a bundle of their own in this one's place, for
  // the updater to replace and the login item to start: the login item's rule decides for both.
  const QString above = QFileInfo(QFileInfo(QDir::cleanPath(bundle)).path()).path();
  return !platform::LoginItem::folderChangeableByOthers(above);
}

QString lockPathFor(const QString& installedPath) {
  // The whole path would exceed a file name's limit for deep folders.
  const QByteArray digest = QCryptographicHash::hash(installedPath.toUtf8(), QCryptographicHash::Sha256).toHex();
  return platform::Paths::stateFolder() + "/KXUpdate/" + QString::fromLatin1(digest) + ".swaplock";
}

QString noReopenPathFor(const QString& installedPath) {
  QString lock = lockPathFor(installedPath);
  lock.chop(int(qstrlen(".swaplock")));
  return lock + ".noreopen";
}

QString launchMarkerFor(const QString& bundlePath) {
  QString lock = lockPathFor(bundlePath);
  lock.chop(int(qstrlen(".swaplock")));
  return lock + ".launched";
}

// ---- state -----------------------------------------------------------------------------------

bool autoEnabled() { return Prefs::autoCheck.coerced(); }

bool fullyAutomatic() {
  return Prefs::autoCheck.coerced() && Prefs::autoDownload.coerced() && Prefs::autoInstall.coerced();
}

bool setFullyAutomatic(bool on) {
  bool saved = true;
  for (const platform::Setting<bool>* setting : {&Prefs::autoCheck, &Prefs::autoDownload, &Prefs::autoInstall}) {
    saved = setting->set(on) && saved;
    onPolicyChange();
  }
  return saved;
}

bool installsWithoutAsking() { return Prefs::silentWhenActive.coerced() && Prefs::autoInstall.coerced(); }

void onPolicyChange() {
  onMain([] {});
}

void hold(const QString& staged, const Appcast& feed) {
  std::optional<QString> superseded;
  {
    Engine& e = engine();
    QMutexLocker lock(&e.stateLock);
    State& s = e.state;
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
  Engine& e = engine();
  QMutexLocker lock(&e.stateLock);
  State& s = e.state;
  if (!s.pendingStaged) return std::nullopt;
  std::optional<Claimed> c(std::in_place);
  c->staged = *s.pendingStaged;
  c->version = s.pendingVersion;
  c->build = s.pendingBuild;
  s.pendingStaged.reset();
  s.claimedStaged = c->staged;
  return c;
}

void returnPending(const QString& staged) {
  bool superseded = false;
  // A failure that took the staging with it leaves nothing to hold.
  const bool gone = !QFileInfo::exists(staged);
  {
    Engine& e = engine();
    QMutexLocker lock(&e.stateLock);
    State& s = e.state;
    if (s.claimedStaged == staged) s.claimedStaged.clear();
    if (gone) return;
    if (!s.pendingStaged) s.pendingStaged = staged;
    else superseded = *s.pendingStaged != staged;
  }
  // A newer build became pending meanwhile and wins; the returned one is not needed any more.
  if (superseded) removeStagingOf(staged);
}

bool hasPendingUpdate() {
  Engine& e = engine();
  QMutexLocker lock(&e.stateLock);
  return e.state.pendingStaged.has_value();
}

// ---- the engine ------------------------------------------------------------------------------

struct Engine::Queues {
  std::mutex made;
  platform::SerialQueue* update = nullptr;
  platform::SerialQueue* network = nullptr;
  platform::SerialQueue* log = nullptr;
  QPointer<QNetworkAccessManager> access;  // lives on the network queue
};

namespace {
std::atomic<Engine*> gCurrent{nullptr};
// The application's engine once it is sure to end with the application object: read without
// the lock, since nearly every updater call asks for it.
std::atomic<Engine*> gProcessReady{nullptr};
std::mutex gProcessMutex;
Engine* gProcess = nullptr;
bool gProcessEnds = false;

// The application's engine ends with the application object, while its threads can still take
// events. Calls from its queues while they end still reach it.
void endProcessEngine() {
  Engine* e = nullptr;
  {
    std::lock_guard<std::mutex> lock(gProcessMutex);
    e = gProcess;
    gProcessReady = nullptr;
  }
  delete e;
  std::lock_guard<std::mutex> lock(gProcessMutex);
  if (gProcess == e) gProcess = nullptr;
}

// Called under gProcessMutex; once per process.
void endWithTheApplication() {
  if (gProcessEnds || !gProcess || !QCoreApplication::instance()) return;
  gProcessEnds = true;
  gProcessReady = gProcess;
  qAddPostRoutine(endProcessEngine);
}
}  // namespace

Engine::Engine() : queues_(std::make_unique<Queues>()) {
  // Main-thread calls go to an object of this engine, so the ones still queued when it ends are
  // dropped with it rather than run against another engine.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    mainContext_ = new QObject;
    if (mainContext_->thread() != app->thread()) mainContext_->moveToThread(app->thread());
  }
}

Engine::~Engine() {
  stop();
  delete queues_->update;
  queues_->update = nullptr;
  delete queues_->network;
  queues_->network = nullptr;
  delete queues_->log;
  queues_->log = nullptr;
  delete mainContext_;
}

namespace {
platform::SerialQueue& made(Engine* e, std::mutex& m, platform::SerialQueue*& slot, const char* label) {
  std::lock_guard<std::mutex> lock(m);
  if (!slot) {
    {
      std::lock_guard<std::mutex> process(gProcessMutex);
      if (e == gProcess) endWithTheApplication();
    }
    slot = new platform::SerialQueue(QString::fromLatin1(label));
  }
  return *slot;
}
}  // namespace

platform::SerialQueue& Engine::updateQueue() { return made(this, queues_->made, queues_->update, "kx.update"); }
platform::SerialQueue& Engine::logQueue() { return made(this, queues_->made, queues_->log, "kx.update.log"); }
platform::SerialQueue& Engine::networkQueue() { return made(this, queues_->made, queues_->network, "kx.update.net"); }

QNetworkAccessManager* Engine::network() {
  // The update queue waits for replies without turning an event loop of its own, so its retry
  // timer never runs in the middle of a check.
  if (!queues_->access) queues_->access = new QNetworkAccessManager(networkQueue().context());
  return queues_->access;
}

QObject* Engine::context() const { return mainContext_ ? mainContext_ : QCoreApplication::instance(); }

void Engine::onMain(std::function<void()> fn) {
  QObject* owner = context();
  if (!owner) return;
  QMetaObject::invokeMethod(owner, std::move(fn), Qt::QueuedConnection);
}

void Engine::wake() {
  { std::lock_guard<std::mutex> lock(waitMutex); }
  waitCondition.notify_all();
}

void Engine::stop() {
  stopping_ = true;
  wake();
}

bool Engine::stopping() const { return stopping_; }

void Engine::resume() { stopping_ = false; }

Engine& engine() {
  if (Engine* e = gCurrent.load(std::memory_order_acquire)) return *e;
  if (Engine* e = gProcessReady.load(std::memory_order_acquire)) return *e;
  std::lock_guard<std::mutex> lock(gProcessMutex);
  if (!gProcess) gProcess = new Engine;
  endWithTheApplication();
  return *gProcess;
}

void useEngine(Engine* e) { gCurrent.store(e, std::memory_order_release); }

}  // namespace KXUpdate
