/*
 * Asks the X server for atoms, 32-bit properties, selection owners and the root window's state,
 * and keeps the answers that are costly to repeat. The free helpers take the connection as an
 * argument, so they work on the toolkit's connection and on a private one alike, while the root
 * state uses the toolkit's alone. That state is read on the first question; its event filter only
 * drops what has gone stale, and the next question pays for the new read. SelectionOwner is driven
 * by its caller, which passes events to concerns() and calls lookUp() when one matters.
 */
#include "platform/linux/Xcb.h"

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QMutex>
#include <QPointer>
#include <algorithm>
#include <memory>
#include <optional>

namespace platform::xcb {

namespace {
// xcb hands out replies from malloc that the caller must free; this frees them on every return
// path, and a null reply needs no special case.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The items of a 32-bit property reply of the type asked for.
std::vector<uint32_t> items(xcb_get_property_reply_t* r, xcb_atom_t type) {
  // A property that is not there comes back with format 0, so the format test turns it away along
  // with a null reply.
  if (!r || r->format != 32 || (type != XCB_ATOM_ANY && r->type != type)) return {};
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
  // The length is in bytes: 48 of them make 12 items. They are copied out because the caller frees
  // the reply.
  return {v, v + xcb_get_property_value_length(r) / 4};
}

// Waits for the answer to one ask32() cookie. A failed request gives a null reply and an error to
// free, and ends as an empty list.
std::vector<uint32_t> reply32(xcb_connection_t* c, xcb_get_property_cookie_t cookie, xcb_atom_t type) {
  xcb_generic_error_t* error = nullptr;
  const Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, &error), &std::free);
  std::free(error);
  return items(r.get(), type);
}

// Sends the question without waiting, so many can be under way at once. `most` counts 32-bit
// items, the unit the request itself uses.
xcb_get_property_cookie_t ask32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type, uint32_t most) {
  return xcb_get_property(c, 0, w, name, type, 0, most);
}
}  // namespace

// The cache is shared by all connections without keying on them, which holds because atoms belong
// to the server and not to a connection.
xcb_atom_t internAtom(xcb_connection_t* c, const QByteArray& name, bool onlyIfExists) {
  static QMutex mutex;
  static QHash<QByteArray, xcb_atom_t> known;
  {
    // The lock ends before the server is asked, so no thread waits on another's round trip. Two
    // threads may ask for the same name at once; both insert the same number.
    QMutexLocker lock(&mutex);
    if (auto it = known.constFind(name); it != known.cend()) return *it;
  }
  const Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, onlyIfExists, uint16_t(name.size()), name.constData()), nullptr),
      &std::free);
  if (!r || r->atom == XCB_ATOM_NONE) return XCB_ATOM_NONE;
  QMutexLocker lock(&mutex);
  known.insert(name, r->atom);
  return r->atom;
}

std::vector<uint32_t> property32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                 uint32_t most) {
  // Lets a caller pass on an atom that internAtom() could not get without checking it first.
  if (name == XCB_ATOM_NONE || window == XCB_WINDOW_NONE) return {};
  return reply32(c, ask32(c, window, name, type, most), type);
}

bool listen(xcb_connection_t* c, xcb_window_t window, uint32_t events) {
  xcb_generic_error_t* error = nullptr;
  const Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &error), &std::free);
  std::free(error);
  if (!attrs) return false;
  // Setting a mask replaces the old one, hence the read first: a mask of 0x400000 with 0x20000
  // asked for is written as 0x420000.
  const uint32_t mask = attrs->your_event_mask | events;
  if (mask != attrs->your_event_mask) xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
  return true;
}

// SelectionOwner ------------------------------------------------------------------------------

SelectionOwner::SelectionOwner(xcb_connection_t* c, xcb_window_t root, const QByteArray& selection,
                               uint32_t ownerEvents)
    : c_(c), ownerEvents_(ownerEvents | XCB_EVENT_MASK_STRUCTURE_NOTIFY) {
  // Interned even when nobody has used the name yet, so that the first owner's announcement can be
  // matched. The owner itself stays unknown until lookUp() is called.
  selection_ = internAtom(c, selection);
  manager_ = internAtom(c, "MANAGER");
  listen(c, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
}

bool SelectionOwner::lookUp() {
  xcb_window_t owner = XCB_WINDOW_NONE;
  if (selection_ != XCB_ATOM_NONE) {
    for (;;) {
      const Reply<xcb_get_selection_owner_reply_t> r(
          xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection_), nullptr), &std::free);
      // A failed reply counts as no owner, which also ends the loop when the connection is broken.
      owner = r ? r->owner : xcb_window_t(XCB_WINDOW_NONE);
      if (owner == XCB_WINDOW_NONE) break;
      // Its window's end tells that the owner left; an owner already gone is looked up again.
      xcb_generic_error_t* e =
          xcb_request_check(c_, xcb_change_window_attributes_checked(c_, owner, XCB_CW_EVENT_MASK, &ownerEvents_));
      if (!e) break;
      std::free(e);
    }
  }
  if (owner == owner_) return false;
  owner_ = owner;
  return true;
}

