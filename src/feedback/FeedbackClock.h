#pragma once
#include <QDateTime>
#include <functional>

// The hub's two clocks. Our own intervals (rate limits, the activity window, time-outs) run on
// the monotonic clock; a file's age is its birth time against the wall clock. Tests replace
// either; an empty function restores the real one.
namespace FeedbackClock {
// Milliseconds on a clock that never jumps.
qint64 monotonicMs();
QDateTime wallNow();

void setMonotonic(std::function<qint64()> clock);
void setWall(std::function<QDateTime()> clock);
}  // namespace FeedbackClock
