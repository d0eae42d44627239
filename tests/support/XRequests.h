#pragma once
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "support/Spin.h"

namespace xrequests {
inline xcb_connection_t* toolkit() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}
}  // namespace xrequests

// How many requests the toolkit's connection sends the X server while `during` runs. Every
// request takes the connection's next sequence number, so a no-op request before and one after
// bracket them; on a remote or busy server each one that wants an answer is a wait.
inline int xRequestsDuring(const std::function<void()>& during) {
  xcb_connection_t* c = xrequests::toolkit();
  const unsigned before = xcb_no_operation(c).sequence;
  during();
  const unsigned after = xcb_no_operation(c).sequence;
  return int(after - before) - 1;
}

// Turns the event loop until the application has handled every event the X server sent it
// before now: the server sends a connection's events in order, so a property changed now on a
// window of the test's own comes back behind all of them.
inline bool xEventsCaughtUp() {
  xcb_connection_t* c = xrequests::toolkit();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, 0, w, screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_EVENT_MASK, &events);
  struct Mark : QAbstractNativeEventFilter {
    xcb_window_t window;
    bool seen = false;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
      const auto* e = static_cast<const xcb_generic_event_t*>(message);
      if (type == "xcb_generic_event_t" && (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
          static_cast<const xcb_property_notify_event_t*>(message)->window == window)
        seen = true;
      return false;
    }
  } mark;
  mark.window = w;
  QCoreApplication::instance()->installNativeEventFilter(&mark);
  const char name[] = "TIDEWICK_TEST_MARK";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, xrequests::atom(c, name), XCB_ATOM_STRING, 8, 1, "1");
  xcb_flush(c);
  const bool caughtUp = spinUntil([&] { return mark.seen; });
  QCoreApplication::instance()->removeNativeEventFilter(&mark);
  xcb_destroy_window(c, w);
  xcb_flush(c);
  return caughtUp;
}

// The windows the window manager lists as its clients.
inline std::vector<xcb_window_t> xManagedWindows() {
  xcb_connection_t* c = xrequests::toolkit();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, xrequests::atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096), nullptr);
  std::vector<xcb_window_t> out;
  if (r && r->format == 32) {
    const auto* v = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  free(r);
  return out;
}
