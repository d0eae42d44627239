/*
 * Runs the work that joined it once before the process ends, in the order of the Step values and,
 * within a step, in the order of joining. The end of the Qt event loop and the signals caught here
 * both lead to run(), and whichever comes first does the work. A signal gets there through a pipe,
 * so the work runs in the event loop and not in the handler.
 */
#include "platform/QuitPath.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <vector>

namespace platform::QuitPath {
namespace {
// No Step may have a value above InstallUpdate's: join() indexes the array without a check.
constexpr std::size_t kSteps = std::size_t(Step::InstallUpdate) + 1;

struct List {
  std::array<std::vector<std::function<void()>>, kSteps> work;
  bool done = false;
};
List& list() {
  static List l;
  return l;
}
int wakeFD[2] = {-1, -1};

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // Async-signal-safe: one write, its result ignored (a full pipe already holds a wake-up).
  [[maybe_unused]] const ssize_t n = write(wakeFD[1], &byte, 1);
  errno = saved;
}
}  // namespace

void join(Step step, std::function<void()> work) {
  if (work) list().work[std::size_t(step)].push_back(std::move(work));
}

void run() {
  List& l = list();
  if (l.done) return;
  // Set before the work, so a run() reached from inside it returns at once.
  l.done = true;
  // Work may join further work to a later step while it runs: indices, not iterators.
  for (std::size_t s = 0; s < kSteps; ++s)
    for (std::size_t i = 0; i < l.work[s].size(); ++i) {
      // A copy, since work that joins its own step may make the vector reallocate while it runs.
      const std::function<void()> w = l.work[s][i];
      w();
    }
}

bool ran() { return list().done; }

void quit() { QCoreApplication::quit(); }

void runAtLoopEnd() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  static QPointer<QCoreApplication> connectedTo;
  if (connectedTo == app) return;
  connectedTo = app;
  QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { run(); });
}

bool installSignals() {
  if (wakeFD[0] >= 0) return true;
  if (!QCoreApplication::instance()) return false;
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and the draining loop ends
  // once the pipe is empty.
  if (pipe2(wakeFD, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  auto* notifier = new QSocketNotifier(wakeFD[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    char buf[64];
    while (read(wakeFD[0], buf, sizeof buf) > 0) {
    }
    run();
    quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  bool ok = true;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ok = sigaction(s, &sa, nullptr) == 0 && ok;
  return ok;
}

void reset() { list() = {}; }

}  // namespace platform::QuitPath
