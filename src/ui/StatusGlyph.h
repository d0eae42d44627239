#pragma once
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QStringList>

// The tray glyph: a ring with a stem and a centre dot, small when idle and large when there is
// news. In the tray it is a symbolic icon by name, in one ink with its holes cut, which a host
// tints to its bar's ink; the pixels handed to a host that draws what it is given show a light
// mark inside a dark outline, which reads on dark and light bars alike whatever the
// application's appearance.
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

// The symbolic icon's name in the hicolor theme.
QString iconName(bool news);
// The glyph as pixels for such a host (light mark, dark outline) filling pixelSize; null on failure.
QImage barImage(bool news, QSize pixelSize);
}  // namespace StatusGlyph
