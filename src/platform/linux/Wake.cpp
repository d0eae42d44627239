#include "platform/Wake.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#include <QDBusConnectionInterface>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace platform {
namespace {
const char* kLogin = "org.freedesktop.login1";
const char* kLoginPath = "/org/freedesktop/login1";
const char* kManager = "org.freedesktop.login1.Manager";

qint64 readMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A wall-clock timer set for the end of time, cancelled whenever the wall clock moves against
// the monotonic clock: when it is set, and on every resume from suspend.
bool armClockChange(int fd) {
  itimerspec never{};
  never.it_value.tv_sec = std::numeric_limits<time_t>::max();
  return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) == 0;
}

OwnedFd clockChangeNotice() {
  OwnedFd fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (fd.fd >= 0 && !armClockChange(fd.fd)) return OwnedFd();
  return fd;
}
}  // namespace

Wake::Wake(QObject* parent) : QObject(parent) {
  if (listen(QDBusConnection::systemBus())) return;
  if (OwnedFd fd = clockChangeNotice(); fd.fd >= 0) watchNotice(&Wake::now, std::move(fd));
  else watchClocks(&Wake::now, 15000);
}

Wake::Wake(const QDBusConnection& bus, QObject* parent) : QObject(parent) { listen(bus); }

Wake::Wake(Clock clock, int intervalMs, QObject* parent) : QObject(parent) {
  watchClocks(std::move(clock), intervalMs);
}

Wake::Wake(Clock clock, Notice notice, QObject* parent) : QObject(parent) {
  watchNotice(std::move(clock), OwnedFd(notice.fd));
}

// The notifier goes before the descriptor it watches, which its member closes after this.
Wake::~Wake() { delete notifier_; }

bool Wake::listen(QDBusConnection bus) {
  if (!bus.isConnected() || !bus.interface()) return false;
  // logind is started on demand on some systems: an activatable name counts as present.
  const bool owned = bus.interface()->isServiceRegistered(kLogin);
  const QStringList activatable = bus.interface()->activatableServiceNames();
  if (!owned && !activatable.contains(kLogin)) return false;
  logind_ = bus.connect(kLogin, kLoginPath, kManager, "PrepareForSleep", this, SLOT(onPrepareForSleep(bool)));
  return logind_;
}

void Wake::watchClocks(Clock clock, int intervalMs) {
  clock_ = std::move(clock);
  last_ = clock_();
  timer_.setInterval(intervalMs);
  connect(&timer_, &QTimer::timeout, this, &Wake::compare);
  timer_.start();
}

void Wake::watchNotice(Clock clock, OwnedFd notice) {
  clock_ = std::move(clock);
  last_ = clock_();
  notice_ = std::move(notice);
  notifier_ = new QSocketNotifier(notice_.fd, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    // A cancelled timer reads ECANCELED once and must be set again to tell of the next change.
    std::uint64_t count = 0;
    if (read(notice_.fd, &count, sizeof count) < 0 && errno == ECANCELED) armClockChange(notice_.fd);
    compare();
  });
}

void Wake::compare() {
  const Reading r = clock_();
  const bool slept = sleptBetween(last_, r);
  last_ = r;
  if (slept) emit didWake();
}

void Wake::onPrepareForSleep(bool starting) {
  if (!starting) emit didWake();
}

bool Wake::sleptBetween(const Reading& before, const Reading& after, qint64 thresholdMs) {
  const qint64 mono = after.monotonicMs - before.monotonicMs;
  const qint64 boot = after.bootMs - before.bootMs;
  return boot - mono > thresholdMs;
}

Wake::Reading Wake::now() { return {readMs(CLOCK_MONOTONIC), readMs(CLOCK_BOOTTIME)}; }

}  // namespace platform
