#pragma once
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "platform/Screens.h"

// Where the tray panel opens. Every display of a desktop may show a bar with the tray, but the
// icon lives on one of them; the rule below finds the spot of the bar that was clicked, so the
// panel drops on the display the user clicked. All geometry is in the bottom-left frame
// (points, y up) and pure, so it can be checked with made-up displays.
namespace MenuBarPanelAnchor {
using Display = platform::Screens::Screen;

// The rule's test: the left edge and both horizontal edges belong to a display, the right
// edge does not (a click on it belongs to the display to the right).
bool contains(const QRectF& frame, const QPointF& point);

// The rectangle of the bar under the click that the panel drops from, or nothing when the
// panel is placed from the icon or the pointer instead. `button` is the tray icon's frame
// (the zero rectangle when the desktop does not tell), `click` the pointer at activation.
std::optional<QRectF> rect(const QRectF& button, const QPointF& click, const std::vector<Display>& screens);

// Which edge of the panel is pinned to what it was placed against; it stays put when the
// panel grows.
enum class Edge { top, bottom, left, right };
struct Placement {
  QRectF frame;
  Edge anchored = Edge::top;
};

// What one opening of the panel is placed against.
struct Anchor {
  std::optional<QRectF> rule;  // rect() of the inputs below
  QRectF icon;
  QPointF pointer;
  std::vector<Display> screens;
  // The way the tray holding the icon runs, when it tells (an X11 tray does).
  std::optional<Qt::Orientation> tray;
};
Anchor anchor(const QRectF& icon, const QPointF& pointer, const std::vector<Display>& screens,
              std::optional<Qt::Orientation> tray = std::nullopt);

// The panel's frame for its size: centred under the rule's rectangle; else, for a non-empty icon
// that lies on a display, clear of the bar that holds the icon: below it for a bar along the
// display's top, above it for one along the bottom, beside it for one down a side. Which edge
// the bar runs along comes from the tray's orientation, the band the bar keeps out of the work
// area, and the edge nearest to the icon. Else at the pointer, centred on its x, below it in the
// upper half of its display and above it in the lower half. Then moved inside the visible frame
// of that display, the anchored edge kept on screen when the panel is larger than the display.
Placement place(const QSizeF& size, const Anchor& anchor);

// The anchor of the panel on screen, remembered for as long as it is open.
void remember(const Anchor& anchor);
std::optional<Anchor> current();
// Forgets it; called when the panel closes.
void dismissAnchor();
}  // namespace MenuBarPanelAnchor
