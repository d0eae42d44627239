/*
 * Renders a widget to an image without putting it on a screen, with the appearance override held
 * for the lifetime of a scope object.
 */
#include "ui/Shot.h"

#include <QApplication>

#include "platform/Appearance.h"

namespace shot {

PinnedAppearance::PinnedAppearance(bool dark) : before_(platform::Appearance::shared().override()) {
  platform::Appearance::shared().setOverride(dark);
}

PinnedAppearance::~PinnedAppearance() { platform::Appearance::shared().setOverride(before_); }

void showOffscreen(QWidget& view, QSize size) {
  view.setAttribute(Qt::WA_DontShowOnScreen);
  if (size.isValid()) view.resize(size);
  view.show();
  settle();
}

void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

QImage draw(QWidget& widget, QSize size, qreal scale, const QColor& backdrop, QWidget::RenderFlags flags) {
  // Size is in points: 100 by 50 at scale 2 gives 200 by 100 pixels, and the ratio set next keeps
  // the painting in points.
  QImage img(size * scale, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(scale);
  img.fill(backdrop);
  widget.render(&img, QPoint(), QRegion(), flags);
  return img;
}

}  // namespace shot
