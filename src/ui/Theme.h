#pragma once
#include <QColor>
#include <QString>
#include <cstdint>
#include <vector>

// The one palette every window, the panel and the notice cards draw from: light/dark pairs of
// sRGB values, the table of text/ink pairings the views really draw, and the gates that hold
// the palette to that table.

// A gamma-encoded sRGB colour, each channel in 0...1.
struct RGB {
  double r = 0, g = 0, b = 0;

  static constexpr RGB hex(std::uint32_t v) {
    return RGB{((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
  }
  // WCAG 2 relative luminance (sRGB threshold 0.04045).
  double luminance() const;
  QColor color(double alpha = 1.0) const { return QColor::fromRgbF(float(r), float(g), float(b), float(alpha)); }
  friend bool operator==(const RGB&, const RGB&) = default;
};

// One palette colour in both appearances.
struct Pair {
  RGB light;
  RGB dark;
  const RGB& value(bool isDark) const { return isDark ? dark : light; }
};

// A colour that resolves to its pair's light or dark value every time it is read, so a switch
// of appearance needs no reload. Opacity applies on top (wash, hairline).
class DynamicColor {
 public:
  constexpr DynamicColor(const Pair& pair, double opacity = 1.0) : pair_(&pair), opacity_(opacity) {}
  QColor resolve(bool dark) const { return pair_->value(dark).color(opacity_); }
  // Resolved for the appearance in force now.
  QColor current() const;
  operator QColor() const { return current(); }
  DynamicColor withOpacity(double o) const { return DynamicColor(*pair_, opacity_ * o); }
  const Pair& pair() const { return *pair_; }
  double opacity() const { return opacity_; }

 private:
  const Pair* pair_;
  double opacity_;
};

namespace Ink {
inline constexpr Pair ground{RGB::hex(0xF7F4EE), RGB::hex(0x1B1B1F)};
inline constexpr Pair band{RGB::hex(0xECE7DC), RGB::hex(0x131316)};
inline constexpr Pair card{RGB::hex(0xFFFEFB), RGB::hex(0x232328)};
inline constexpr Pair text{RGB::hex(0x111114), RGB::hex(0xF3EEE4)};
inline constexpr Pair secondary{RGB::hex(0x4E4D56), RGB::hex(0xBEB9B0)};
inline constexpr Pair meta{RGB::hex(0x5A5961), RGB::hex(0xA8A49C)};
inline constexpr Pair gold{RGB::hex(0x775820), RGB::hex(0xD9B26A)};
inline constexpr Pair goldFill{RGB::hex(0xD9B26A), RGB::hex(0xD9B26A)};
inline constexpr Pair onGold{RGB::hex(0x111114), RGB::hex(0x111114)};
inline constexpr Pair error{RGB::hex(0xA3241B), RGB::hex(0xF2A49C)};
inline constexpr Pair caution{RGB::hex(0xB4470C), RGB::hex(0xF2874E)};

struct ContrastRow {
  QString name;
  RGB foreground;
  RGB background;
  double minimum;
};

// Per-channel blend of gamma-encoded values, the way a translucent layer is modelled.
RGB blend(const RGB& ground, const RGB& top, double a);
// (max + 0.05) / (min + 0.05) of the two luminances; order does not matter.
double contrast(const RGB& a, const RGB& b);
// Every foreground/background pairing the views draw, in fixed order, for one appearance.
std::vector<ContrastRow> pairs(bool dark);
// Distance in degrees (0...180) between the HSB hues of two colours, by the shorter arc.
double hueGap(const RGB& a, const RGB& b);
}  // namespace Ink

// View-layer tokens; views use these, never raw colours.
namespace Color {
inline constexpr DynamicColor aGround{Ink::ground};
inline constexpr DynamicColor aBand{Ink::band};
inline constexpr DynamicColor aCard{Ink::card};
inline constexpr DynamicColor aText{Ink::text};
inline constexpr DynamicColor aSecondary{Ink::secondary};
inline constexpr DynamicColor aMeta{Ink::meta};
inline constexpr DynamicColor aGold{Ink::gold};
inline constexpr DynamicColor aGoldFill{Ink::goldFill};
inline constexpr DynamicColor aOnGold{Ink::onGold};
inline constexpr DynamicColor aError{Ink::error};
inline constexpr DynamicColor aWash{Ink::text, 0.07};
inline constexpr DynamicColor aHairline{Ink::text, 0.10};
}  // namespace Color
