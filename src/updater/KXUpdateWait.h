#pragma once
#include <condition_variable>
#include <mutex>

// The one place where the update queue waits for another thread (a network reply, the install
// question). Quit wakes every waiter, so joining the queue never waits out a time-out.
namespace platform {
class SerialQueue;
}

namespace KXUpdate {
// The updater's own network thread.
platform::SerialQueue& netQ();
}

namespace KXUpdate::Wait {
std::mutex& mutex();
std::condition_variable& cv();
// Wakes every waiter to look at its condition again.
void wake();
}  // namespace KXUpdate::Wait
