#include "ui/Fonts.h"

#include <QFontDatabase>
#include <QStringList>
#include <cmath>

namespace Fonts {
namespace {
void sized(QFont& f, double points) {
  if (std::abs(points - std::round(points)) < 1e-9) f.setPixelSize(int(std::round(points)));
  else f.setPointSizeF(points * 72.0 / 96.0);  // half sizes: pixel sizes are whole numbers
}
QFont make(QFont f, double points, QFont::Weight weight) {
  sized(f, points);
  f.setWeight(weight);
  f.setKerning(true);
  return f;
}
}  // namespace

QFont system(double points, QFont::Weight weight) {
  return make(QFontDatabase::systemFont(QFontDatabase::GeneralFont), points, weight);
}
QFont serif(double points, QFont::Weight weight) {
  QFont f;
  f.setFamilies(QStringList() << QStringLiteral("Noto Serif") << QStringLiteral("DejaVu Serif")
                              << QStringLiteral("serif"));
  f.setStyleHint(QFont::Serif);
  return make(f, points, weight);
}
QFont mono(double points, QFont::Weight weight) {
  return make(QFontDatabase::systemFont(QFontDatabase::FixedFont), points, weight);
}

const QFont& header() {
  static const QFont f = system(11, QFont::DemiBold);
  return f;
}
const QFont& row() {
  static const QFont f = system(13);
  return f;
}
const QFont& meta() {
  // The default sans faces draw figures at one width; no feature switch is needed.
  static const QFont f = system(10.5);
  return f;
}
}  // namespace Fonts
