#pragma once
#include <QDateTime>
#include <functional>

// The hub's two clocks. Our own intervals (rate limits, the activity window, time-outs) run on
// the monotonic clock; a file's age is its birth time against the wall clock. Tests replace
// either through its hook under a platform::ScopedOverride; empty means the real clock.
namespace FeedbackClock {
// Milliseconds on a clock that never jumps.
qint64 monotonicMs();
QDateTime wallNow();
// The wall clock as the kernel stamps files with it (coarse: a file made after this reading
// never carries an earlier time), in nanoseconds since 1970; follows an injected wall clock.
qint64 fileTimeNowNs();

std::function<qint64()>& monotonicHook();
std::function<QDateTime()>& wallHook();
}  // namespace FeedbackClock
