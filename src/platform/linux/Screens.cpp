#include "platform/Screens.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtMath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/linux/Xcb.h"

namespace platform::Screens {
std::optional<bool>& placesWindowsHook() {
  static std::optional<bool> pinned;
  return pinned;
}

namespace {
// The y of the primary screen's bottom edge in Qt's frame: the flip line between the frames.
double flipLine() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 0;
  const QScreen* s = QGuiApplication::primaryScreen();
  if (!s) return 0;
  const QRect g = s->geometry();
  return double(g.y()) + g.height();
}

// A band a dock or panel keeps for itself along one edge of the screen, in device pixels of the
// root window.
struct Band {
  Qt::Edge edge;
  QRect rect;
};

// Qt takes the window manager's single work area (_NET_WORKAREA) only when there is one
// monitor, and with several gives each its whole area; the panels' struts tell which monitor a
// panel stands on.
std::vector<Band> reservedBands(xcb_connection_t* c) {
  const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!root) return {};
  const int width = root->width_in_pixels, height = root->height_in_pixels;
  std::vector<Band> bands;
  for (const xcb::Strut& s : xcb::root::struts()) {
    auto span = [](uint32_t from, uint32_t to) { return int(to) - int(from) + 1; };
    if (s[0]) bands.push_back({Qt::LeftEdge, QRect(0, int(s[4]), int(s[0]), span(s[4], s[5]))});
    if (s[1]) bands.push_back({Qt::RightEdge, QRect(width - int(s[1]), int(s[6]), int(s[1]), span(s[6], s[7]))});
    if (s[2]) bands.push_back({Qt::TopEdge, QRect(int(s[8]), 0, span(s[8], s[9]), int(s[2]))});
    if (s[3]) bands.push_back({Qt::BottomEdge, QRect(int(s[10]), height - int(s[3]), span(s[10], s[11]), int(s[3]))});
  }
  return bands;
}

// A monitor without the bands that reach over it.
QRect withoutBands(QRect m, const std::vector<Band>& bands) {
  for (const Band& b : bands) {
    if (!b.rect.intersects(m)) continue;
    switch (b.edge) {
      case Qt::TopEdge: m.setTop(std::max(m.top(), b.rect.bottom() + 1)); break;
      case Qt::LeftEdge: m.setLeft(std::max(m.left(), b.rect.right() + 1)); break;
      case Qt::BottomEdge: m.setBottom(std::min(m.bottom(), b.rect.top() - 1)); break;
      case Qt::RightEdge: m.setRight(std::min(m.right(), b.rect.left() - 1)); break;
    }
  }
  return m;
}

// The work area of a screen, in Qt's frame.
QRect available(const QScreen* s) {
  const QRect qt = s->availableGeometry();
  xcb_connection_t* c = xcb::toolkitConnection();
  if (!c) return qt;
  const std::vector<Band> bands = reservedBands(c);
  if (bands.empty()) return qt;
  // Qt keeps a screen's origin in device pixels and scales what lies beyond it.
  const QRect g = s->geometry();
  const double f = s->devicePixelRatio();
  const QRect device(g.topLeft(), QSize(qRound(g.width() * f), qRound(g.height() * f)));
  const QRect free = withoutBands(device, bands);
  if (free.isEmpty()) return qt;
  // Rounded inwards: a half point of a panel still covers the pixel.
  const QPointF from = QPointF(g.topLeft()) + QPointF(free.topLeft() - g.topLeft()) / f;
  const QPointF to = from + QPointF(free.width(), free.height()) / f;
  const QRect logical(QPoint(qCeil(from.x()), qCeil(from.y())), QPoint(qFloor(to.x()) - 1, qFloor(to.y()) - 1));
  return qt.intersected(logical);
}

Screen fromQScreen(const QScreen* s) {
  return {toBottomLeft(QRectF(s->geometry())), toBottomLeft(QRectF(available(s)))};
}
}  // namespace

