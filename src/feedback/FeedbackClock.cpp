/*
 * Answers from a given clock function if one is set, else from the system.
 */
#include "feedback/FeedbackClock.h"

#include <ctime>

#include "platform/Clock.h"

qint64 FeedbackClock::monotonicMs() const { return monotonic ? monotonic() : platform::monotonicMs(); }

QDateTime FeedbackClock::wallNow() const {
  if (wall) return wall();
  return QDateTime::currentDateTimeUtc();
}

qint64 FeedbackClock::fileTimeNowNs() const {
  // A given clock's milliseconds are scaled: 1,500 ms becomes 1,500,000,000 ns.
  if (wall) return wall().toMSecsSinceEpoch() * 1000000;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
