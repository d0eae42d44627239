#include "feedback/FeedbackClock.h"

#include <chrono>
#include <ctime>

namespace FeedbackClock {
namespace {
std::function<qint64()>& monotonicOverride() {
  static std::function<qint64()> f;
  return f;
}
std::function<QDateTime()>& wallOverride() {
  static std::function<QDateTime()> f;
  return f;
}
}  // namespace

qint64 monotonicMs() {
  if (monotonicOverride()) return monotonicOverride()();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QDateTime wallNow() {
  if (wallOverride()) return wallOverride()();
  return QDateTime::currentDateTimeUtc();
}

qint64 fileTimeNowNs() {
  if (wallOverride()) return wallOverride()().toMSecsSinceEpoch() * 1000000;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void setMonotonic(std::function<qint64()> clock) { monotonicOverride() = std::move(clock); }
void setWall(std::function<QDateTime()> clock) { wallOverride() = std::move(clock); }
}  // namespace FeedbackClock
