#pragma once
#include <QByteArray>
#include <optional>

class QImage;

// Shrinks a picture under the upload's budget. Safe on any thread.
namespace Feedback {
constexpr int kDefaultLongEdge = 1600;
constexpr qint64 kDefaultMaxBytes = 1500000;

// A JPEG that already fits both limits comes back untouched; anything else is re-encoded as JPEG
// in at most five passes, each smaller and rougher, decoded at the reduced size with the
// picture's orientation applied. Nothing when the bytes are no picture we can read.
std::optional<QByteArray> preparedScreenshot(const QByteArray& bytes, std::optional<int> maxLongEdge = std::nullopt,
                                             std::optional<qint64> maxBytes = std::nullopt);

// JPEG bytes of an image at quality 0..1; nothing when encoding fails.
std::optional<QByteArray> jpegBytes(const QImage& image, double quality);
}  // namespace Feedback
