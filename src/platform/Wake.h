#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QTimer>
#include <functional>

#include "platform/OwnedFd.h"

class QSocketNotifier;

namespace platform {

// Tells when the machine has woken from sleep. logind announces it on the system bus with
// PrepareForSleep(false); without logind, a jump of the boot clock (which counts suspended
// time) against the monotonic clock (which does not) gives it away. The clocks are compared
// when the kernel says the wall clock moved against the monotonic one, which a resume does;
// only where it cannot say so are they compared every 15 s.
class Wake : public QObject {
  Q_OBJECT
 public:
  struct Reading {
    qint64 monotonicMs;
    qint64 bootMs;
  };
  using Clock = std::function<Reading()>;

  // Listens on the system bus when logind is there, else watches the clocks.
  explicit Wake(QObject* parent = nullptr);
  // Listens to logind on the given bus (tests give the private session bus).
  Wake(const QDBusConnection& bus, QObject* parent);
  // Watches the clocks only, every `intervalMs`, reading them through `clock`.
  Wake(Clock clock, int intervalMs, QObject* parent);
  // A descriptor that becomes readable when the clocks may have moved apart: the kernel's
  // clock-change timer in use, an eventfd in tests. The Wake closes it.
  struct Notice {
    int fd;
  };
  // Compares the clocks, read through `clock`, each time `notice` becomes readable.
  Wake(Clock clock, Notice notice, QObject* parent);
  ~Wake() override;

  bool usesLogind() const { return logind_; }
  // Whether the clocks are read on a timer (no logind and no clock-change notice).
  bool polls() const { return timer_.isActive(); }

  // A suspend shows as the boot clock running ahead of the monotonic clock between two readings.
  static bool sleptBetween(const Reading& before, const Reading& after, qint64 thresholdMs = 5000);
  static Reading now();

 signals:
  void didWake();

 private slots:
  void onPrepareForSleep(bool starting);

 private:
  bool listen(QDBusConnection bus);
  void watchClocks(Clock clock, int intervalMs);
  void watchNotice(Clock clock, OwnedFd notice);
  void compare();

  bool logind_ = false;
  Clock clock_;
  Reading last_{};
  QTimer timer_;
  OwnedFd notice_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace platform
