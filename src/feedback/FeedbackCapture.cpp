#include "feedback/FeedbackCapture.h"

#include <QApplication>
#include <QPixmap>
#include <QWidget>

#include "feedback/FeedbackBanner.h"
#include "feedback/FeedbackImage.h"

namespace Feedback {
std::optional<QByteArray> captureWindowSnapshot(QWidget* window) {
  QWidget* w = window ? window->window() : QApplication::activeWindow();
  if (!w) return std::nullopt;
  // Where the banner is part of the window (Wayland), it is not part of what the user pictured.
  FeedbackBannerPanel* banner = FeedbackBannerPanel::existing();
  const bool inside = banner && !banner->isWindow() && banner->window() == w && banner->isVisible();
  if (inside) banner->hide();
  const QPixmap picture = w->grab();
  if (inside) banner->show();
  if (picture.isNull()) return std::nullopt;
  return jpegBytes(picture.toImage(), 0.8);
}
}  // namespace Feedback
