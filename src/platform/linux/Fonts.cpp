/*
 * Applies a size, weight and kerning to a font, starting from the desktop's general or fixed face.
 */
#include "platform/Fonts.h"

#include <QFontDatabase>
#include <cmath>

namespace platform::Fonts {

QFont sized(QFont face, double points, QFont::Weight weight) {
  // Pixel sizes are integers, so only whole sizes use them: 13 gives 13 px, while 12.5 gives 9.375
  // pt.
  if (std::abs(points - std::round(points)) < 1e-9) face.setPixelSize(std::max(1, int(std::round(points))));
  else face.setPointSizeF(points * 72.0 / 96.0);
  face.setWeight(weight);
  face.setKerning(true);
  return face;
}

QFont system(double points, QFont::Weight weight) {
  return sized(QFontDatabase::systemFont(QFontDatabase::GeneralFont), points, weight);
}

QFont mono(double points, QFont::Weight weight) {
  return sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), points, weight);
}

}  // namespace platform::Fonts
