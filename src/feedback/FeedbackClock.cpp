#include "feedback/FeedbackClock.h"

#include <ctime>

#include "platform/Clock.h"

namespace FeedbackClock {
std::function<qint64()>& monotonicHook() {
  static std::function<qint64()> f;
  return f;
}
std::function<QDateTime()>& wallHook() {
  static std::function<QDateTime()> f;
  return f;
}

qint64 monotonicMs() { return monotonicHook() ? monotonicHook()() : platform::monotonicMs(); }

QDateTime wallNow() {
  if (wallHook()) return wallHook()();
  return QDateTime::currentDateTimeUtc();
}

qint64 fileTimeNowNs() {
  if (wallHook()) return wallHook()().toMSecsSinceEpoch() * 1000000;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace FeedbackClock