QPointF toBottomLeft(const QPointF& q) { return {q.x(), flipLine() - q.y()}; }
QPointF toQt(const QPointF& b) { return {b.x(), flipLine() - b.y()}; }
QRectF toBottomLeft(const QRectF& q) { return {q.x(), flipLine() - (q.y() + q.height()), q.width(), q.height()}; }
QRectF toQt(const QRectF& b) { return {b.x(), flipLine() - (b.y() + b.height()), b.width(), b.height()}; }

std::vector<Screen> all() {
  std::vector<Screen> out;
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return out;
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) out.push_back(fromQScreen(primary));
  for (const QScreen* s : QGuiApplication::screens())
    if (s != primary) out.push_back(fromQScreen(s));
  return out;
}

std::optional<Screen> main() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return std::nullopt;
  return fromQScreen(primary);
}

QPointF mouseLocation() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
  return toBottomLeft(QPointF(QCursor::pos()));
}

bool mouseInRect(const QPointF& p, const QRectF& r) {
  return p.x() >= r.x() && p.x() < r.x() + r.width() && p.y() > r.y() && p.y() <= r.y() + r.height();
}

std::optional<Screen> containing(const QPointF& p) {
  for (const Screen& s : all())
    if (mouseInRect(p, s.frame)) return s;
  return std::nullopt;
}

std::optional<Screen> holding(const QRectF& r) {
  std::optional<Screen> best;
  double bestArea = 0;
  for (const Screen& s : all()) {
    const QRectF i = s.frame.intersected(r);
    const double area = i.width() * i.height();
    if (area > bestArea) {
      bestArea = area;
      best = s;
    }
  }
  if (best) return best;
  return containing(r.center());
}

bool placesWindows() {
  if (placesWindowsHook()) return *placesWindowsHook();
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return true;
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

bool compositing() {
  xcb_connection_t* c = xcb::toolkitConnection();
  if (!c) return true;
  // Asked each time: a compositor may start or stop while the application runs. An atom nobody
  // ever interned cannot name a selection anybody owns.
  const xcb_atom_t a = xcb::internAtom(c, "_NET_WM_CM_S" + QByteArray::number(xcb::screenNumber()), true);
  if (a == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a), nullptr);
  if (!owner) return true;
  const bool owned = owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return owned;
}

namespace {
void skipTaskbars(QWindow* w) {
  xcb_connection_t* c = xcb::toolkitConnection();
  if (!c || !w->handle()) return;
  const xcb_window_t id = xcb_window_t(w->winId());
  const xcb_atom_t state = xcb::internAtom(c, "_NET_WM_STATE", true);
  const xcb_atom_t skip[] = {xcb::internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR", true),
                             xcb::internAtom(c, "_NET_WM_STATE_SKIP_PAGER", true)};
  if (state == XCB_ATOM_NONE || skip[0] == XCB_ATOM_NONE || skip[1] == XCB_ATOM_NONE) return;
  // Before it is mapped, the window's own property; Qt adds its states to what it finds there.
  std::vector<uint32_t> states = xcb::property32(c, id, state, XCB_ATOM_ATOM);
  for (xcb_atom_t a : skip)
    if (std::find(states.begin(), states.end(), a) == states.end()) states.push_back(a);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, uint32_t(states.size()), states.data());
  xcb_flush(c);
}

