#pragma once

class AppModel;

// What the application core does when it quits: the lifecycle line "quitting", then the code
// bridge stops synchronously, so its socket file is gone when the process ends.
namespace Quit {
// Joins those two steps to platform::QuitPath and has SIGTERM, SIGINT and SIGHUP run the list.
// The launch calls it once.
void install(AppModel& model);
}  // namespace Quit
