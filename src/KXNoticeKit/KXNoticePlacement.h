#pragma once
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariant>
#include <array>
#include <optional>

// Where a card goes and where it comes to rest after a drag: pure geometry in the bottom-left
// screen frame (points, y up), so it runs against made-up screens. Rectangles are (x, y, w, h)
// with (x, y) the bottom-left corner.
namespace KXNoticePlacement {

enum class Spot { topLeft, topCenter, topRight, midLeft, midRight, bottomLeft, bottomCenter, bottomRight };
const std::array<Spot, 8>& allSpots();
QString rawValue(Spot s);
std::optional<Spot> spotFromRaw(const QString& raw);

constexpr double inset = 8;

struct Saved {
  std::optional<Spot> spot;
  QPointF unit;  // the card's centre as a fraction of the visible area
  bool operator==(const Saved& o) const { return spot == o.spot && unit.x() == o.unit.x() && unit.y() == o.unit.y(); }
};

struct Settled {
  QRectF frame;
  Saved saved;
};

QPointF origin(const QSizeF& size, const QRectF& visible, const QPointF& unit);
std::optional<QPointF> unitPoint(const QRectF& card, const QRectF& visible);
QPointF origin(const QSizeF& size, const QRectF& visible, Spot spot);
QPointF origin(const QSizeF& size, const QRectF& visible, const Saved& saved);
Spot nearestSpot(const QRectF& card, const QRectF& visible);
Settled settle(const QRectF& card, const QRectF& visible);
QVariantMap encode(const Saved& saved);
std::optional<Saved> decode(const QVariant& record);

}  // namespace KXNoticePlacement

namespace KXNoticePlacement {
// Where a card goes with nothing remembered: 14 points from the right edge and 10 below the
// top of the visible area, or centred under the host's menu-bar item when that item lies on
// this screen (grown by 1 point sideways and 40 up and down).
QPointF defaultOrigin(const QSizeF& size, const QRectF& visible, const std::optional<QRectF>& anchor);
}  // namespace KXNoticePlacement
