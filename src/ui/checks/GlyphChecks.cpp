/*
 * Renders the glyph's idle and news states and compares how many pixels each one covers, returning
 * a message for each failed check.
 */
#include "ui/checks/GlyphChecks.h"

#include <QImage>

#include "ui/StatusGlyph.h"

namespace StatusGlyph {

QStringList selftest() {
  const QSize size(34, 36);
  const QImage idle = render(false, size, Qt::black);
  const QImage news = render(true, size, Qt::black);
  if (idle.isNull() || news.isNull()) return {QStringLiteral("glyph: could not render")};
  auto drawn = [](const QImage& img) {
    // Fixes the byte order, so that alpha is the fourth byte of each pixel.
    const QImage rgba = img.convertToFormat(QImage::Format_RGBA8888);
    qint64 n = 0;
    for (int y = 0; y < rgba.height(); ++y) {
      const uchar* line = rgba.constScanLine(y);
      for (int x = 0; x < rgba.width(); ++x)
        if (line[x * 4 + 3] != 0) ++n;
    }
    return n;
  };
  const qint64 i = drawn(idle), n = drawn(news);
  QStringList failures;
  if (i <= 59) failures << QStringLiteral("glyph: idle state drew almost nothing (%1 px)").arg(i);
  // Only the counts are compared, so a news state covering exactly as many pixels as idle fails
  // too.
  if (n <= i) failures << QStringLiteral("glyph: the news state is not distinct from idle (%1 vs %2 px)").arg(n).arg(i);
  return failures;
}

}  // namespace StatusGlyph
