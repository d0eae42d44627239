/*
 * Reads CLOCK_MONOTONIC as whole milliseconds: 12 s and 345678901 ns give 12345.
 */
#include "platform/Clock.h"

#include <time.h>

namespace platform {

qint64 monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace platform
