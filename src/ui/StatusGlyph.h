#pragma once
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QStringList>

// The tray glyph: a ring with a stem and a centre dot, small when idle and large when there is
// news. Linux trays show the colours they are given (no template tinting), so the glyph is
// drawn in the ink that reads on the panel.
namespace StatusGlyph {
constexpr double kWidth = 17, kHeight = 18;  // points

// The glyph at 1x and 2x in the ink for the current appearance.
QIcon image(bool news);
QIcon image(bool news, const QColor& ink);
// The tray's tooltip and accessible name.
QString description(bool news);
// One rendering of the glyph filling pixelSize (17 by 18 points scaled), transparent elsewhere.
QImage render(bool news, QSize pixelSize, const QColor& ink);
// The ink that reads on a light or a dark panel.
QColor ink(bool darkPanel);

// Draws both states at twice the point size and proves they draw and differ; empty when so.
QStringList selftest();
}  // namespace StatusGlyph
