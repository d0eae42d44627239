/*
 * Tells which process owns the active X11 window, and signals when that window changes. The
 * constructor asks for property events on the root window, and readEvents() turns them into
 * changed(), which carries no pid; frontPid() asks the server afresh. Without the xcb platform or
 * a display there is no signal and no pid.
 */
#include "platform/FrontApp.h"

#include <xcb/xcb.h>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/Xcb.h"

namespace platform {

FrontApp& FrontApp::shared() {
  // The platform is looked at once, on the first call, so QGuiApplication must exist by then. The
  // object is never deleted.
  static FrontApp* f = new FrontApp;
  return *f;
}

// A connection of our own: its events never compete with the toolkit's, and its socket is
// watched on the main thread.
FrontApp::FrontApp() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  const xcb::Screen screen = xcb::openScreen();
  if (!screen.conn) return;
  conn_ = screen.conn;
  root_ = screen.root;
  activeAtom_ = atom("_NET_ACTIVE_WINDOW");
  pidAtom_ = atom("_NET_WM_PID");
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
  // xcb buffers its requests; unflushed, the event mask might not reach the server.
  xcb_flush(conn_);
  notifier_ = new QSocketNotifier(xcb_get_file_descriptor(conn_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
}

FrontApp::~FrontApp() {
  // The notifier goes first, since xcb_disconnect closes the descriptor it watches.
  delete notifier_;
  if (conn_) xcb_disconnect(conn_);
}

unsigned FrontApp::atom(const char* name) const { return xcb::internAtom(conn_, name); }

void FrontApp::readEvents() {
  bool activeChanged = false;
  while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
    // The top bit only marks an event sent by another client, so it is masked off. Several changes
    // in one drain give one signal.
    if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
        reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == activeAtom_)
      activeChanged = true;
    std::free(e);
  }
  if (xcb_connection_has_error(conn_)) {
    // The display went away: stop listening, and nobody is in front any more.
    notifier_->setEnabled(false);
    return;
  }
  if (activeChanged) emit changed();
}

std::optional<qint64> FrontApp::frontPid() const {
  if (!conn_ || xcb_connection_has_error(conn_)) return std::nullopt;
  auto read = [this](uint32_t window, uint32_t property, uint32_t type) -> std::optional<uint32_t> {
    const std::vector<uint32_t> v = xcb::property32(conn_, window, property, type, 1);
    if (v.empty()) return std::nullopt;
    return v.front();
  };
  const auto window = read(root_, activeAtom_, XCB_ATOM_WINDOW);
  // Zero means that no window is active.
  if (!window || *window == 0) return std::nullopt;
  const auto pid = read(*window, pidAtom_, XCB_ATOM_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  return qint64(*pid);
}

}  // namespace platform
