#pragma once
// The X11 pieces the platform layer's watchers and window helpers share: the toolkit's own
// connection, a connection of the process's own, the screen's number and atoms.
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <array>
#include <cstdlib>
#include <vector>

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
// when nobody has interned the name yet (a property by that name cannot be on any window). An
// atom, once it exists, is the server's for its life: each name is asked of it once, and a name
// nobody has interned yet is asked again next time.
xcb_atom_t internAtom(xcb_connection_t* c, const QByteArray& name, bool onlyIfExists = false);

// A window's property of 32-bit items (cardinals, windows, atoms): at most `most` of them, none
// when it is not there, is of another type, or the window is gone. The error of a window gone
// is taken here, not left for the toolkit's queue to report.
std::vector<uint32_t> property32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                 uint32_t most = 4096);

// Adds `events` to what this connection hears of a window, keeping what it hears already: the
// mask is each connection's own, and the toolkit's connection has set one on the root. False
// when the window is gone.
bool listen(xcb_connection_t* c, xcb_window_t window, uint32_t events);

// Who owns a manager selection (a tray's, an X settings manager's): a program that takes it
// says so with a MANAGER message to the root window's structure listeners, and one that leaves
// destroys the window that owned it. The caller feeds the connection's events to concerns() and
// looks the owner up again when one does, when and where it suits it (not inside the toolkit's
// dispatch of the event, say). Listens to the root's structure on the connection from the start.
class SelectionOwner {
 public:
  // `ownerEvents`: what the connection hears of the owner's window besides its end.
  SelectionOwner(xcb_connection_t* c, xcb_window_t root, const QByteArray& selection, uint32_t ownerEvents = 0);
  xcb_window_t owner() const { return owner_; }
  // Asks the server who owns the selection now; true when that is another window than before.
  bool lookUp();
  // Whether the event may mean another owner: the selection's MANAGER message, the owner's end.
  bool concerns(const xcb_generic_event_t* event) const;

 private:
  xcb_connection_t* c_;
  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t manager_ = XCB_ATOM_NONE;
  uint32_t ownerEvents_;
  xcb_window_t owner_ = XCB_WINDOW_NONE;
};

// A strut as _NET_WM_STRUT_PARTIAL states it: left, right, top, bottom, then each band's start
// and end along its edge, in device pixels of the root window.
using Strut = std::array<uint32_t, 12>;

// What the window manager and the panels state on the root window, read on the toolkit's
// connection when first asked and kept until the root says it changed: windows painting or
// placing themselves ask often, and each question would wait for the server. The struts go with
// the manager's client list and work area; whether it minimises goes with its check window, its
// list of what it does and its selection. Main thread only.
namespace root {
// The struts of the manager's clients that reserve a band; none without a GUI application on X11.
std::vector<Strut> struts();
// See platform::WindowManager::minimizes(); true without a GUI application on X11.
bool minimizes();
}  // namespace root

}  // namespace platform::xcb
