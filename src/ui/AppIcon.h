#pragma once
#include <QIcon>
#include <QImage>

// The application's icon: the brand mark as an SVG, compiled in so a build that was never
// installed finds it, and installed into the hicolor theme under the application's identifier.
namespace AppIcon {
// The name the desktop entries give as Icon= and the theme file's base name.
inline constexpr const char* kName = "com.quorvane.tidewick";
inline constexpr const char* kResource = ":/icons/com.quorvane.tidewick.svg";

// The icon at the sizes desktops ask for (a null icon if the resource could not be read).
QIcon icon();
// The SVG drawn into a square image of the given side (a null image on failure).
QImage render(int side);
}  // namespace AppIcon
