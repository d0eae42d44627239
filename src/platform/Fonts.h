#pragma once
#include <QFont>

namespace platform {

// The desktop's faces at the design's sizes. A point is one logical pixel: a whole size is a
// pixel size, and a half size, which pixel sizes cannot hold, the same size as a point size.
// A floor that draws links Gui itself.
namespace Fonts {
// The desktop's sans and monospaced faces.
QFont system(double points, QFont::Weight weight = QFont::Normal);
QFont mono(double points, QFont::Weight weight = QFont::Normal);
// Another face at a size and weight.
QFont sized(QFont face, double points, QFont::Weight weight = QFont::Normal);
}  // namespace Fonts

}  // namespace platform
