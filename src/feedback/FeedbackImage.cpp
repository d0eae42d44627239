/*
 * Re-encodes a picture as JPEG until it fits a byte budget. preparedScreenshot() probes format and
 * size, then loops: thumbnail() decodes the original bytes at the target edge, jpegBytes() encodes
 * the result, and a result over the budget lowers the edge and the quality for the next pass.
 * Decoding from the original each time keeps JPEG losses from adding up.
 */
#include "feedback/FeedbackImage.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace Feedback {
namespace {
// The picture scaled to a long edge of at most `edge`, never enlarged, read from scratch.
std::optional<QImage> thumbnail(const QByteArray& bytes, int edge) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true);
  const QSize raw = reader.size();
  if (raw.isValid() && raw.width() > 0 && raw.height() > 0) {
    const int longEdge = std::max(raw.width(), raw.height());
    // With an edge of 1600, a 4000 x 3000 picture gets the scale 0.4 and is read at 1600 x 1200.
    // The lower bound of 1 keeps the short side of a very thin picture from rounding to zero.
    if (longEdge > edge) {
      const double scale = double(edge) / longEdge;
      reader.setScaledSize(QSize(std::max(1, int(std::lround(raw.width() * scale))),
                                 std::max(1, int(std::lround(raw.height() * scale)))));
    }
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}
}  // namespace

std::optional<QByteArray> jpegBytes(const QImage& image, double quality) {
  QByteArray out;
  QBuffer buffer(&out);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(int(std::lround(quality * 100)));
  // JPEG has no alpha: flatten onto white rather than black.
  QImage flat = image;
  if (image.hasAlphaChannel()) {
    flat = QImage(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter p(&flat);
    p.drawImage(0, 0, image);
  }
  if (!writer.write(flat)) return std::nullopt;
  return out;
}

std::optional<QByteArray> preparedScreenshot(const QByteArray& bytes, std::optional<int> maxLongEdge,
                                             std::optional<qint64> maxBytes) {
  // Limits below 64 pixels or 16000 bytes, zero and negative ones included, are raised to those
  // floors.
  const int edgeLimit = maxLongEdge ? std::max(*maxLongEdge, 64) : kDefaultLongEdge;
  const qint64 byteLimit = maxBytes ? std::max<qint64>(*maxBytes, 16000) : kDefaultMaxBytes;

  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader probe(&buffer);
  probe.setDecideFormatFromContent(true);
  if (!probe.canRead()) return std::nullopt;
  const QByteArray format = probe.format();
  const QSize size = probe.size();
  const int longEdge = size.isValid() ? std::max({size.width(), size.height(), 0}) : 0;

  if (format == "jpeg" && longEdge > 0 && longEdge <= edgeLimit && bytes.size() <= byteLimit) return bytes;

  // A smaller picture starts from its own edge: one of 800 goes to 600 on the second pass, where a
  // start at 1600 would only decode it unchanged again.
  int target = longEdge > 0 && longEdge < edgeLimit ? longEdge : edgeLimit;
  double quality = 0.8;
  std::optional<QByteArray> best;
  for (int pass = 0; pass < 5; ++pass) {
    const auto image = thumbnail(bytes, target);
    if (!image) break;
    auto jpeg = jpegBytes(*image, quality);
    if (!jpeg) return best;
    if (!best || jpeg->size() < best->size()) best = jpeg;
    if (jpeg->size() <= byteLimit) return jpeg;
    // Three quarters of the edge, with a floor of 320: from 1600 the passes use 1600, 1200, 900,
    // 675 and 506, while the quality falls from 0.8 to 0.5 and stays there.
    target = std::max(3 * target, 1280) / 4;
    quality = std::max(quality - 0.1, 0.5);
  }
  // Reached when no pass met the budget or a decode failed: the smallest result so far, which may
  // exceed the limit, or nothing if the first decode failed.
  return best;
}

}  // namespace Feedback
