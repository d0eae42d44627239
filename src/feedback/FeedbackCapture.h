#pragma once
#include <QByteArray>
#include <optional>

class QWidget;

namespace Feedback {
// A JPEG (quality 0.8) of one of our own windows as it draws itself: the given one's window,
// else the active one. Never the screen, never another program's window. Main thread.
std::optional<QByteArray> captureWindowSnapshot(QWidget* window);
}  // namespace Feedback
