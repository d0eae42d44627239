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
  tray_ = std::make_unique<xcb::SelectionOwner>(conn_, root_, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen.number));
  notifier_ = new QSocketNotifier(xcb_get_file_descriptor(conn_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
  lookForOwner();
  readEvents();
}

XEmbedTray::~XEmbedTray() {
  delete notifier_;
  tray_.reset();
  if (conn_) xcb_disconnect(conn_);
}

bool XEmbedTray::available() const { return tray_ && tray_->owner() != 0; }

void XEmbedTray::lookForOwner() {
  const bool was = available();
  tray_->lookUp();
  if (available() != was) emit availableChanged(available());
}

std::optional<Qt::Orientation> XEmbedTray::orientation() const {
  // Asked on the toolkit's connection: a reply awaited on ours could leave the tray's events
  // queued behind it with nothing to wake the notifier.
  xcb_connection_t* c = xcb::toolkitConnection();
  if (!available() || !c) return std::nullopt;
  const xcb_atom_t name = xcb::internAtom(c, "_NET_SYSTEM_TRAY_ORIENTATION", true);
  if (name == XCB_ATOM_NONE) return std::nullopt;
  const std::vector<uint32_t> value = xcb::property32(c, tray_->owner(), name, XCB_ATOM_CARDINAL, 1);
  if (value.empty()) return std::nullopt;
  // 0 is _NET_SYSTEM_TRAY_ORIENTATION_HORZ, 1 _NET_SYSTEM_TRAY_ORIENTATION_VERT.
  if (value.front() == 0) return Qt::Horizontal;
  if (value.front() == 1) return Qt::Vertical;
  return std::nullopt;
}

void XEmbedTray::readEvents() {
  if (!tray_) return;
  // Replies read in between may have queued events without the socket turning readable again.
  for (bool look = true; look;) {
    look = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      if (tray_->concerns(e)) look = true;
      std::free(e);
    }
    if (xcb_connection_has_error(conn_)) {
      // The display went away, and every tray on it.
      notifier_->setEnabled(false);
      const bool was = available();
      tray_.reset();
      if (was) emit availableChanged(false);
      return;
    }
    if (look) lookForOwner();
  }
}

}  // namespace platform
