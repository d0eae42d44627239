#include "feedback/FeedbackClock.h"

#include <chrono>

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

void setMonotonic(std::function<qint64()> clock) { monotonicOverride() = std::move(clock); }
void setWall(std::function<QDateTime()> clock) { wallOverride() = std::move(clock); }
}  // namespace FeedbackClock
