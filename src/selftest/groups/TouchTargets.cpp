/*
 * Turns the measurements into rows, two for each height and one for each hit, with 44 pt tested
 * from both sides.
 */
#include "selftest/Groups.h"
#include "selftest/TouchMeasure.h"

namespace selftest {
Rows groupTouchTargets() {
  Rows rows;
  for (const HeightRow& h : measuredHeights()) {
    // The label rounds and the test does not: 43.6 prints as 44 and still fails.
    rows.push_back({h.touch >= 44, QString::asprintf("touch size: %s is %.0f pt tall for a finger (>= 44)",
                                                     qPrintable(h.name), h.touch)});
    rows.push_back(
        {h.pointer < 44,
         QString::asprintf("touch size control: %s stays %.0f pt for the pointer (< 44, the layout before the pass)",
                           qPrintable(h.name), h.pointer)});
  }
  for (const HitRow& h : measuredHits()) rows.push_back({h.ok, "touch hit: " + h.name});
  return rows;
}
}  // namespace selftest
