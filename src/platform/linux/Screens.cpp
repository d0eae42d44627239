#include "platform/Screens.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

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

Screen fromQScreen(const QScreen* s) {
  return {toBottomLeft(QRectF(s->geometry())), toBottomLeft(QRectF(s->availableGeometry()))};
}
}  // namespace

QPointF toBottomLeft(const QPointF& q) { return {q.x(), flipLine() - q.y()}; }
QPointF toQt(const QPointF& b) { return {b.x(), flipLine() - b.y()}; }
QRectF toBottomLeft(const QRectF& q) {
  return {q.x(), flipLine() - (q.y() + q.height()), q.width(), q.height()};
}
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
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return true;
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return true;
  // Asked each time: a compositor may start or stop while the application runs.
  int screen = 0;
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(nullptr, &host, &display, &screen)) std::free(host);
  const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.constData()), nullptr);
  if (!atom) return true;
  const xcb_atom_t a = atom->atom;
  std::free(atom);
  // An atom nobody ever interned cannot name a selection anybody owns.
  if (a == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a), nullptr);
  if (!owner) return true;
  const bool owned = owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return owned;
}

}  // namespace platform::Screens
