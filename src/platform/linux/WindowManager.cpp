#include "platform/WindowManager.h"

#include <xcb/xcb.h>
#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/Xcb.h"

namespace platform::WindowManager {

std::optional<bool>& minimizesHook() {
  static std::optional<bool> pinned;
  return pinned;
}

bool minimizes() {
  if (minimizesHook()) return *minimizesHook();
  xcb_connection_t* c = xcb::toolkitConnection();
  if (!c) return true;
  // Asked each time: the window manager may be replaced while the application runs.
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // One 32-bit item list of a window's property; empty when there is none or the window is gone.
  auto items = [c](xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    std::vector<uint32_t> out;
    // The error of a window gone is taken here, not left for the toolkit's queue to report.
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), &error);
    std::free(error);
    if (r && r->format == 32) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  };
  // A manager that left keeps its names on the root, pointing at a check window gone with it.
  const xcb_atom_t check = xcb::internAtom(c, "_NET_SUPPORTING_WM_CHECK");
  const std::vector<uint32_t> named = items(root, check, XCB_ATOM_WINDOW);
  if (named.empty() || items(named[0], check, XCB_ATOM_WINDOW) != named) return true;
  const std::vector<uint32_t> supported = items(root, xcb::internAtom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM);
  // No list at all: a manager that says nothing of what it does.
  return supported.empty() || std::find(supported.begin(), supported.end(),
                                        xcb::internAtom(c, "_NET_WM_ACTION_MINIMIZE")) != supported.end();
}

}  // namespace platform::WindowManager
