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
  ASSERT_EQ(heights.size(), 4u);
  for (const auto& h : heights) {
    EXPECT_GE(h.touch, 44) << h.name.toStdString();
    EXPECT_LT(h.pointer, 44) << h.name.toStdString();
  }
  TouchDensity::shared().setFinger(true);
  const auto hits = selftest::measuredHits();
  EXPECT_FALSE(TouchDensity::shared().finger());
  ASSERT_EQ(hits.size(), 8u);
  EXPECT_EQ(hits[0].name, "pill pointer click 19 pt below center: does not answer");
  EXPECT_EQ(hits[5].name, "link finger click 12 pt below center: answers");
  for (const auto& row : selftest::groupTouchTargets()) EXPECT_TRUE(row.ok) << row.name.toStdString();
}
