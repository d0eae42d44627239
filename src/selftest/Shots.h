#pragma once
#include <QImage>
#include <QString>

namespace Shots {
// "--shot <dir>": renders the named screens in light and dark as PNG files into dir and returns
// 0 when every shot was written and none came out blank, else 1.
int run(const QString& dir);
// Distinct colours over every second row and column, stopping once more than 5000 are seen;
// 0 for an image without pixels.
int distinctColors(const QImage& image);
}  // namespace Shots
