/*
 * Draws small icons from SVG outlines held in the program. A draw looks the name up in one shared
 * table, fills the colour and stroke width into the text, parses the finished SVG and renders it
 * through the caller's painter. SymbolView wraps this in a fixed square widget that resolves its
 * palette colour at each paint. No parsed or rendered icon is kept between calls.
 */
#include "ui/Symbols.h"

#include <QHash>
#include <QSvgRenderer>
#include <cmath>

namespace Symbols {
namespace {
// Stroked outlines on a 24-unit grid; COLOR and WIDTH are filled in at draw time.
const QHash<QString, QString>& sources() {
  // Built on the first call and shared from then on, so the iterators draw() takes from it stay
  // valid. Lookups match the whole name, case included.
  static const QHash<QString, QString> s = {
      {"sun.max",
       "<circle cx='12' cy='12' r='4.2' fill='none' stroke='COLOR' stroke-width='WIDTH'/>"
       "<g stroke='COLOR' stroke-width='WIDTH' stroke-linecap='round'>"
       "<line x1='12' y1='1.8' x2='12' y2='4.4'/><line x1='12' y1='19.6' x2='12' y2='22.2'/>"
       "<line x1='1.8' y1='12' x2='4.4' y2='12'/><line x1='19.6' y1='12' x2='22.2' y2='12'/>"
       "<line x1='4.8' y1='4.8' x2='6.6' y2='6.6'/><line x1='17.4' y1='17.4' x2='19.2' y2='19.2'/>"
       "<line x1='4.8' y1='19.2' x2='6.6' y2='17.4'/><line x1='17.4' y1='6.6' x2='19.2' y2='4.8'/></g>"},
      {"shippingbox",
       "<g fill='none' stroke='COLOR' stroke-width='WIDTH' stroke-linejoin='round'>"
       "<path d='M12 2.5 L21 7 L21 17 L12 21.5 L3 17 L3 7 Z'/>"
       "<path d='M3 7 L12 11.5 L21 7'/><path d='M12 11.5 L12 21.5'/>"
       "<path d='M7.5 4.8 L16.5 9.3 L16.5 13'/></g>"},
      {"bell",
       "<g fill='none' stroke='COLOR' stroke-width='WIDTH' stroke-linejoin='round' stroke-linecap='round'>"
       "<path d='M6 16.5 L6 10.5 C6 7 8.6 4.5 12 4.5 C15.4 4.5 18 7 18 10.5 L18 16.5 L20 18.5 L4 18.5 Z'/>"
       "<path d='M10 21 C10.5 22 11.2 22.4 12 22.4 C12.8 22.4 13.5 22 14 21'/>"
       "<path d='M12 2.2 L12 4.5'/></g>"},
      {"gearshape",
       "<g fill='none' stroke='COLOR' stroke-width='WIDTH' stroke-linejoin='round'>"
       "<path d='M10.3 2.5 h3.4 l0.5 2.6 a7.5 7.5 0 0 1 2.2 1.3 l2.5 -0.9 l1.7 2.9 l-2 1.7 a7.5 7.5 0 0 1 0 2.6 "
       "l2 1.7 l-1.7 2.9 l-2.5 -0.9 a7.5 7.5 0 0 1 -2.2 1.3 l-0.5 2.6 h-3.4 l-0.5 -2.6 a7.5 7.5 0 0 1 -2.2 -1.3 "
       "l-2.5 0.9 l-1.7 -2.9 l2 -1.7 a7.5 7.5 0 0 1 0 -2.6 l-2 -1.7 l1.7 -2.9 l2.5 0.9 a7.5 7.5 0 0 1 2.2 -1.3 Z'/>"
       "<circle cx='12' cy='12' r='3.2'/></g>"},
      {"plus",
       "<g fill='none' stroke='COLOR' stroke-width='WIDTH' stroke-linecap='round'>"
       "<path d='M12 4.5 L12 19.5'/><path d='M4.5 12 L19.5 12'/></g>"},
      {"chevron.right",
       "<g fill='none' stroke='COLOR' stroke-width='WIDTH' stroke-linecap='round' stroke-linejoin='round'>"
       "<path d='M9 5 L16 12 L9 19'/></g>"},
      {"arrow.up.right",
       "<g fill='none' stroke='COLOR' stroke-width='WIDTH' stroke-linecap='round' stroke-linejoin='round'>"
       "<path d='M6 18 L18 6'/><path d='M8.5 6 L18 6 L18 15.5'/></g>"},
  };
  return s;
}
}  // namespace

bool has(const QString& name) { return sources().contains(name); }

void draw(QPainter& p, const QString& name, const QRectF& rect, const QColor& color, double weight) {
  const auto it = sources().constFind(name);
  if (it == sources().constEnd()) return;
  QString body = *it;
  // The replacement is case-sensitive, so WIDTH is filled in while the attribute name stroke-width
  // stays intact. HexRgb carries no alpha, which is why the alpha goes into the root element's
  // opacity below. The width is in grid units: weight 1 gives 1.8 of the 24, or 1.8 pixels in a
  // 24-pixel rect.
  body.replace("COLOR", color.name(QColor::HexRgb)).replace("WIDTH", QString::number(1.8 * weight));
  const QString svg =
      QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' opacity='%1'>%2</svg>")
          .arg(color.alphaF())
          .arg(body);
  QSvgRenderer r(svg.toUtf8());
  // The 24-unit view box is mapped onto rect, so a square rect keeps the icon's proportions.
  r.render(&p, rect);
}
}  // namespace Symbols

SymbolView::SymbolView(const QString& name, double points, DynamicColor color, QWidget* parent)
    : QWidget(parent), name_(name), points_(points), color_(color) {
  // The side is a quarter larger than the point size, rounded to whole pixels: 13 points give
  // 16.25, so 16. Being square, it matches the grid of the outlines.
  const int side = int(std::lround(points * 1.25));
  setFixedSize(side, side);
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  Symbols::draw(p, name_, QRectF(rect()), color_.current());
}
