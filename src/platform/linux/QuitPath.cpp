#include "platform/QuitPath.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

namespace platform::QuitPath {
namespace {
std::function<void()>& work() {
  static std::function<void()> w;
  return w;
}
bool& done() {
  static bool d = false;
  return d;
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

void setWork(std::function<void()> w) {
  work() = std::move(w);
  done() = false;
}

void run() {
  if (done()) return;
  done() = true;
  if (work()) work()();
}

bool ran() { return done(); }

bool installSignals() {
  if (wakeFD[0] >= 0) return true;
  if (!QCoreApplication::instance()) return false;
  if (pipe2(wakeFD, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  auto* notifier = new QSocketNotifier(wakeFD[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    char buf[64];
    while (read(wakeFD[0], buf, sizeof buf) > 0) {
    }
    run();
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  bool ok = true;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ok = sigaction(s, &sa, nullptr) == 0 && ok;
  return ok;
}

}  // namespace platform::QuitPath
