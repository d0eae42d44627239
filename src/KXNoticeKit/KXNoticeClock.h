#pragma once
#include <QObject>
#include <functional>
#include <optional>

// How long the card on screen has been readable: time since it was presented, less every
// stretch the pointer rested on it. Finished spans are banked, so the reading does not depend
// on how often anyone looks. Time comes from a monotonic clock (seconds), injectable for tests.
class KXNoticeClock : public QObject {
  Q_OBJECT
 public:
  using Now = std::function<double()>;
  // Seconds on the process's monotonic clock.
  static double monotonicNow();

  KXNoticeClock(double dwell, bool running, Now now = {});

  double dwell() const { return dwell_; }
  double banked() const { return banked_; }
  std::optional<double> runningSince() const { return runningSince_; }
  bool paused() const { return paused_; }

  void pause();
  void resume();

  double elapsed() const { return elapsedAt(now_()); }
  double elapsedAt(double t) const;
  // The fraction of the dwell still to run, 0...1; 0 for a dwell of zero or less.
  double remaining() const { return remainingAt(now_()); }
  double remainingAt(double t) const;
  double now() const { return now_(); }

 signals:
  void pausedChanged(bool paused);

 private:
  double dwell_;
  double banked_ = 0;
  std::optional<double> runningSince_;
  bool paused_ = false;
  Now now_;
};
