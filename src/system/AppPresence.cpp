/*
 * Decides how the application shows itself and whether a launch opens a window. AppPresence turns
 * the stored choice, the presence of a tray host and the count of visible windows into an
 * activation policy, while PersonGate holds back the window of a marked launch until the
 * application becomes active or the wait ends. The constructor reads the settings and the mark;
 * didFinishLaunching() and reopen() then pass through the gate. set() and setTrayHostPresent()
 * reapply the policy before they signal a change.
 */
#include "system/AppPresence.h"

#include <QCoreApplication>
#include <QTimer>
#include <optional>

#include "platform/App.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

using platform::App;

namespace {
void note(const QString& line) { platform::Log::notice("presence", "AppPresence: " + line); }

// A key that is present but empty is passed over like a missing one.
QString nameFromBundle() {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"})
    if (auto v = platform::Bundle::infoString(QString::fromLatin1(key)); v && !v->isEmpty()) return *v;
  // Outside an application folder the name the program gave itself stands in.
  const QString own = QCoreApplication::applicationName();
  return own.isEmpty() ? QStringLiteral("App") : own;
}
}  // namespace

QString PresenceChoices::title(PresenceChoice c) {
  return c == PresenceChoice::dockOnly ? QStringLiteral("Taskbar only") : QStringLiteral("Tray");
}

// PersonGate ---------------------------------------------------------------------------------

namespace PersonGate {
// launchMark() reads the environment only while this is empty, so a mark stored here beforehand is
// the one that counts.
std::optional<Mark>& launchMarkHook() {
  static std::optional<Mark> m;
  return m;
}
std::function<bool()>& activeProbeHook() {
  static std::function<bool()> p;
  return p;
}

namespace {
// A count, not a flag: two calls of whenPersonOpened() may wait at the same time, and waiting()
// holds until both have settled.
int& waits() {
  static int n = 0;
  return n;
}
Mark readMark() {
  Mark m = Mark::none;
  // Only the exact value 1 counts, and the login mark wins when both are set.
  if (qgetenv("TIDEWICK_LOGIN_LAUNCH") == "1") m = Mark::login;
  else if (qgetenv("KX_BACKGROUND_LAUNCH") == "1") m = Mark::background;
  qunsetenv("TIDEWICK_LOGIN_LAUNCH");
  qunsetenv("KX_BACKGROUND_LAUNCH");
  return m;
}
}  // namespace

Mark launchMark() {
  if (!launchMarkHook()) launchMarkHook() = readMark();
  return *launchMarkHook();
}

bool active() { return activeProbeHook() ? activeProbeHook()() : App::shared().isActive(); }
bool waiting() { return waits() > 0; }

void whenPersonOpened(const std::function<void()>& show, const std::function<void()>& otherwise, bool forwarded) {
  if (active() || forwarded || !markedLaunch()) {
    if (show) show();
    return;
  }
  // Shared by the activation callback and the timer: whichever comes first sets settled, and the
  // other then does nothing. The connection is kept here because it is known only after connect()
  // returns, when the callback has already been made.
  struct Once {
    bool settled = false;
    QMetaObject::Connection token;
  };
  auto once = std::make_shared<Once>();
  App& app = App::shared();
  ++waits();
  once->token = QObject::connect(&app, &App::notice, &app, [once, show](App::Notice n) {
    if (n != App::Notice::DidBecomeActive || once->settled) return;
    once->settled = true;
    --waits();
    QObject::disconnect(once->token);
    if (show) show();
  });
  QTimer::singleShot(kWaitMs, &app, [once, otherwise] {
    if (once->settled) return;
    once->settled = true;
    --waits();
    QObject::disconnect(once->token);
    if (otherwise) otherwise();
  });
}
}  // namespace PersonGate

// AppPresence --------------------------------------------------------------------------------

AppPresence& AppPresence::shared() {
  // Held by pointer, so static destruction at exit does not touch it.
  static AppPresence* p = new AppPresence(Profile::captureSuiteOrStandard());
  return *p;
}

PresenceMenuTarget& PresenceMenuTarget::shared() { return AppPresence::shared().menuTarget(); }

AppPresence::AppPresence(platform::Defaults& store, QObject* parent)
    : QObject(parent),
      store_(store),
      appName_(nameFromBundle()),
      clock_(&platform::monotonicMs),
      launchedAt_(clock_()),
      target_(new PresenceMenuTarget(*this, this)) {
  // Taskbar only holds when it is stored as the integer 1 and the reset has run before: the first
  // run of a build with the reset starts in the tray whatever was stored.
  const bool storedDock = Settings::appPresence.stored(store_) == qint64(1);
  const bool resetDone = Settings::appPresenceDockDefault.coerced(store_);
  // A stored 1 with the reset flag unset starts in the tray; with the flag set it starts as
  // taskbar only.
  choice_ = storedDock && resetDone ? PresenceChoice::dockOnly : PresenceChoice::menuBar;
  if (!resetDone) {
    // The value is reset before the flag is set: a run that ends between the two repeats the reset
    // instead of skipping it.
    Settings::appPresence.set(store_, 0);
    Settings::appPresenceDockDefault.set(store_, true);
  }
  about.name = appName_;
  about.version = platform::Bundle::infoString(QStringLiteral("CFBundleShortVersionString")).value_or(QString());
  about.build = platform::Bundle::infoString(QStringLiteral("CFBundleVersion")).value_or(QString());
  // Read the launch's mark now, before anything we start could inherit it.
  PersonGate::launchMark();
}

