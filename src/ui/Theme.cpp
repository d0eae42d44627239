/*
 * Does the colour arithmetic behind the palette: luminance, blending, contrast and hue distance.
 * DynamicColor picks its light or dark value by asking the platform's appearance at each read.
 * pairs() combines the palette colours, with translucent layers flattened by blend(), into rows
 * that contrast() can then be run on.
 */
#include "ui/Theme.h"

#include <algorithm>
#include <cmath>

#include "platform/Appearance.h"

namespace {
double linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
}  // namespace

// The weights add up to 1, so black gives 0 and white gives 1.
double RGB::luminance() const { return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b); }

QColor DynamicColor::current() const { return resolve(platform::Appearance::shared().dark()); }

namespace Ink {

RGB blend(const RGB& ground, const RGB& top, double a) {
  const double keep = 1.0 - a;
  return RGB{ground.r * keep + top.r * a, ground.g * keep + top.g * a, ground.b * keep + top.b * a};
}

double contrast(const RGB& a, const RGB& b) {
  const double la = a.luminance(), lb = b.luminance();
  // Runs from 1 for equal colours to 1.05 / 0.05 = 21 for black and white; the added 0.05 also
  // keeps the divisor above zero.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::vector<ContrastRow> pairs(bool dark) {
  auto v = [dark](const Pair& p) { return p.value(dark); };
  // Contrast needs opaque colours, so each wash is flattened first. The 0.07 equals the opacity of
  // Color::aWash and has to change with it.
  const RGB bandWash = blend(v(band), v(text), 0.07);
  const RGB hoverWash = blend(v(ground), v(text), 0.07);
  const RGB cardWash = blend(v(card), v(text), 0.07);
  const RGB selection = blend(v(ground), v(goldFill), 0.2);
  return {
      {"text on ground", v(text), v(ground), 4.5},
      {"secondary on ground", v(secondary), v(ground), 4.5},
      {"meta on ground", v(meta), v(ground), 4.5},
      {"meta on band", v(meta), v(band), 4.5},
      {"gold on ground", v(gold), v(ground), 4.5},
      {"gold on band", v(gold), v(band), 4.5},
      {"gold on band wash (strip verb hover)", v(gold), bandWash, 4.5},
      {"gold on hover wash", v(gold), hoverWash, 4.5},
      {"text on hover wash", v(text), hoverWash, 4.5},
      {"secondary on hover wash", v(secondary), hoverWash, 4.5},
      {"text on card", v(text), v(card), 4.5},
      {"secondary on card", v(secondary), v(card), 4.5},
      {"meta on card", v(meta), v(card), 4.5},
      {"gold on card", v(gold), v(card), 4.5},
      {"gold on card wash", v(gold), cardWash, 4.5},
      {"text on sidebar selection", v(text), selection, 4.5},
      {"ink on gold fill", v(onGold), v(goldFill), 4.5},
      {"error on ground", v(error), v(ground), 4.5},
      {"error on card", v(error), v(card), 4.5},
      {"caution on card (notice pip, rail, mark tint)", v(caution), v(card), 3.0},
  };
}

double hueGap(const RGB& a, const RGB& b) {
  auto hue = [](const RGB& c) {
    const double h = c.color().hsvHueF();
    return h < 0 ? 0.0 : h;  // achromatic colours report -1
  };
  const double d = std::abs(hue(a) - hue(b)) * 360.0;
  // Takes the shorter way round the circle: hues of 350 and 10 differ by 340, which becomes 20.
  return std::min(d, 360.0 - d);
}

}  // namespace Ink
