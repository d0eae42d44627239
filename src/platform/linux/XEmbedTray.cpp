#include "platform/XEmbedTray.h"

#include <xcb/xcb.h>
#include <QByteArray>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <cstdlib>

#include "platform/linux/Xcb.h"

namespace platform {

// A connection of our own, as FrontApp's: the root window's and the tray's events come to it
// without touching the masks the toolkit set on its connection.
XEmbedTray::XEmbedTray(QObject* parent) : QObject(parent) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  const xcb::Screen screen = xcb::openScreen();
  if (!screen.conn) return;
  conn_ = screen.conn;
  root_ = screen.root;
  selection_ = xcb::internAtom(conn_, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen.number));
  manager_ = xcb::internAtom(conn_, "MANAGER");
  // A tray that takes the selection announces itself with a MANAGER message to the root window.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
  notifier_ = new QSocketNotifier(xcb_get_file_descriptor(conn_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
  lookForOwner();
  readEvents();
}

XEmbedTray::~XEmbedTray() {
  delete notifier_;
  if (conn_) xcb_disconnect(conn_);
}

void XEmbedTray::lookForOwner() {
  unsigned owner = 0;
  if (selection_) {
    for (;;) {
      xcb_get_selection_owner_reply_t* r =
          xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection_), nullptr);
      owner = r ? r->owner : 0;
      std::free(r);
      if (!owner) break;
      // Its window's end tells that the tray left; an owner already gone is looked up again.
      const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_generic_error_t* e =
          xcb_request_check(conn_, xcb_change_window_attributes_checked(conn_, owner, XCB_CW_EVENT_MASK, &mask));
      if (!e) break;
      std::free(e);
    }
  }
  if (owner == owner_) return;
  const bool was = available();
  owner_ = owner;
  if (available() != was) emit availableChanged(available());
}

std::optional<Qt::Orientation> XEmbedTray::orientation() const {
  // Asked on the toolkit's connection: a reply awaited on ours could leave the tray's events
  // queued behind it with nothing to wake the notifier.
  xcb_connection_t* c = xcb::toolkitConnection();
  if (!owner_ || !c) return std::nullopt;
  const xcb_atom_t name = xcb::internAtom(c, "_NET_SYSTEM_TRAY_ORIENTATION", true);
  if (name == XCB_ATOM_NONE) return std::nullopt;
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, false, owner_, name, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  std::optional<Qt::Orientation> out;
  if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4) {
    // 0 is _NET_SYSTEM_TRAY_ORIENTATION_HORZ, 1 _NET_SYSTEM_TRAY_ORIENTATION_VERT.
    const uint32_t value = *static_cast<const uint32_t*>(xcb_get_property_value(r));
    if (value == 0) out = Qt::Horizontal;
    else if (value == 1) out = Qt::Vertical;
  }
  std::free(r);
  return out;
}

void XEmbedTray::readEvents() {
  // Replies read in between may have queued events without the socket turning readable again.
  for (bool look = true; look;) {
    look = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->type == manager_ && m->format == 32 && m->data.data32[1] == selection_) look = true;
      } else if (type == XCB_DESTROY_NOTIFY) {
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window == owner_) look = true;
      }
      std::free(e);
    }
    if (xcb_connection_has_error(conn_)) {
      // The display went away, and every tray on it.
      notifier_->setEnabled(false);
      if (owner_) {
        owner_ = 0;
        emit availableChanged(false);
      }
      return;
    }
    if (look) lookForOwner();
  }
}

}  // namespace platform
