#include "feedback/FeedbackCapture.h"

#include <QApplication>
#include <QPixmap>
#include <QWidget>

#include "feedback/FeedbackImage.h"

namespace Feedback {
std::optional<QByteArray> captureWindowSnapshot(QWidget* window) {
  QWidget* w = window ? window->window() : QApplication::activeWindow();
  if (!w) return std::nullopt;
  const QPixmap picture = w->grab();
  if (picture.isNull()) return std::nullopt;
  return jpegBytes(picture.toImage(), 0.8);
}
}  // namespace Feedback
