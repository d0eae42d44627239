/*
 * Draws the SVG resource at eight fixed sizes and gathers them into one icon; if any size fails
 * the whole icon is null, so a caller gets the full set or nothing.
 */
#include "ui/AppIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace AppIcon {

QImage render(int side) {
  QSvgRenderer svg{QString::fromLatin1(kResource)};
  if (!svg.isValid() || side <= 0) return {};
  QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  svg.render(&p, QRectF(0, 0, side, side));
  return img;
}

QIcon icon() {
  QIcon out;
  for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QImage img = render(side);
    if (img.isNull()) return {};
    out.addPixmap(QPixmap::fromImage(img));
  }
  return out;
}

}  // namespace AppIcon
