#pragma once
#include <QString>
#include <vector>

// Measures, off screen, that finger mode really enlarges the small controls and that a click
// beside a small control hits it only in finger mode. Both leave finger mode off.
namespace selftest {
struct HeightRow {
  QString name;
  double pointer;  // fitted height with finger mode off
  double touch;    // and on
};
struct HitRow {
  QString name;
  bool ok;
};
// "pill", "row", "strip verb", "chip", "sidebar row".
std::vector<HeightRow> measuredHeights();
// A click dy points below a control's centre, in a frameless window far off screen that never
// takes the focus: answered only in finger mode, while a click on the centre always is.
std::vector<HitRow> measuredHits();
}  // namespace selftest