// The top bit of the type marks an event sent by another client, as MANAGER messages are: a client
// message, 33, then arrives as 161. Without the mask it would match no case.
bool SelectionOwner::concerns(const xcb_generic_event_t* e) const {
  switch (e->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
      // The second data item of a MANAGER message is the selection taken; other selections'
      // messages are passed over.
      return m->type == manager_ && m->format == 32 && m->data.data32[1] == selection_;
    }
    case XCB_DESTROY_NOTIFY:
      return owner_ != XCB_WINDOW_NONE && reinterpret_cast<const xcb_destroy_notify_event_t*>(e)->window == owner_;
  }
  return false;
}

// The root's state ----------------------------------------------------------------------------

namespace root {
namespace {

// An empty optional means the answer must be read; the filter empties it and the getters fill it.
class State : public QObject, public QAbstractNativeEventFilter {
 public:
  explicit State(xcb_connection_t* c) : c_(c) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    root_ = screen->root;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    // These names are created if missing, so the filter recognises a property that a manager sets
    // only later.
    clientList_ = internAtom(c, "_NET_CLIENT_LIST");
    workArea_ = internAtom(c, "_NET_WORKAREA");
    check_ = internAtom(c, "_NET_SUPPORTING_WM_CHECK");
    supported_ = internAtom(c, "_NET_SUPPORTED");
    manager_ = internAtom(c, "MANAGER");
    wmSelection_ = internAtom(c, "WM_S" + QByteArray::number(screenNumber()));
    // The toolkit hears the root's properties and structure already; said again in case it ever
    // stops, since nothing here would be read again without them.
    listen(c, root_, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~State() override {
    // The application deletes its children late in its own destruction, when instance() is already
    // null.
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }
  xcb_connection_t* connection() const { return c_; }

  const std::vector<Strut>& struts() {
    // An empty list is an answer too and is kept, so a desktop without panels is not asked again
    // each time.
    if (!struts_) struts_ = readStruts();
    return *struts_;
  }

  bool minimizes() {
    if (!minimizes_) minimizes_ = readMinimizes();
    return *minimizes_;
  }

  // Only forgets answers and never asks the server, so the toolkit's dispatch is not held up. It
  // returns false throughout, leaving the events to the toolkit.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* e = static_cast<const xcb_generic_event_t*>(message);
    switch (e->response_type & 0x7f) {
      case XCB_PROPERTY_NOTIFY: {
        const auto* p = static_cast<const xcb_property_notify_event_t*>(message);
        if (p->window != root_) break;
        // A client's change to its own strut is not heard here; it shows once the manager updates
        // the work area.
        if (p->atom == clientList_ || p->atom == workArea_) struts_.reset();
        if (p->atom == check_ || p->atom == supported_) minimizes_.reset();
        break;
      }
      case XCB_DESTROY_NOTIFY:
        // A manager that leaves keeps its names on the root; its check window goes with it.
        if (static_cast<const xcb_destroy_notify_event_t*>(message)->window == checkWindow_ && checkWindow_) {
          minimizes_.reset();
          // Forgotten so that a later window given the same id is not taken for it.
          checkWindow_ = XCB_WINDOW_NONE;
        }
        break;
      case XCB_CLIENT_MESSAGE: {
        const auto* m = static_cast<const xcb_client_message_event_t*>(message);
        if (m->type == manager_ && m->format == 32 && m->data.data32[1] == wmSelection_) minimizes_.reset();
        break;
      }
    }
    return false;
  }

