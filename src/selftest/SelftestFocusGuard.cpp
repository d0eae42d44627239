/*
 * Turns an attempt by a test run to take the focus into a report, which by default ends the
 * process. Arming connects to the App's notices and installs an interceptor for its activation
 * calls; both routes meet in trip(), which passes a text to the handler kept in one shared state.
 * The handler is replaceable, so the built-in selftest can record trips instead of dying, provoke
 * them one at a time and then put the previous handler back.
 */
#include "selftest/SelftestFocusGuard.h"

#include <unistd.h>
#include <QFile>
#include <QGuiApplication>
#include <QList>
#include <QWindow>
#include <cstdio>

#include "platform/App.h"
#include "platform/Process.h"

namespace SelftestFocusGuard {
namespace {
using platform::App;

void fatalReport(const QString& text) {
  const QString line =
      "FOCUS GRAB: " + text +
      ". A build selftest must never take the focus of whoever is at the computer (SelftestFocusGuard).\n";
  // Check lines still buffered in stdout go out first, because _exit() does not flush stdio.
  std::fflush(stdout);
  std::fputs(line.toUtf8().constData(), stderr);
  std::fflush(stderr);
  // Ends at once, without static destructors or atexit handlers, so no later code can run after
  // the trip.
  _exit(kTripExit);
}

struct State {
  QString detail;
  TripHandler onTrip = fatalReport;
  // Doubles as the armed flag: armed() is true exactly while this list holds connections.
  QList<QMetaObject::Connection> tokens;
  bool intercepting = false;
};

State& state() {
  static State s;
  return s;
}

// The handler must not be empty, since calling an empty std::function throws. A handler that
// returns lets the caller carry on, and the selftest depends on that.
void trip(const QString& text) { state().onTrip(text); }

// The name a running process goes by: ours is the product, others their command name.
QString runningName(qint64 pid) {
  if (pid == QCoreApplication::applicationPid()) return product();
  const QString name = platform::Process::commandName(pid);
  return name.isEmpty() ? QStringLiteral("an app") : name;
}

// For "running" the pid names the target process in the text; for other kinds the pid is ignored
// and the kind is appended to "App." as the name of the call.
bool interceptActivation(const QString& kind, qint64 pid) {
  const QString& d = state().detail;
  if (kind == QLatin1String("running")) trip(d + " asked " + runningName(pid) + " to activate");
  else trip(d + " called App." + kind);
  return true;  // never passes on to the real activation
}
}  // namespace

bool requested() { return qgetenv("KX_SELFTEST_FOCUS_GUARD") == "1"; }

QString product() {
  QString name = QGuiApplication::applicationDisplayName();
  if (name.isEmpty()) name = QCoreApplication::applicationName();
  return name.isEmpty() ? QStringLiteral("the app") : name;
}

// The first argument is the program itself and is dropped. With {"tidewick", "a", "--b"} the guard
// arms with the detail "a --b"; with {"tidewick"} alone nothing happens, even when the flag is
// set.
void armIfRequested(const QStringList& args) {
  if (!requested()) return;
  const QStringList rest = args.mid(1);
  for (const QString& a : rest) {
    if (a.startsWith(QLatin1String("--"))) {
      arm(rest.join(' '));
      return;
    }
  }
}

void arm(const QString& detail) {
  // Drops earlier connections first, so arming twice does not report one notice twice.
  disarm();
  State& s = state();
  s.detail = detail;
  App& app = App::shared();
  // Direct connections: a trip happens inside the very call that took the focus.
  s.tokens << QObject::connect(&app, &App::notice, [](App::Notice n) {
    if (n == App::Notice::WillBecomeActive) trip(state().detail + " made " + product() + " the active app");
  });
  // Both the "will" and the "did" notice trip. The default handler exits on the first, but a
  // handler that returns gets a text for each one delivered.
  s.tokens << QObject::connect(&app, &App::notice, [](App::Notice n) {
    if (n == App::Notice::DidBecomeActive) trip(state().detail + " made " + product() + " the active app");
  });
  s.tokens << QObject::connect(&app, &App::windowBecameKey, [](bool nonActivating) {
    if (nonActivating)
      trip(state().detail + " made a non-activating panel the key window (it takes typing without activating)");
  });
  setIntercepting(true);
  // An application that is active already may send no further notice, so its state is checked once
  // here. This can trip before arm() returns.
  if (app.isActive()) trip(detail + " was already the active app when the guard armed");
}

// May be called repeatedly: the list is then empty and setIntercepting() returns early. The detail
// and the trip handler are left as they were.
void disarm() {
  State& s = state();
  for (const auto& c : s.tokens) QObject::disconnect(c);
  s.tokens.clear();
  setIntercepting(false);
}

void setIntercepting(bool on) {
  State& s = state();
  // The App's interceptor is replaced only on a real change; switching off hands it an empty one.
  if (s.intercepting == on) return;
  s.intercepting = on;
  App::shared().setInterceptor(on ? App::Interceptor(interceptActivation) : App::Interceptor());
}

bool armed() { return !state().tokens.isEmpty(); }
bool intercepting() { return state().intercepting; }
QString detail() { return state().detail; }
TripHandler onTrip() { return state().onTrip; }
void setOnTrip(TripHandler handler) { state().onTrip = std::move(handler); }

int selftest() {
  const TripHandler saved = onTrip();
  QStringList recorded;
  // Records trips instead of exiting. The lambda refers to a local list, so the saved handler has
  // to be back in place before this function returns.
  setOnTrip([&recorded](const QString& text) { recorded << text; });
  int failed = 0;
  auto check = [&](bool ok, const char* sentence) {
    if (!ok) ++failed;
    std::printf("  %s  %s\n", ok ? "ok  " : "FAIL", sentence);
    std::fflush(stdout);
  };
  App& app = App::shared();
  auto gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // Notices are posted the way the window system reports them: as the application's own signals.
  auto postBecameActive = [&] {
    // Emitting the application's own signal also tests the path from Qt's signal to the App's
    // notice; without a QGuiApplication the notice is posted directly.
    if (gui) emit gui->applicationStateChanged(Qt::ApplicationActive);
    else app.post(App::Notice::DidBecomeActive);
  };
  auto postFocusWindow = [&](QWindow* w) {
    if (gui) emit gui->focusWindowChanged(w);
  };
  const QString program = QStringLiteral("tidewick");

  check(requested(), "the build sets KX_SELFTEST_FOCUS_GUARD=1 for this run (else the arming rules go untested)");

  postBecameActive();
  check(recorded.isEmpty(), "inert control: unarmed, an activation notice is not reported");
  recorded.clear();

  armIfRequested({program});
  check(!armed(), "a real launch (no -- argument) is never armed, even with the flag set");

  armIfRequested({program, QStringLiteral("--selftest-decoy")});
  check(armed(), "a -- run with the flag set is armed");

  postBecameActive();
  // Nothing was cleared since arming, so exactly one record also proves that arming itself
  // reported nothing.
  check(recorded.size() == 1 && recorded[0].contains(QLatin1String("--selftest-decoy")),
        "decoy: an activation notice is caught and named");
  // Each decoy is judged by a count of exactly one, so the list is emptied before the next.
  recorded.clear();

  app.activate(true);
  check(recorded.size() == 1,
        "decoy: App.activate(ignoringOtherApps:) is intercepted before it reaches the window system");
  recorded.clear();

  app.activate(false);
  check(recorded.size() == 1, "decoy: App.activate() is intercepted");
  recorded.clear();

  app.activateRunning(QCoreApplication::applicationPid());
  check(recorded.size() == 1, "decoy: App.activateRunning is intercepted");
  recorded.clear();

  {
    QWindow panel;
    // WindowDoesNotAcceptFocus marks this window as non-activating; the ordinary window further
    // down lacks it and must stay unreported.
    panel.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    panel.setGeometry(-9000, -9000, 10, 10);
    postFocusWindow(&panel);
    check(recorded.size() == 1, "decoy: a non-activating panel becoming key is caught");
    recorded.clear();
    // Reports the focus as gone while the panel still exists; it is destroyed at the end of this
    // scope.
    postFocusWindow(nullptr);
  }
  {
    QWindow window;
    window.setFlags(Qt::Window);
    window.setGeometry(-9000, -9000, 10, 10);
    postFocusWindow(&window);
    // Taken before the focus is cleared and the guard disarmed, so only the window's own notice
    // decides the check.
    const bool quiet = recorded.isEmpty();
    postFocusWindow(nullptr);
    disarm();
    recorded.clear();
    check(quiet, "control: an ordinary window becoming key in an inactive app is not a grab");
  }

  // Repeats the first control after a full arm and disarm, which shows that the connections were
  // really removed.
  postBecameActive();
  check(recorded.isEmpty(), "disarmed again, nothing is reported (the control can tell the two apart)");

  std::printf("%s\n", failed == 0 ? "focus guard: a selftest that takes focus fails the build" : "focus guard: BROKEN");
  std::fflush(stdout);
  setOnTrip(saved);
  disarm();
  return failed == 0 ? 0 : 1;
}

}  // namespace SelftestFocusGuard
