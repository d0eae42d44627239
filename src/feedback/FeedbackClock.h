#pragma once
#include <QDateTime>
#include <functional>

// The hub's two clocks. Our own intervals (rate limits, the activity window, time-outs) run on
// the monotonic clock; a file's age is its birth time against the wall clock. Whatever measures
// time is given its clock when it is made; tests hand in their own, and an empty function means
// the real clock.
struct FeedbackClock {
  std::function<qint64()> monotonic;
  std::function<QDateTime()> wall;

  // Milliseconds on a clock that never jumps.
  qint64 monotonicMs() const;
  QDateTime wallNow() const;
  // The wall clock as the kernel stamps files with it (coarse: a file made after this reading
  // never carries an earlier time), in nanoseconds since 1970; follows a given wall clock.
  qint64 fileTimeNowNs() const;
};
