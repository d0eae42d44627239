/*
 * Supplies the look of the feedback interface: fonts, a light and a dark colour set, a smoothed
 * rounded rectangle and symbols drawn by name. A symbol goes through paint(), which checks the
 * name, prepares a transparent layer on which 24 units span the rect, lets one small function draw
 * there and copies the result to the caller's painter. The drawing functions depend on that layer,
 * since several of them cut holes that have to end up transparent.
 */
#include "feedback/FeedbackStyle.h"

#include <QFontDatabase>
#include <QPainter>
#include <QStringList>
#include <cmath>

#include "platform/Appearance.h"
#include "platform/Fonts.h"

namespace FeedbackStyle {

QFont font(double points, QFont::Weight weight, bool mono) {
  return mono ? platform::Fonts::mono(points, weight) : platform::Fonts::system(points, weight);
}

// The braces fill Colors by position, so both sets must keep the order of its fields. The
// appearance is read at each call, so a set that a caller keeps does not follow a later switch.
Colors colors() {
  if (platform::Appearance::shared().dark())
    return {QColor(255, 255, 255, 217), QColor(235, 235, 245, 153), QColor(44, 44, 46), QColor(30, 30, 32),
            QColor(255, 159, 10)};
  return {QColor(0, 0, 0, 217), QColor(60, 60, 67, 153), QColor(255, 255, 255), QColor(242, 242, 247),
          QColor(255, 149, 0)};
}

// k is the distance from the corner at which the curve starts. It is capped at half the shorter
// side so that neighbouring corners cannot overlap: on a 100 by 40 rect, radius 10 gives 12.8,
// while radius 20 gives 20 instead of 25.6.
QPainterPath continuous(const QRectF& r, double radius) {
  // A superellipse-like corner: the curve starts further out than a circular arc would.
  const double k = std::min(radius * 1.28, std::min(r.width(), r.height()) / 2);
  QPainterPath p;
  p.moveTo(r.left() + k, r.top());
  p.lineTo(r.right() - k, r.top());
  // Both control points lie on the edges, a quarter of k from the corner, so the curve leaves and
  // meets the straight lines in their own direction and shows no kink. With k = 12.8 they sit 3.2
  // from the corner. The other three corners mirror this one, clockwise.
  p.cubicTo(r.right() - k * 0.25, r.top(), r.right(), r.top() + k * 0.25, r.right(), r.top() + k);
  p.lineTo(r.right(), r.bottom() - k);
  p.cubicTo(r.right(), r.bottom() - k * 0.25, r.right() - k * 0.25, r.bottom(), r.right() - k, r.bottom());
  p.lineTo(r.left() + k, r.bottom());
  p.cubicTo(r.left() + k * 0.25, r.bottom(), r.left(), r.bottom() - k * 0.25, r.left(), r.bottom() - k);
  p.lineTo(r.left(), r.top() + k);
  p.cubicTo(r.left(), r.top() + k * 0.25, r.left() + k * 0.25, r.top(), r.left() + k, r.top());
  p.closeSubpath();
  return p;
}
}  // namespace FeedbackStyle

