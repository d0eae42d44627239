/*
 * Checks that the sample data is repeatable and agrees with itself: two calls give equal results,
 * and packages, review, alerts and events fit together in their ids, counts and times.
 */
#include <gtest/gtest.h>

#include "core/Fixtures.h"

TEST(Fixtures, ReadThroughTheProductionReaders) {
  EXPECT_EQ(Fixtures::now(), Fixtures::now());
  EXPECT_EQ(Fixtures::packages(), Fixtures::packages());
  EXPECT_EQ(Fixtures::alerts(), Fixtures::alerts());

  const auto packages = Fixtures::packages();
  ASSERT_EQ(packages.size(), 5);
  for (const auto& p : packages) {
    EXPECT_TRUE(p.title.startsWith("Sample:")) << p.title.toStdString();
    EXPECT_TRUE(p.merchant && p.merchant->startsWith("Sample"));
    EXPECT_EQ(p.orderNumber, "SAMPLE-" + p.id.toUpper());
    // s3 is the one delivered package: it has a delivery time and a return date but no eta, and
    // the other four are the reverse.
    const bool s3 = p.id == "s3";
    EXPECT_EQ(!p.eta, s3);
    EXPECT_EQ(bool(p.deliveredAt), s3);
    EXPECT_EQ(bool(p.returnBy), s3);
  }
  // 72000 seconds is 20 hours before the fixed now. The dereference relies on s3 sitting at index
  // 2.
  EXPECT_EQ(packages[2].deliveredAt->secsTo(Fixtures::now()), 72000);
  EXPECT_EQ(packages[3].eta, Fixtures::day(-1));

  const Review r = Fixtures::review();
  EXPECT_EQ(r.today.size(), 2);
  EXPECT_EQ(r.arrived.size() + r.late.size() + r.onTheWay.size() + r.returnsClosing.size(), 4);
  EXPECT_TRUE(r.bought.isEmpty() && r.quiet.isEmpty());

  const auto alerts = Fixtures::alerts();
  ASSERT_EQ(alerts.size(), 4);
  EXPECT_FALSE(alerts[3].url || alerts[3].nextCheck);
  EXPECT_EQ(alerts[0].price, 1849);
  const auto events = Fixtures::events();
  ASSERT_EQ(events.size(), 2);
  EXPECT_EQ(events[0].ts, alerts[0].lastTriggered);
  EXPECT_EQ(events[1].ts, alerts[1].lastTriggered);
  EXPECT_FALSE(events[0].push || events[0].url);
}
