#include "platform/WindowManager.h"

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace platform::WindowManager {

std::optional<bool>& minimizesHook() {
  static std::optional<bool> pinned;
  return pinned;
}

namespace {
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}
}  // namespace

bool minimizes() {
  if (minimizesHook()) return *minimizesHook();
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return true;
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return true;
  // Asked each time: the window manager may be replaced while the application runs.
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t supported = atom(c, "_NET_SUPPORTED"), minimize = atom(c, "_NET_WM_ACTION_MINIMIZE");
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr);
  if (!r) return true;
  bool listed = false;
  const int n = r->format == 32 ? xcb_get_property_value_length(r) / 4 : 0;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
  for (int i = 0; i < n && !listed; ++i) listed = atoms[i] == minimize;
  std::free(r);
  // No list at all: a manager that says nothing of what it does.
  return n == 0 || listed;
}

}  // namespace platform::WindowManager
