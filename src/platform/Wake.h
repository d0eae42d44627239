#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QTimer>
#include <functional>

namespace platform {

// Tells when the machine has woken from sleep. logind announces it on the system bus with
// PrepareForSleep(false); without logind, a jump of the boot clock (which counts suspended
// time) against the monotonic clock (which does not) gives it away.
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

  bool usesLogind() const { return logind_; }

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

  bool logind_ = false;
  Clock clock_;
  Reading last_{};
  QTimer timer_;
};

}  // namespace platform
