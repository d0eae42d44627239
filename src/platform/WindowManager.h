#pragma once
#include <optional>

namespace platform::WindowManager {

// Whether the window manager minimises a window when asked. On X11 a manager that lists what it
// does (_NET_SUPPORTED) and leaves the minimise action out, as tiling ones do (i3), ignores the
// request and leaves the window where it is; any other is taken at its word.
bool minimizes();
// Tests pin the answer under a platform::ScopedOverride; none asks the window manager.
// A hook, not an object: the session has one window manager, asked from wherever a window is.
std::optional<bool>& minimizesHook();

}  // namespace platform::WindowManager