void AppPresence::setClock(Clock clock) {
  // An empty clock restores the monotonic one. A new clock may count from another origin, so the
  // launch time is taken again from it.
  clock_ = clock ? std::move(clock) : Clock(&platform::monotonicMs);
  launchedAt_ = clock_();
}

void AppPresence::applyPolicy() {
  App& app = App::shared();
  // A prohibited process (a test mode, or a launch with a "--" argument) shows nothing, ever.
  if (app.policy() == App::Policy::Prohibited) return;
  // Accessory needs both the tray as effective choice and no visible window. Without a tray host
  // the effective choice is taskbar only, which gives Regular even with no window.
  const App::Policy wanted = effectiveChoice() != PresenceChoice::dockOnly && visibleWindowCount() < 1
                                 ? App::Policy::Accessory
                                 : App::Policy::Regular;
  if (app.policy() == wanted) return;
  app.setPolicy(wanted);
}

void AppPresence::didFinishLaunching() {
  // setTrayHostPresent() opens a minimised window only once this is set, so a tray host found
  // missing during startup opens none.
  launched_ = true;
  if (setStatusItemVisible) setStatusItemVisible(choice_ != PresenceChoice::dockOnly);
  // Read before the next line stores true, or a first run could not be told from a later one.
  const bool launchedBefore = Settings::appPresenceHasLaunched.coerced(store_);
  Settings::appPresenceHasLaunched.set(store_, true);
  if (!launchedBefore && !openWindowOnFirstRun) return;
  // The gate may call back after this object is gone, so both callbacks hold it weakly.
  QPointer<AppPresence> self(this);
  PersonGate::whenPersonOpened(
      [self] {
        if (self && self->openMainWindow) self->openMainWindow();
      },
      [self] {
        // A marked launch nobody came to: without a tray icon the window is the only sign that
        // Tidewick runs, so it opens minimised.
        if (!self) return;
        const bool tray = self->statusItemShown && self->statusItemShown();
        if (!tray && self->openMainWindowMinimized) self->openMainWindowMinimized();
      });
}

void AppPresence::reopen() {
  const double since = double(clock_() - launchedAt_) / 1000.0;
  // Only a marked launch that is not yet active is held to the limit: a reopen after 12 s is
  // ignored, one after 30 s goes through. The true passed to the gate below then makes it show at
  // once, without a wait.
  if (PersonGate::markedLaunch() && since < kLoginRaceSeconds && !PersonGate::active()) {
    note(QStringLiteral("reopen ignored inside the %1s login race").arg(kLoginRaceSeconds));
    return;
  }
  QPointer<AppPresence> self(this);
  PersonGate::whenPersonOpened(
      [self] {
        if (!self) return;
        // The window comes before the policy, as applyPolicy() counts the visible windows.
        if (self->openMainWindow) self->openMainWindow();
        self->applyPolicy();
        App::shared().activate(true);
      },
      [] { note(QStringLiteral("background reopen, no window")); }, true);
}

void AppPresence::set(PresenceChoice c) {
  if (c == choice_) return;
  // Changed before the policy and the signal, since applyPolicy() and the listeners read the
  // choice back.
  choice_ = c;
  Settings::appPresence.set(store_, PresenceChoices::rawValue(c));
  applyPolicy();
  if (setStatusItemVisible) setStatusItemVisible(c != PresenceChoice::dockOnly);
  emit appPresenceChanged();
}

void AppPresence::setTrayHostPresent(bool present) {
  if (present == trayHost_) return;
  // choice_ stays as the user set it; only effectiveChoice() changes, so the tray choice acts
  // again when a host returns.
  trayHost_ = present;
  applyPolicy();
  // The tray went with a window hidden into it: the taskbar is now the only way back in.
  if (!present && launched_ && choice_ != PresenceChoice::dockOnly && visibleWindowCount() < 1 &&
      openMainWindowMinimized)
    openMainWindowMinimized();
  emit appPresenceChanged();
}

// PresenceMenuTarget -------------------------------------------------------------------------

void PresenceMenuTarget::pick(int tag) {
  if (tag == 0) presence_.set(PresenceChoice::menuBar);
  else if (tag == 1) presence_.set(PresenceChoice::dockOnly);
}

// A menu pick does not pass through PersonGate. The order is that of reopen(): window, policy,
// activation.
void PresenceMenuTarget::openWindow() {
  if (presence_.openMainWindow) presence_.openMainWindow();
  presence_.applyPolicy();
  App::shared().activate(true);
}

void PresenceMenuTarget::openSettings() {
  if (presence_.openSettings) presence_.openSettings();
  App::shared().activate(true);
}