// The same states asked of the manager for a mapped window. A window shown again soon after it
// was hidden is mapped before the manager has dealt with the hiding; when it does, it clears the
// states the window had set for itself, takes the window in without them, and the card shows in
// the taskbar, under other windows. The request reaches the manager after the map, so it holds.
void askManagerToKeepStates(QWindow* w) {
  xcb_connection_t* c = xcb::toolkitConnection();
  if (!c || !w->handle() || !w->isVisible()) return;
  const xcb_atom_t state = xcb::internAtom(c, "_NET_WM_STATE", true);
  if (state == XCB_ATOM_NONE) return;
  std::vector<xcb_atom_t> wanted = {xcb::internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR", true),
                                    xcb::internAtom(c, "_NET_WM_STATE_SKIP_PAGER", true)};
  if (w->flags() & Qt::WindowStaysOnTopHint) wanted.push_back(xcb::internAtom(c, "_NET_WM_STATE_ABOVE", true));
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < xcb::screenNumber() && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return;
  for (xcb_atom_t a : wanted) {
    if (a == XCB_ATOM_NONE) continue;
    xcb_client_message_event_t m = {};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = xcb_window_t(w->winId());
    m.type = state;
    m.data.data32[0] = 1;  // add
    m.data.data32[1] = a;
    m.data.data32[3] = 1;  // from an application
    xcb_send_event(c, 0, it.data->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
  }
  xcb_flush(c);
}

// Whether the manager's record of a shown window lacks one of the states it was asked for.
bool statesLost(QWindow* w) {
  xcb_connection_t* c = xcb::toolkitConnection();
  if (!c || !w->handle() || !w->isVisible()) return false;
  const std::vector<uint32_t> states =
      xcb::property32(c, xcb_window_t(w->winId()), xcb::internAtom(c, "_NET_WM_STATE", true), XCB_ATOM_ATOM);
  for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
    if (std::find(states.begin(), states.end(), xcb::internAtom(c, name, true)) == states.end()) return true;
  return false;
}

class TaskbarSkipper : public QObject, public QAbstractNativeEventFilter {
 public:
  explicit TaskbarSkipper(QWindow* w) : QObject(w), window_(w) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~TaskbarSkipper() override {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Show) {
      // Sent before the window is mapped, while its state is still the window's own to set.
      auto* w = static_cast<QWindow*>(watched);
      skipTaskbars(w);
      // Once the toolkit has mapped it: the event comes back after the map request.
      QTimer::singleShot(0, w, [w] { askManagerToKeepStates(w); });
    }
    return false;
  }
  // A manager that lags behind a hiding and showing may clear the states after the request
  // came: each time it rewrites the window's states without them, they are asked for again.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || !window_->handle()) return false;
    const auto* e = static_cast<const xcb_generic_event_t*>(message);
    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    const auto* p = static_cast<const xcb_property_notify_event_t*>(message);
    xcb_connection_t* c = xcb::toolkitConnection();
    if (!c || p->window != xcb_window_t(window_->winId()) || p->atom != xcb::internAtom(c, "_NET_WM_STATE", true))
      return false;
    // Read once the event is handled, not inside the toolkit's dispatch of it.
    QTimer::singleShot(0, window_, [w = window_] {
      if (statesLost(w)) askManagerToKeepStates(w);
    });
    return false;
  }

 private:
  QWindow* window_;
};
}  // namespace

QMargins frameMargins(const QWindow* window) {
  if (!window) return {};
  xcb_connection_t* c = window->handle() ? xcb::toolkitConnection() : nullptr;
  if (!c) return window->frameMargins();
  const std::vector<uint32_t> e = xcb::property32(c, xcb_window_t(window->winId()),
                                                  xcb::internAtom(c, "_NET_FRAME_EXTENTS", true), XCB_ATOM_CARDINAL);
  if (e.size() < 4) return window->frameMargins();
  // Left, right, top, bottom in device pixels; a part of a point still takes the point.
  const double f = window->devicePixelRatio();
  auto points = [f](uint32_t px) { return qCeil(px / f); };
  return QMargins(points(e[0]), points(e[2]), points(e[1]), points(e[3]));
}

void keepOffTaskbars(QWindow* window) {
  if (!window || window->findChild<TaskbarSkipper*>(QString(), Qt::FindDirectChildrenOnly)) return;
  window->installEventFilter(new TaskbarSkipper(window));
  if (!window->isVisible()) skipTaskbars(window);
}

}  // namespace platform::Screens