namespace FeedbackSymbols {
namespace {
// Every symbol is drawn on a 24-unit grid, then scaled into the rect.
void lightbulb(QPainter& p, const QColor& c) {
  QPainterPath bulb;
  bulb.addEllipse(QPointF(12, 9.5), 6.5, 6.5);
  QPainterPath neck;
  neck.addRoundedRect(QRectF(8.5, 13, 7, 5), 1.5, 1.5);
  // united() makes one outline of the two shapes. Put into one path as they are, their overlap
  // would stay empty under the default odd-even fill.
  p.fillPath(bulb.united(neck), c);
  // The neck ends at y = 18 and the bars span 19 to 20.6 and 21.2 to 22.6, which leaves gaps of 1
  // and 0.6 units.
  p.fillRect(QRectF(9, 19, 6, 1.6), c);
  p.fillRect(QRectF(10, 21.2, 4, 1.4), c);
}
void ladybug(QPainter& p, const QColor& c) {
  QPainterPath body;
  body.addEllipse(QPointF(12, 14), 7, 7.5);
  QPainterPath head;
  head.addEllipse(QPointF(12, 5.5), 3.5, 3);
  p.fillPath(body.united(head), c);
  QPen pen(c, 1.6, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.drawLine(QPointF(4, 10), QPointF(1.5, 8));
  p.drawLine(QPointF(20, 10), QPointF(22.5, 8));
  p.drawLine(QPointF(4.5, 16), QPointF(1.5, 17));
  p.drawLine(QPointF(19.5, 16), QPointF(22.5, 17));
  // Clear removes what the stroke covers whatever its colour, so the line down the middle becomes
  // a slit through the body.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setPen(QPen(Qt::transparent, 1.2));
  p.drawLine(QPointF(12, 8), QPointF(12, 21));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}
void bubble(QPainter& p, const QColor& c) {
  QPainterPath b;
  b.addRoundedRect(QRectF(2, 3, 20, 14), 4, 4);
  QPainterPath tail;
  // The tail starts at y = 16 and ends at 16.5, above the bubble's lower edge at 17, so the union
  // has no seam.
  tail.moveTo(6, 16);
  tail.lineTo(5, 22);
  tail.lineTo(12, 16.5);
  tail.closeSubpath();
  p.fillPath(b.united(tail), c);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // Cuts two lines of text, each 1.6 high and centred on its y: 12 units wide at 7.5 and 8 wide at
  // 12.
  for (double y : {7.5, 12.0}) p.fillRect(QRectF(6, y - 0.8, y < 10 ? 12 : 8, 1.6), Qt::transparent);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}
// Serves two symbols: inset 5 runs the strokes from 5 to 19 for the plain cross, inset 8 from 8 to
// 16 within the disc of xmarkCircle(). The composition mode is left as the caller set it.
void xmark(QPainter& p, const QColor& c, double inset, double width) {
  p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(inset, inset), QPointF(24 - inset, 24 - inset));
  p.drawLine(QPointF(24 - inset, inset), QPointF(inset, 24 - inset));
}
void xmarkCircle(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(1, 1, 22, 22));
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // xmark() changes the pen but not the mode, so the cross comes out as a hole in the disc.
  xmark(p, Qt::transparent, 8, 2.2);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}
void envelope(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(2.5, 5.5, 19, 13), 2, 2);
  p.drawPolyline(QPolygonF{QPointF(3.5, 7), QPointF(12, 13.5), QPointF(20.5, 7)});
}
void dollarCircle(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(1, 1, 22, 22));
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  QFont f;
  // A pixel size counts in grid units here and scales with the painter, so the sign keeps its
  // share of the disc at different rect sizes.
  f.setPixelSize(15);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::transparent);
  p.drawText(QRectF(1, 1, 22, 22), Qt::AlignCenter, QStringLiteral("$"));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}
void wifiExclamation(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock, so this runs
  // from 45 to 135 degrees, the top quarter. Both arcs centre on (12, 16), with radii 11 and 7.
  p.drawArc(QRectF(1, 5, 22, 22), 45 * 16, 90 * 16);
  p.drawArc(QRectF(5, 9, 14, 14), 45 * 16, 90 * 16);
  p.drawLine(QPointF(12, 14), QPointF(12, 18.5));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  // The stroke above ends at 19.5 with its round cap and the dot begins at 20.2, so the two stay
  // apart.
  p.drawEllipse(QPointF(12, 21.5), 1.3, 1.3);
}
void seal(QPainter& p, const QColor& c) {
  QPainterPath star;
  const int points = 12;
  // Walks 24 corners 15 degrees apart, with the radius switching between 11 and 9.3: i = 0 lies at
  // (23, 12), i = 1 at about (20.98, 14.41).
  for (int i = 0; i < points * 2; ++i) {
    const double a = M_PI * i / points;
    const double r = i % 2 ? 9.3 : 11;
    const QPointF pt(12 + r * std::cos(a), 12 + r * std::sin(a));
    if (i == 0) star.moveTo(pt);
    else star.lineTo(pt);
  }
  star.closeSubpath();
  p.fillPath(star, c);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setPen(QPen(Qt::transparent, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF{QPointF(7.5, 12.5), QPointF(10.5, 15.5), QPointF(16.5, 9)});
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}
void docs(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(8, 7, 12, 15), 2, 2);
  // The sheet behind is an open line that stops short of the front sheet, so no overlap has to be
  // cleared.
  p.drawPolyline(QPolygonF{QPointF(5, 17), QPointF(4, 17), QPointF(4, 3), QPointF(15, 3), QPointF(15, 4.5)});
}
void check(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF{QPointF(4, 12.5), QPointF(9.5, 18), QPointF(20, 6)});
}
void photoBadge(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(1.5, 4, 16, 13), 2, 2);
  p.drawPolyline(QPolygonF{QPointF(2.5, 15), QPointF(7, 10), QPointF(10, 13), QPointF(12.5, 11), QPointF(16.5, 15)});
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  // Drawn after the frame so that it covers the lower right corner. The mark is then cut around x
  // = 18.5: a bar from 14.5 to 18.3 and a dot from 19.3 to 20.7.
  p.drawEllipse(QPointF(18.5, 17.5), 5, 5);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.fillRect(QRectF(17.8, 14.5, 1.4, 3.8), Qt::transparent);
  p.fillRect(QRectF(17.8, 19.3, 1.4, 1.4), Qt::transparent);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}
