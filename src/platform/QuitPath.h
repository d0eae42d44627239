#pragma once
#include <functional>

namespace platform {

// The application's will-terminate list: the work each subsystem does on its way out, run once
// however many ways ask for it (the event loop ending, a termination signal, a forced exit).
// Steps run in the order below; the work of one step runs in the order it joined.
namespace QuitPath {
// The order of the way out: the lifecycle line "quitting"; then the code bridge stops, so its
// socket file is gone when the process ends; last the staged update is handed to its swap
// script, which waits for this process to end before it swaps the bundle.
enum class Step { Quitting, StopCodeBridge, InstallUpdate };

// Adds work to a step. Main thread.
void join(Step step, std::function<void()> work);
// Runs every step unless the list already ran. Main thread.
void run();
bool ran();
// The one way the application asks to quit: the event loop is asked to end (a window may still
// refuse), and its end runs the list once runAtLoopEnd() is in place.
void quit();
// Runs the list when the event loop ends.
void runAtLoopEnd();
// SIGTERM, SIGINT and SIGHUP run the list and end the event loop, as quitting does. The
// signal handler only writes to a pipe; the main thread does the rest. False when the pipe or
// a handler could not be set up.
bool installSignals();
// Empties the list and forgets that it ran, so a test starts from a fresh process's list.
void reset();
}  // namespace QuitPath

}  // namespace platform
