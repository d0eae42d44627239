#pragma once
#include <QFont>

// The type scale. A point is one logical pixel.
namespace Fonts {
const QFont& header();  // 11, semibold
const QFont& row();     // 13, regular
const QFont& meta();    // 10.5, regular, figures of equal width

// The system sans, serif and monospaced faces at a size in points.
QFont system(double points, QFont::Weight weight = QFont::Normal);
QFont serif(double points, QFont::Weight weight = QFont::Normal);
QFont mono(double points, QFont::Weight weight = QFont::Normal);
}  // namespace Fonts
