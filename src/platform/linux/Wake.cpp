#include "platform/Wake.h"

#include <QDBusConnectionInterface>
#include <time.h>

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
}  // namespace

Wake::Wake(QObject* parent) : QObject(parent) {
  if (!listen(QDBusConnection::systemBus())) watchClocks(&Wake::now, 15000);
}

Wake::Wake(const QDBusConnection& bus, QObject* parent) : QObject(parent) { listen(bus); }

Wake::Wake(Clock clock, int intervalMs, QObject* parent) : QObject(parent) { watchClocks(std::move(clock), intervalMs); }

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
  connect(&timer_, &QTimer::timeout, this, [this] {
    const Reading r = clock_();
    const bool slept = sleptBetween(last_, r);
    last_ = r;
    if (slept) emit didWake();
  });
  timer_.start();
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
