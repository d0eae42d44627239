/*
 * Turns the palette's colour rules into pass or fail rows. Each gate measures the light and then
 * the dark values, and ends with a control row that passes only when a known bad pairing misses
 * the limit. The forms without arguments feed in the real palette.
 */
#include "ui/checks/PaletteChecks.h"

#include <utility>

namespace Ink {

selftest::Rows contrastGate(const std::vector<ContrastRow>& light, const std::vector<ContrastRow>& dark,
                            const RGB& controlForeground, const RGB& controlBackground) {
  selftest::Rows rows;
  for (const auto& [word, table] :
       {std::pair{QStringLiteral("light"), &light}, std::pair{QStringLiteral("dark"), &dark}}) {
    for (const auto& row : *table) {
      const double ratio = contrast(row.foreground, row.background);
      rows.push_back({row.minimum <= ratio, QStringLiteral("contrast %1 %2: %3 (>= %4)")
                                                .arg(word, row.name)
                                                .arg(ratio, 0, 'f', 2)
                                                .arg(row.minimum, 0, 'f', 1)});
    }
  }
  // The test is reversed here: a contrast() that reported too high a ratio for everything would
  // pass the table rows but fail this one.
  const double control = contrast(controlForeground, controlBackground);
  rows.push_back(
      {control < 4.5, QStringLiteral("control: brand gold as text on ivory must FAIL AA: %1").arg(control, 0, 'f', 2)});
  return rows;
}

selftest::Rows contrastGate() { return contrastGate(pairs(false), pairs(true), goldFill.light, ground.light); }

selftest::Rows hueGapGate(const Pair& positive, const Pair& tone) {
  selftest::Rows rows;
  for (bool dark : {false, true}) {
    const double gap = hueGap(positive.value(dark), tone.value(dark));
    // The unrounded gap is compared, while the text shows whole degrees: 14.6 reads as 15 and
    // fails.
    rows.push_back({gap >= 15, QString::fromUtf8("notice cards %1: caution sits %2\u00B0 of hue from positive (>= 15)")
                                   .arg(dark ? "dark" : "light")
                                   .arg(gap, 0, 'f', 0)});
  }
  // A colour's gap to itself is 0, so this row passes.
  rows.push_back({hueGap(positive.light, positive.light) < 15,
                  QStringLiteral("notice cards control: a tone against itself fails the hue gap")});
  return rows;
}

selftest::Rows hueGapGate() { return hueGapGate(gold, caution); }

}  // namespace Ink
