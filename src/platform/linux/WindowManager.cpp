#include "platform/WindowManager.h"

#include "platform/linux/Xcb.h"

namespace platform::WindowManager {

std::optional<bool>& minimizesHook() {
  static std::optional<bool> pinned;
  return pinned;
}

bool minimizes() {
  if (minimizesHook()) return *minimizesHook();
  // Kept until the root says the manager changed: it may be replaced while the application runs.
  return xcb::root::minimizes();
}

}  // namespace platform::WindowManager
