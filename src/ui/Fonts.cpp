/*
 * Hands out the interface's fonts: sans and monospaced faces come from the platform layer, the
 * serif is put together here, and the three fixed sizes are built on first call and shared after
 * that.
 */
#include "ui/Fonts.h"

#include <QStringList>

#include "platform/Fonts.h"

namespace Fonts {

QFont system(double points, QFont::Weight weight) { return platform::Fonts::system(points, weight); }
QFont serif(double points, QFont::Weight weight) {
  QFont f;
  // Families are tried in order; the style hint steers Qt if none is found.
  f.setFamilies(QStringList() << QStringLiteral("Noto Serif") << QStringLiteral("DejaVu Serif")
                              << QStringLiteral("serif"));
  f.setStyleHint(QFont::Serif);
  return platform::Fonts::sized(f, points, weight);
}
QFont mono(double points, QFont::Weight weight) { return platform::Fonts::mono(points, weight); }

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