void viewfinder(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // Each bracket has its corner as the middle point, with two arms of 6 units.
  for (const auto& corner : {QPolygonF{QPointF(2, 8), QPointF(2, 2), QPointF(8, 2)},
                             QPolygonF{QPointF(16, 2), QPointF(22, 2), QPointF(22, 8)},
                             QPolygonF{QPointF(22, 16), QPointF(22, 22), QPointF(16, 22)},
                             QPolygonF{QPointF(8, 22), QPointF(2, 22), QPointF(2, 16)}})
    p.drawPolyline(corner);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(6, 8.5, 12, 8.5), 1.5, 1.5);
  p.drawRect(QRectF(9.5, 7, 5, 2));
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // The pen is off and the brush still set, so the whole lens is cleared and not just its rim.
  p.drawEllipse(QPointF(12, 12.8), 2.4, 2.4);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}
void phoneWaves(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(8, 3, 8, 18), 2, 2);
  // This arc spans 120 to 240 degrees and the next one -60 to 60, so they bulge away from the
  // phone on both sides.
  p.drawArc(QRectF(2, 6, 8, 12), 120 * 16, 120 * 16);
  p.drawArc(QRectF(14, 6, 8, 12), -60 * 16, 120 * 16);
}

// Decides what known() accepts. A name added here without a branch of its own in paint() would
// fall to the last else and be drawn by phoneWaves().
const QStringList& names() {
  static const QStringList n = {"lightbulb.fill",
                                "ladybug.fill",
                                "text.bubble.fill",
                                "xmark.circle.fill",
                                "xmark",
                                "envelope",
                                "dollarsign.circle.fill",
                                "wifi.exclamationmark",
                                "checkmark.seal.fill",
                                "doc.on.doc",
                                "checkmark",
                                "photo.badge.exclamationmark",
                                "camera.viewfinder",
                                "iphone.gen3.radiowaves.left.and.right"};
  return n;
}
}  // namespace

bool known(const QString& name) { return names().contains(name); }

void paint(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
  if (!known(name) || rect.isEmpty()) return;
  // Drawn on a layer of its own, so the cut-outs clear the symbol and never what lies beneath.
  const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // Rounded up so that the edge is not cut off: 13.5 units at a ratio of 1.5 need 20.25 pixels and
  // get 21.
  const QSize px(int(std::ceil(rect.width() * dpr)), int(std::ceil(rect.height() * dpr)));
  QImage layer(px, QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(dpr);
  layer.fill(Qt::transparent);
  {
    // The block ends this painter before the layer is drawn below, as an image should not be used
    // while a painter is still active on it.
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    // The layer's pixel ratio is applied by the painter itself, so just the logical size appears
    // here. Width and height scale separately: a rect that is not square stretches the symbol.
    p.scale(rect.width() / 24.0, rect.height() / 24.0);
    if (name == u"lightbulb.fill") lightbulb(p, color);
    else if (name == u"ladybug.fill") ladybug(p, color);
    else if (name == u"text.bubble.fill") bubble(p, color);
    else if (name == u"xmark.circle.fill") xmarkCircle(p, color);
    else if (name == u"xmark") xmark(p, color, 5, 2.6);
    else if (name == u"envelope") envelope(p, color);
    else if (name == u"dollarsign.circle.fill") dollarCircle(p, color);
    else if (name == u"wifi.exclamationmark") wifiExclamation(p, color);
    else if (name == u"checkmark.seal.fill") seal(p, color);
    else if (name == u"doc.on.doc") docs(p, color);
    else if (name == u"checkmark") check(p, color);
    else if (name == u"photo.badge.exclamationmark") photoBadge(p, color);
    else if (name == u"camera.viewfinder") viewfinder(p, color);
    else phoneWaves(p, color);
  }
  painter.drawImage(rect.topLeft(), layer);
}
}  // namespace FeedbackSymbols