 private:
  // Every client's strut asked at once, then the old form of those without the new one: two waits
  // for the server, however many clients there are.
  std::vector<Strut> readStruts() const {
    std::vector<Strut> out;
    const std::vector<uint32_t> clients = property32(c_, root_, clientList_, XCB_ATOM_WINDOW);
    if (clients.empty()) return out;
    const xcb_atom_t partial = internAtom(c_, "_NET_WM_STRUT_PARTIAL"), plain = internAtom(c_, "_NET_WM_STRUT");
    std::vector<xcb_get_property_cookie_t> asked;
    asked.reserve(clients.size());
    for (uint32_t w : clients) asked.push_back(ask32(c_, w, partial, XCB_ATOM_CARDINAL, 12));
    std::vector<std::vector<uint32_t>> found;
    found.reserve(clients.size());
    // One entry per client, empty for a window that has gone, so an index here still points at the
    // same client in `clients`.
    for (const xcb_get_property_cookie_t& cookie : asked) found.push_back(reply32(c_, cookie, XCB_ATOM_CARDINAL));
    std::vector<std::pair<size_t, xcb_get_property_cookie_t>> older;
    for (size_t i = 0; i < clients.size(); ++i)
      if (found[i].size() < 12) older.emplace_back(i, ask32(c_, clients[i], plain, XCB_ATOM_CARDINAL, 4));
    for (const auto& [i, cookie] : older) {
      const std::vector<uint32_t> s = reply32(c_, cookie, XCB_ATOM_CARDINAL);
      if (s.size() < 4) continue;
      // A strut without its extents spans its whole edge.
      const auto h = uint32_t(height_ - 1), v = uint32_t(width_ - 1);
      // On a 1920x1080 root, a plain strut of 0, 0, 32, 0 gets 0 to 1079 for the left and right
      // bands and 0 to 1919 for the top and bottom ones.
      found[i] = {s[0], s[1], s[2], s[3], 0, h, 0, h, 0, v, 0, v};
    }
    for (const std::vector<uint32_t>& s : found) {
      // Drops clients with neither form and those that state a strut but reserve nothing.
      if (s.size() < 12 || (!s[0] && !s[1] && !s[2] && !s[3])) continue;
      Strut strut;
      std::copy_n(s.begin(), 12, strut.begin());
      out.push_back(strut);
    }
    return out;
  }

  bool readMinimizes() {
    // A manager that left keeps its names on the root, pointing at a check window gone with it.
    const std::vector<uint32_t> named = property32(c_, root_, check_, XCB_ATOM_WINDOW);
    // A live check window carries the same property naming itself. When it does not, no manager
    // can be asked and minimising is taken to work.
    if (named.empty() || property32(c_, named[0], check_, XCB_ATOM_WINDOW) != named) return true;
    // Its end is heard of: the answer is asked again once it has gone.
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // The window may go between the read above and this request, so the request is checked and a
    // failure is treated as no manager.
    xcb_generic_error_t* gone =
        xcb_request_check(c_, xcb_change_window_attributes_checked(c_, named[0], XCB_CW_EVENT_MASK, &events));
    if (gone) {
      std::free(gone);
      return true;
    }
    // Recorded only after the server took the mask, since without it no destroy event would come
    // to clear the answer.
    checkWindow_ = named[0];
    const std::vector<uint32_t> supported = property32(c_, root_, supported_, XCB_ATOM_ATOM);
    // No list at all: a manager that says nothing of what it does.
    return supported.empty() ||
           std::find(supported.begin(), supported.end(), internAtom(c_, "_NET_WM_ACTION_MINIMIZE")) != supported.end();
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  int width_ = 0, height_ = 0;
  xcb_atom_t clientList_, workArea_, check_, supported_, manager_, wmSelection_;
  xcb_window_t checkWindow_ = XCB_WINDOW_NONE;
  std::optional<std::vector<Strut>> struts_;
  std::optional<bool> minimizes_;
};

// Made with the application and gone with it; a new application (as suites make) gets its own.
State* state() {
  // Turns null by itself when the application deletes the state, so a dangling pointer is never
  // compared below.
  static QPointer<State> s;
  xcb_connection_t* c = toolkitConnection();
  if (!c) return nullptr;
  // The delete clears `s`, and the next branch then builds a state for the new connection.
  if (s && s->connection() != c) delete s.data();
  if (!s) {
    s = new State(c);
    s->setParent(QCoreApplication::instance());
  }
  return s;
}
}  // namespace

std::vector<Strut> struts() {
  State* s = state();
  return s ? s->struts() : std::vector<Strut>{};
}

bool minimizes() {
  State* s = state();
  return s ? s->minimizes() : true;
}
}  // namespace root

}  // namespace platform::xcb
