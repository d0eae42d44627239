/*
 * Draws the tray glyph from one set of shapes laid out in points. Both renderers scale their
 * painter from points to pixels and call the same paint helper: render stretches it to the
 * requested size in one colour, while barImage keeps the proportions and paints twice for an
 * outline. The icon for the current appearance is built from render.
 */
#include "ui/StatusGlyph.h"

#include <QPainter>
#include <QPixmap>

#include "platform/Appearance.h"
#include "ui/Theme.h"

namespace StatusGlyph {

QColor ink(bool darkPanel) { return darkPanel ? Ink::text.dark.color() : Ink::text.light.color(); }

QString description(bool news) { return news ? QStringLiteral("Tidewick, something new") : QStringLiteral("Tidewick"); }

namespace {
// The glyph in points, origin top left, y down; `grow` widens every part by that much on each
// side, for an outline drawn beneath it.
void paint(QPainter& p, bool news, const QColor& color, double grow) {
  // A stroke is centred on its path, so widening by grow on both sides takes twice that: grow 1
  // gives a 4.07 pen, and the ring's outer radius goes from 5.535 to 6.535.
  p.setPen(QPen(color, 2.07 + 2 * grow));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(2.375, 4.5, 9, 9));
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawRect(QRectF(11.375, 6.75, 2.25, 7.875).adjusted(-grow, -grow, grow, grow));
  const double r = (news ? 2.9 : 1.0) + grow;
  p.drawEllipse(QPointF(6.875, 9.0), r, r);
}
}  // namespace

QImage render(bool news, QSize pixelSize, const QColor& color) {
  QImage img(pixelSize, QImage::Format_ARGB32_Premultiplied);
  if (img.isNull()) return img;
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn in points, scaled to whatever pixel size is asked for.
  p.scale(pixelSize.width() / kWidth, pixelSize.height() / kHeight);
  paint(p, news, color, 0);
  return img;
}

QIcon image(bool news, const QColor& color) {
  QIcon icon;
  for (int scale : {1, 2}) {
    QPixmap px = QPixmap::fromImage(render(news, QSize(int(kWidth) * scale, int(kHeight) * scale), color));
    px.setDevicePixelRatio(scale);
    icon.addPixmap(px);
  }
  return icon;
}

QString iconName(bool news) {
  return news ? QStringLiteral("com.quorvane.tidewick-news-symbolic")
              : QStringLiteral("com.quorvane.tidewick-symbolic");
}

QImage barImage(bool news, QSize pixelSize) {
  if (pixelSize.isEmpty()) return {};
  QImage img(pixelSize, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Centred at the glyph's own proportions.
  QSizeF box(kWidth, kHeight);
  // For 34 by 34 pixels the height limits the box to about 32.1 by 34, leaving some 0.9 pixels on
  // either side.
  box.scale(QSizeF(pixelSize), Qt::KeepAspectRatio);
  p.translate((pixelSize.width() - box.width()) / 2, (pixelSize.height() - box.height()) / 2);
  p.scale(box.width() / kWidth, box.height() / kHeight);
  // The widened dark shape goes first, so the light one covers its middle and leaves an edge.
  paint(p, news, QColor(0x1c, 0x1c, 0x1e), 1);
  paint(p, news, QColor(0xf4, 0xf4, 0xf2), 0);
  return img;
}

QIcon image(bool news) { return image(news, ink(platform::Appearance::shared().dark())); }

}  // namespace StatusGlyph
