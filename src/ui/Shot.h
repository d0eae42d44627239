#pragma once
#include <QColor>
#include <QImage>
#include <QSize>
#include <QWidget>
#include <optional>

// The steps every screenshot of a view takes: pin the appearance, lay the view out offscreen,
// let it settle, draw it at a scale.
namespace shot {

// Pins the appearance to light or dark while it lives, then puts back what was there.
class PinnedAppearance {
 public:
  explicit PinnedAppearance(bool dark);
  ~PinnedAppearance();
  PinnedAppearance(const PinnedAppearance&) = delete;
  PinnedAppearance& operator=(const PinnedAppearance&) = delete;

 private:
  std::optional<bool> before_;
};

// Shows a view where no screen shows it, at `size` (an invalid size keeps its own), and lets it
// settle.
void showOffscreen(QWidget& view, QSize size = {});
// Lets layouts settle and deferred deletions run before drawing.
void settle();
// The widget drawn at `scale` over `backdrop` into an image of `size` points.
QImage draw(QWidget& widget, QSize size, qreal scale, const QColor& backdrop,
            QWidget::RenderFlags flags = QWidget::DrawWindowBackground | QWidget::DrawChildren);

}  // namespace shot
