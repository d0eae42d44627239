#include "feedback/FeedbackClock.h"

#include <chrono>
#include <ctime>

namespace FeedbackClock {
std::function<qint64()>& monotonicHook() {
  static std::function<qint64()> f;
  return f;
}
std::function<QDateTime()>& wallHook() {
  static std::function<QDateTime()> f;
  return f;
}

qint64 monotonicMs() {
  if (monotonicHook()) return monotonicHook()();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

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
