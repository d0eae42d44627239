#pragma once
#include <QtGlobal>
#include <optional>

namespace platform {

// How long the person at this session has left the input alone, and whether something keeps
// the display awake (a video, a presentation). Safe to call off the main thread.
namespace Idle {
// Milliseconds since the last input of any kind: Mutter's IdleMonitor, else the session's
// org.freedesktop.ScreenSaver, else the X server's screen-saver extension on a connection of
// our own; nothing when no source answers.
std::optional<qint64> idleMs();

// What the two inhibitor sources said; nothing where one could not be read.
struct Inhibitors {
  std::optional<bool> logindIdle;      // logind's BlockInhibited names "idle"
  std::optional<bool> sessionManager;  // the session manager's IsInhibited(8)
};
Inhibitors readInhibitors();
// Held when either source holds the idle state; also when neither could be read.
bool heldAwake(const Inhibitors& readings);
inline bool displayHeldAwake() { return heldAwake(readInhibitors()); }
}  // namespace Idle

}  // namespace platform
