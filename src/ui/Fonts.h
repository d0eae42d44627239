#pragma once
#include <QFont>
#include <QString>

// The type scale. A point is one logical pixel.
namespace Fonts {
const QFont& header();  // 11, semibold
const QFont& row();     // 13, regular
const QFont& meta();    // 10.5, regular, figures of equal width

// The system sans, serif and monospaced faces at a size in points.
QFont system(double points, QFont::Weight weight = QFont::Normal);
QFont serif(double points, QFont::Weight weight = QFont::Normal);
QFont mono(double points, QFont::Weight weight = QFont::Normal);

// What sits between the parts of one meta line.
inline const QString kSeparator = QStringLiteral(" \u00B7 ");
}  // namespace Fonts
