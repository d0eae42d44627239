#pragma once
// A connection of the process's own to the display's default screen, for the watchers that need
// root-window events: their events never compete with the toolkit's, and the event masks the
// toolkit set on its connection stay as they are.
#include <QByteArray>
#include <cstdlib>
#include <xcb/xcb.h>

namespace platform::xcb {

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

// The atom's number, or 0 (no atom) when the server did not answer.
inline unsigned internAtom(xcb_connection_t* c, const QByteArray& name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData()), nullptr);
  if (!r) return 0;
  const unsigned a = r->atom;
  std::free(r);
  return a;
}

}  // namespace platform::xcb
