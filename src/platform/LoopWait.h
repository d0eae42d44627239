#pragma once

#include <atomic>

namespace platform {

// Whether the main thread's event loop sits in its wait for events right now, readable from any
// thread without waking the main thread.
namespace LoopWait {
// Marks the main thread's waits from now on; call on the main thread once the application
// exists. False when the loop is not glib's, which is the only one this can mark: `waiting()`
// then stays false.
bool install();
// True while the main loop is blocked in its poll with a timeout (a turn that only looks, with
// no timeout, is not a wait). A main thread blocked in a poll of its own is not in this wait.
bool waiting();
// Sleeps while the main loop waits: returns once the loop has left that wait, or once `stop` is
// set and `unpark()` called; at once when the loop is not waiting, or when another thread
// already sleeps here (one sleeper at a time).
void park(const std::atomic<bool>& stop);
// Wakes the thread in `park()`, if any; call after setting its `stop`.
void unpark();
}  // namespace LoopWait

}  // namespace platform
