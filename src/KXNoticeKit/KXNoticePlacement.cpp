/*
 * Computes a card's origin from a named spot or from a unit point, and turns a dropped card into a
 * record that can be stored. settle() takes the nearest spot, builds the frame there and derives
 * the unit point from that frame; encode() and decode() carry the record to and from a variant
 * map. When it is used again, a spot wins over the unit point. With y up, minY is the bottom edge
 * and maxY the top.
 */
#include "KXNoticeKit/KXNoticePlacement.h"

#include <cmath>

namespace KXNoticePlacement {
namespace {
double minX(const QRectF& r) { return r.x(); }
double maxX(const QRectF& r) { return r.x() + r.width(); }
double minY(const QRectF& r) { return r.y(); }
double maxY(const QRectF& r) { return r.y() + r.height(); }
double midX(const QRectF& r) { return r.x() + r.width() / 2; }
double midY(const QRectF& r) { return r.y() + r.height() / 2; }

// Clamps to lo..hi. A card too big for the area makes hi less than lo; lo then wins, so the left
// or bottom margin is kept and the excess runs off the other side.
double axis(double lo, double hi, double wanted) {
  if (hi < lo) return lo;
  if (wanted < lo) wanted = lo;
  if (wanted > hi) wanted = hi;
  return wanted;
}

bool isNumber(const QVariant& v) {
  switch (v.metaType().id()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort: return true;
    default: return false;
  }
}
}  // namespace

const std::array<Spot, 8>& allSpots() {
  static const std::array<Spot, 8> spots{Spot::topLeft,  Spot::topCenter,  Spot::topRight,     Spot::midLeft,
                                         Spot::midRight, Spot::bottomLeft, Spot::bottomCenter, Spot::bottomRight};
  return spots;
}

QString rawValue(Spot s) {
  switch (s) {
    case Spot::topLeft: return QStringLiteral("topLeft");
    case Spot::topCenter: return QStringLiteral("topCenter");
    case Spot::topRight: return QStringLiteral("topRight");
    case Spot::midLeft: return QStringLiteral("midLeft");
    case Spot::midRight: return QStringLiteral("midRight");
    case Spot::bottomLeft: return QStringLiteral("bottomLeft");
    case Spot::bottomCenter: return QStringLiteral("bottomCenter");
    case Spot::bottomRight: return QStringLiteral("bottomRight");
  }
  return {};
}

std::optional<Spot> spotFromRaw(const QString& raw) {
  for (Spot s : allSpots())
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

// A 344 x 86 card at unit (0.9, 0.95) on a 1470 x 919 area wants (1151, 830.05) and is clamped to
// (1118, 825).
QPointF origin(const QSizeF& size, const QRectF& v, const QPointF& unit) {
  const double w = size.width(), h = size.height();
  const double x = axis(minX(v) + inset, maxX(v) - w - inset, minX(v) + unit.x() * v.width() - w / 2);
  const double y = axis(minY(v) + inset, maxY(v) - h - inset, minY(v) + unit.y() * v.height() - h / 2);
  return {x, y};
}

std::optional<QPointF> unitPoint(const QRectF& card, const QRectF& v) {
  // Written as a negated test so that a NaN size is refused along with zero and negative ones.
  if (!(v.width() > 0) || !(v.height() > 0)) return std::nullopt;
  return QPointF((midX(card) - minX(v)) / v.width(), (midY(card) - minY(v)) / v.height());
}

// Nothing is clamped here, so the result lies within the margins only when the card fits between
// them.
QPointF origin(const QSizeF& size, const QRectF& v, Spot spot) {
  const double w = size.width(), h = size.height();
  const double left = minX(v) + inset, centre = midX(v) - w / 2, right = maxX(v) - inset - w;
  const double top = maxY(v) - inset - h, middle = midY(v) - h / 2, bottom = minY(v) + inset;
  switch (spot) {
    case Spot::topLeft: return {left, top};
    case Spot::topCenter: return {centre, top};
    case Spot::topRight: return {right, top};
    case Spot::midLeft: return {left, middle};
    case Spot::midRight: return {right, middle};
    case Spot::bottomLeft: return {left, bottom};
    case Spot::bottomCenter: return {centre, bottom};
    case Spot::bottomRight: return {right, bottom};
  }
  return {left, top};
}

QPointF origin(const QSizeF& size, const QRectF& v, const Saved& saved) {
  if (saved.spot) return origin(size, v, *saved.spot);
  return origin(size, v, saved.unit);
}

Spot nearestSpot(const QRectF& card, const QRectF& v) {
  const QPointF c(midX(card), midY(card));
  Spot best = Spot::topLeft;
  double bestD = -1;
  for (Spot s : allSpots()) {
    const QPointF o = origin(card.size(), v, s);
    const double dx = o.x() + card.width() / 2 - c.x();
    const double dy = o.y() + card.height() / 2 - c.y();
    const double d = dx * dx + dy * dy;
    // The strict comparison gives a tie to the spot listed first in allSpots(). Squared distances
    // are enough to rank them, and -1 marks that none has been measured yet.
    if (bestD < 0 || d < bestD) {
      best = s;
      bestD = d;
    }
  }
  return best;
}

Settled settle(const QRectF& card, const QRectF& v) {
  const Spot spot = nearestSpot(card, v);
  const QRectF frame(origin(card.size(), v, spot), card.size());
  // Taken from the settled frame, not from the drop, so spot and unit point describe the same
  // place. The fallback serves only an area without width or height.
  const QPointF unit = unitPoint(frame, v).value_or(QPointF(0.9, 0.95));
  return {frame, Saved{spot, unit}};
}

QVariantMap encode(const Saved& saved) {
  QVariantMap m;
  m.insert("x", double(saved.unit.x()));
  m.insert("y", double(saved.unit.y()));
  if (saved.spot) m.insert("spot", rawValue(*saved.spot));
  return m;
}

std::optional<Saved> decode(const QVariant& record) {
  if (!record.isValid() || record.metaType().id() != QMetaType::QVariantMap) return std::nullopt;
  const QVariantMap m = record.toMap();
  const QVariant x = m.value("x"), y = m.value("y");
  if (!isNumber(x) || !isNumber(y)) return std::nullopt;
  const double ux = x.toDouble(), uy = y.toDouble();
  // NaN and infinity have a numeric type and pass the test above.
  if (!std::isfinite(ux) || !std::isfinite(uy)) return std::nullopt;
  Saved s;
  s.unit = QPointF(ux, uy);
  const QVariant spot = m.value("spot");
  // An unknown name leaves the spot empty, and the unit point then decides.
  if (spot.metaType().id() == QMetaType::QString) s.spot = spotFromRaw(spot.toString());
  return s;
}

}  // namespace KXNoticePlacement

namespace KXNoticePlacement {
QPointF defaultOrigin(const QSizeF& size, const QRectF& v, const std::optional<QRectF>& anchor) {
  const double w = size.width(), h = size.height();
  double x = v.x() + v.width() - w - 14;
  if (anchor && anchor->width() > 0) {
    // The growth lets an item just above the visible area, as in a menu bar, count as on this
    // screen.
    const QRectF grown = v.adjusted(-1, -40, 1, 40);
    if (anchor->intersects(grown)) x = anchor->x() + anchor->width() / 2 - w / 2;
  }
  // An item centred at 1440 on a 1470-wide area asks for 1268 and gets 1118. The left limit is
  // applied last, so it wins when the card is too wide.
  x = std::min(x, v.x() + v.width() - w - 8);
  x = std::max(x, v.x() + 8);
  return {x, v.y() + v.height() - h - 10};
}
}  // namespace KXNoticePlacement
