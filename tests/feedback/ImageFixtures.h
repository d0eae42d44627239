#pragma once
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QtEndian>

// Pictures made on the spot: smooth ones compress well, noisy ones do not.
namespace fixtures {
inline QImage picture(int w, int h, double noise) {
  QImage img(w, h, QImage::Format_RGB32);
  QRandomGenerator rng(42);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const int n = int(noise * rng.bounded(256));
      line[x] = qRgb((x * 255 / w + n) & 255, (y * 255 / h + n) & 255, (128 + n) & 255);
    }
  }
  return img;
}

inline QByteArray encoded(const QImage& img, const char* format, int quality = -1) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  QImageWriter w(&buf, format);
  if (quality >= 0) w.setQuality(quality);
  w.write(img);
  return out;
}

struct Decoded {
  QByteArray format;
  QSize size;
};
inline Decoded decode(const QByteArray& bytes) {
  QBuffer buf;
  buf.setData(bytes);
  buf.open(QIODevice::ReadOnly);
  QImageReader r(&buf);
  r.setAutoTransform(true);
  const QByteArray format = r.format();
  const QImage img = r.read();
  return {format, img.size()};
}

// A JPEG whose EXIF block says "rotate 90° clockwise to view" (orientation 6).
inline QByteArray withOrientation6(const QByteArray& jpeg) {
  QByteArray tiff("II*\0\x08\0\0\0", 8);
  tiff += QByteArray("\x01\x00", 2);                                           // one entry
  tiff += QByteArray("\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00", 12);  // Orientation = 6
  tiff += QByteArray(4, '\0');                                                 // no next IFD
  const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
  QByteArray segment("\xFF\xE1", 2);
  const quint16 len = quint16(payload.size() + 2);
  segment += char(len >> 8);
  segment += char(len & 0xFF);
  segment += payload;
  return jpeg.left(2) + segment + jpeg.mid(2);
}

// A PNG that claims 60000 x 60000 pixels and holds almost nothing.
inline QByteArray hugePngHeader() {
  QByteArray png = encoded(picture(4, 4, 0), "png");
  // IHDR's type, width and height sit at bytes 12..23, its CRC at 29..32.
  qToBigEndian<quint32>(60000, png.data() + 16);
  qToBigEndian<quint32>(60000, png.data() + 20);
  quint32 crc = 0xFFFFFFFFu;
  for (int i = 12; i < 29; ++i) {
    crc ^= quint8(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  qToBigEndian<quint32>(crc ^ 0xFFFFFFFFu, png.data() + 29);
  return png;
}
}  // namespace fixtures
