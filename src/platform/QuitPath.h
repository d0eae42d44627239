#pragma once
#include <functional>

namespace platform {

// The application's will-terminate step: the work it does on its way out, run once however
// many ways ask for it (the event loop ending, a termination signal, a forced exit).
namespace QuitPath {
// Replaces the work, to run once from now on; the application sets it once at launch.
void setWork(std::function<void()> work);
// Runs the work unless it already ran. Main thread.
void run();
bool ran();
// SIGTERM, SIGINT and SIGHUP run the work and end the event loop, as quitting does. The
// signal handler only writes to a pipe; the main thread does the rest. False when the pipe or
// a handler could not be set up.
bool installSignals();
}  // namespace QuitPath

}  // namespace platform
