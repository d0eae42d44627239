/*
 * Measures how long a notice has been readable as banked time plus the span since the last resume,
 * so no timer runs here and readings come from subtraction.
 */
#include "KXNoticeKit/KXNoticeClock.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cmath>

double KXNoticeClock::monotonicNow() {
  static QElapsedTimer* timer = [] {
    auto* t = new QElapsedTimer;
    t->start();
    return t;
  }();
  return double(timer->nsecsElapsed()) / 1e9;
}

KXNoticeClock::KXNoticeClock(double dwell, bool running, Now now)
    : dwell_(dwell), now_(now ? std::move(now) : Now(&KXNoticeClock::monotonicNow)) {
  if (running) runningSince_ = now_();
}

void KXNoticeClock::pause() {
  if (!runningSince_) return;
  banked_ += now_() - *runningSince_;
  runningSince_.reset();
  paused_ = true;
  emit pausedChanged(true);
}

void KXNoticeClock::resume() {
  if (runningSince_) return;
  runningSince_ = now_();
  // Only pause() sets the flag, so a clock built stopped starts here without emitting the signal.
  const bool was = paused_;
  paused_ = false;
  if (was) emit pausedChanged(false);
}

double KXNoticeClock::elapsedAt(double t) const { return banked_ + (runningSince_ ? t - *runningSince_ : 0.0); }

double KXNoticeClock::remainingAt(double t) const {
  // Written as a negated test so that a NaN dwell also ends here, before the division.
  if (!(dwell_ > 0)) return 0;
  const double f = 1.0 - elapsedAt(t) / dwell_;
  if (std::isnan(f)) return 0;
  return std::clamp(f, 0.0, 1.0);
}
