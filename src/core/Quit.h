#pragma once

class AppModel;

// What the application does when it quits: the lifecycle line "quitting", then the code
// bridge stops synchronously, so its socket file is gone when the process ends.
namespace Quit {
// Makes that the quit step of platform::QuitPath and has SIGTERM, SIGINT and SIGHUP take it.
// The launch calls it once; the event loop's end then calls platform::QuitPath::run().
void install(AppModel& model);
}  // namespace Quit
