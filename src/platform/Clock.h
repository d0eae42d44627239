#pragma once
#include <QtGlobal>

namespace platform {

// Milliseconds on the system's monotonic clock: never jumps with the wall clock and does not
// count time the machine slept. Durations, delays and deadlines are measured on it.
qint64 monotonicMs();

}  // namespace platform
