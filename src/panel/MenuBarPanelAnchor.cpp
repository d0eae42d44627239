#include "panel/MenuBarPanelAnchor.h"

#include <algorithm>
#include <cmath>

namespace MenuBarPanelAnchor {
namespace {
constexpr double kMinWidth = 20;
constexpr double kMinHeight = 24;
constexpr double kBarLow = 20, kBarHigh = 60;
constexpr double kBarSlack = 24;  // a bar is at least this tall below the display's top
constexpr double kPointerSlack = 4;

const Display* firstContaining(const std::vector<Display>& screens, const QPointF& p) {
  for (const Display& d : screens)
    if (contains(d.frame, p)) return &d;
  return nullptr;
}

// The display a point belongs to, or the one nearest to it when it lies on none.
const Display* nearest(const std::vector<Display>& screens, const QPointF& p) {
  if (const Display* d = firstContaining(screens, p)) return d;
  const Display* best = nullptr;
  double bestDistance = 0;
  for (const Display& d : screens) {
    const double dx = std::max({d.frame.left() - p.x(), 0.0, p.x() - d.frame.right()});
    const double dy = std::max({d.frame.top() - p.y(), 0.0, p.y() - d.frame.bottom()});
    const double distance = std::hypot(dx, dy);
    if (!best || distance < bestDistance) {
      best = &d;
      bestDistance = distance;
    }
  }
  return best;
}

// Moves the frame inside the area; where it cannot fit, the anchored edge stays inside (the
// top and left edges for panels pinned by neither of the others).
QRectF inside(QRectF f, const QRectF& area, Edge anchored) {
  // QRectF's top() is the smaller y: in this frame that is the bottom edge.
  const double minX = area.left(), maxX = area.right(), minY = area.top(), maxY = area.bottom();
  if (anchored == Edge::right) f.moveLeft(std::min(std::max(f.left(), minX), maxX - f.width()));
  else f.moveLeft(std::max(std::min(f.left(), maxX - f.width()), minX));
  if (anchored == Edge::bottom) f.moveTop(std::max(std::min(f.top(), maxY - f.height()), minY));
  else f.moveTop(std::min(std::max(f.top(), minY), maxY - f.height()));
  return f;
}

// How far the icon lies from an edge of the display's frame.
double gap(const QRectF& icon, const QRectF& frame, Edge edge) {
  switch (edge) {
    case Edge::top: return frame.top() + frame.height() - (icon.top() + icon.height());
    case Edge::bottom: return icon.top() - frame.top();
    case Edge::left: return icon.left() - frame.left();
    case Edge::right: return frame.left() + frame.width() - (icon.left() + icon.width());
  }
  return 0;
}

// The edge of the display that the bar holding the icon runs along. A horizontal tray lies along
// the top or the bottom, a vertical one along a side; one that does not tell may lie along any.
// Of those edges: the one whose band, kept out of the work area by the bar, holds the icon's
// centre; else the one nearest to the icon. Where two tie, a bar along the top or the bottom
// is the likelier.
Edge barEdge(const QRectF& icon, const Display& d, std::optional<Qt::Orientation> tray) {
  std::vector<Edge> edges;
  if (tray != Qt::Vertical) edges.insert(edges.end(), {Edge::top, Edge::bottom});
  if (tray != Qt::Horizontal) edges.insert(edges.end(), {Edge::left, Edge::right});
  const QPointF c = icon.center();
  const QRectF& v = d.visibleFrame;
  for (Edge e : edges) {
    const bool inBand = (e == Edge::top && c.y() > v.top() + v.height()) || (e == Edge::bottom && c.y() < v.top()) ||
                        (e == Edge::left && c.x() < v.left()) || (e == Edge::right && c.x() > v.left() + v.width());
    if (inBand) return e;
  }
  Edge best = edges.front();
  for (Edge e : edges)
    if (gap(icon, d.frame, e) < gap(icon, d.frame, best)) best = e;
  return best;
}

std::optional<Anchor>& stored() {
  static std::optional<Anchor> a;
  return a;
}
}  // namespace

bool contains(const QRectF& frame, const QPointF& p) {
  const double minX = frame.left(), maxX = frame.left() + frame.width();
  const double minY = frame.top(), maxY = frame.top() + frame.height();
  return minX <= p.x() && p.x() < maxX && minY <= p.y() && p.y() <= maxY;
}

std::optional<QRectF> rect(const QRectF& button, const QPointF& click, const std::vector<Display>& screens) {
  const Display* clicked = firstContaining(screens, click);
  if (!clicked) return std::nullopt;
  const QRectF frame = clicked->frame;
  const double frameMaxY = frame.top() + frame.height();
  const double visibleMaxY = clicked->visibleFrame.top() + clicked->visibleFrame.height();
  // Not on this display's bar (opened from the keyboard, the pointer resting elsewhere).
  const double limit = std::min(frameMaxY - kBarSlack, visibleMaxY) - 2;
  if (click.y() < limit) return std::nullopt;

  const Display* buttonDisplay = firstContaining(screens, button.center());
  if (buttonDisplay && buttonDisplay->frame == frame && frame == screens.front().frame) return std::nullopt;

  const double width = std::max(button.width(), kMinWidth);
  const double bar = frameMaxY - visibleMaxY;
  const double height = (bar >= kBarLow && bar <= kBarHigh) ? bar : std::max(button.height(), kMinHeight);
  const double buttonMaxX = button.left() + button.width();
  double x;
  if (!buttonDisplay) {
    x = click.x() - width / 2;
  } else if (buttonDisplay->frame == frame) {
    x = buttonMaxX - width;
  } else {
    // Keep the button's distance from its own display's right edge on the clicked display.
    const double fromRight = buttonDisplay->frame.left() + buttonDisplay->frame.width() - buttonMaxX;
    x = frame.left() + frame.width() - fromRight - width;
  }
  if (click.x() < x - kPointerSlack || click.x() > x + width + kPointerSlack) x = click.x() - width / 2;
  x = std::min(std::max(x, frame.left()), frame.left() + frame.width() - width);
  return QRectF(x, frameMaxY - height, width, height);
}

Anchor anchor(const QRectF& icon, const QPointF& pointer, const std::vector<Display>& screens,
              std::optional<Qt::Orientation> tray) {
  return {rect(icon, pointer, screens), icon, pointer, screens, tray};
}

Placement place(const QSizeF& size, const Anchor& a) {
  const double w = size.width(), h = size.height();
  Placement out;
  const Display* display = nullptr;
  if (a.rule) {
    // Hangs from the bar, centred under the clicked spot.
    out.frame = QRectF(a.rule->center().x() - w / 2, a.rule->top() - h, w, h);
    out.anchored = Edge::top;
    display = nearest(a.screens, a.rule->center());
  } else if (const Display* d = a.icon.isEmpty() ? nullptr : firstContaining(a.screens, a.icon.center())) {
    display = d;
    const Edge edge = barEdge(a.icon, *d, a.tray);
    // The icons of a tray sit in the middle of its bar: the bar reaches as far past the icon as
    // the icon lies from the display's edge. An icon far from the edge (a tray window in no
    // bar) is taken for no more than its own size from the bar's far side.
    const QPointF c = a.icon.center();
    const bool along = edge == Edge::top || edge == Edge::bottom;
    const double reach = std::max(0.0, std::min(gap(a.icon, d->frame, edge), along ? a.icon.height() : a.icon.width()));
    const double iconMaxX = a.icon.left() + a.icon.width(), iconMaxY = a.icon.top() + a.icon.height();
    out.anchored = edge;
    if (along) {
      // Below or above the icon, centred on it.
      const double y = edge == Edge::top ? a.icon.top() - reach - h : iconMaxY + reach;
      out.frame = QRectF(c.x() - w / 2, y, w, h);
    } else {
      // Beside the icon, its top level with the icon's top.
      const double x = edge == Edge::left ? iconMaxX + reach : a.icon.left() - reach - w;
      out.frame = QRectF(x, iconMaxY - h, w, h);
    }
  } else {
    display = nearest(a.screens, a.pointer);
    const bool upper = !display || a.pointer.y() >= display->frame.center().y();
    out.anchored = upper ? Edge::top : Edge::bottom;
    out.frame = QRectF(a.pointer.x() - w / 2, upper ? a.pointer.y() - h : a.pointer.y(), w, h);
  }
  // Kept on the display it belongs to, within its work area.
  if (display) out.frame = inside(out.frame, display->visibleFrame, out.anchored);
  return out;
}

void remember(const Anchor& a) { stored() = a; }
std::optional<Anchor> current() { return stored(); }
void dismissAnchor() { stored().reset(); }

}  // namespace MenuBarPanelAnchor
