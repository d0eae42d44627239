#pragma once
// The X11 pieces the platform layer's watchers and window helpers share: the toolkit's own
// connection, a connection of the process's own, the screen's number and atoms.
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>

namespace platform::xcb {

// The toolkit's connection, or null without a GUI application on X11. Requests on it share the
// toolkit's event masks.
inline xcb_connection_t* toolkitConnection() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// The number of the screen $DISPLAY names (0 when it names none).
inline int screenNumber() {
  int screen = 0, display = 0;
  char* host = nullptr;
  if (xcb_parse_display(nullptr, &host, &display, &screen)) std::free(host);
  return screen;
}

// A connection of the process's own to the display's default screen, for the watchers that need
// root-window events: their events never compete with the toolkit's, and the event masks the
// toolkit set on its connection stay as they are.
struct Screen {
  xcb_connection_t* conn = nullptr;  // null when no X display could be reached
  xcb_window_t root = 0;
  int number = 0;
};

inline Screen openScreen() {
  Screen s;
  xcb_connection_t* c = xcb_connect(nullptr, &s.number);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return {};
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < s.number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return {};
  }
  s.conn = c;
  s.root = it.data->root;
  return s;
}

// The atom's number, or XCB_ATOM_NONE when the server did not answer or, with `onlyIfExists`,
// when nobody has interned the name yet (a property by that name cannot be on any window).
inline xcb_atom_t internAtom(xcb_connection_t* c, const QByteArray& name, bool onlyIfExists = false) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, onlyIfExists, uint16_t(name.size()), name.constData()), nullptr);
  if (!r) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

}  // namespace platform::xcb
