#pragma once
#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRectF>

class QPainter;

// The hub's type and colours. A point is one logical pixel, as everywhere in Tidewick; the
// named text styles keep the sizes the design was drawn with. Colours follow the appearance.
namespace FeedbackStyle {
constexpr double body = 13, title2 = 17, title3 = 15, subheadline = 11, callout = 12, footnote = 10, caption = 10;

QFont font(double points, QFont::Weight weight = QFont::Normal, bool mono = false);

struct Colors {
  QColor primary, secondary, controlBackground, windowBackground, orange;
};
Colors colors();

// A rounded rectangle with smooth (continuous) corners.
QPainterPath continuous(const QRectF& r, double radius);
}  // namespace FeedbackStyle

// The few symbols the hub draws, by their design names ("lightbulb.fill", "xmark", ...), in a
// square rect and one colour. An unknown name draws nothing.
namespace FeedbackSymbols {
void paint(QPainter& p, const QString& name, const QRectF& rect, const QColor& color);
bool known(const QString& name);
}  // namespace FeedbackSymbols
