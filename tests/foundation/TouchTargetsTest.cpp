#include <gtest/gtest.h>

#include "selftest/Groups.h"
#include "selftest/TouchMeasure.h"
#include "system/TouchDensity.h"

// Finger mode grows every small control to 44 points and makes a click beside a small control
// hit it; the measurements leave finger mode off whatever it was.
TEST(TouchTargets, EveryRowOfTheGroupHoldsAndFingerModeEndsOff) {
  TouchDensity::shared().setFinger(true);
  const auto heights = selftest::measuredHeights();
  EXPECT_FALSE(TouchDensity::shared().finger());
  ASSERT_EQ(heights.size(), 5u);
  EXPECT_EQ(heights[2].name, "strip verb");
  for (const auto& h : heights) {
    EXPECT_GE(h.touch, 44) << h.name.toStdString();
    EXPECT_LT(h.pointer, 44) << h.name.toStdString();
  }
  TouchDensity::shared().setFinger(true);
  const auto hits = selftest::measuredHits();
  EXPECT_FALSE(TouchDensity::shared().finger());
  ASSERT_EQ(hits.size(), 10u);
  EXPECT_EQ(hits[0].name, "pill pointer click 19 pt below center: does not answer");
  EXPECT_EQ(hits[1].name, "strip pointer click 19 pt below center: does not answer");
  EXPECT_EQ(hits[6].name, "strip finger click 19 pt below center: answers");
  EXPECT_EQ(hits[7].name, "link finger click 12 pt below center: answers");
  const auto rows = selftest::groupTouchTargets();
  EXPECT_EQ(rows.size(), 20u);
  for (const auto& row : rows) EXPECT_TRUE(row.ok) << row.name.toStdString();
}
