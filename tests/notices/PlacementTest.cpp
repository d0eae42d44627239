/*
 * Tests where a card goes on a screen: eight named spots, a default place that can follow the menu
 * bar anchor, and unit points that carry a position from one screen to another. A drop goes
 * through settle, which picks the nearest spot and gives a frame and a Saved record; encode and
 * decode carry the record through storage, and origin turns it back into a place. One of the last
 * tests takes that path with a live panel and a store. y grows upwards, so the top spots have the
 * larger y.
 */
#include <QScreen>
#include <cmath>

#include "KXNoticeKit/checks/KXNoticeChecks.h"
#include "KitFixture.h"
#include "platform/Defaults.h"
#include "platform/Screens.h"
#include "support/TempHome.h"

using namespace KXNoticePlacement;

namespace {
const QSizeF kCard(344, 86);
const QRectF kLaptop(0, 0, 1470, 919);
// Lies to the left of the laptop screen and starts below it, so sums that take a screen to begin
// at (0, 0) give wrong answers here.
const QRectF kSecond(-1920, -200, 1920, 1055);
const QRectF k6K(0, 0, 3008, 1667);
}  // namespace

TEST(Placement, SpotOriginsOnALaptop) {
  // The margin is 8: right is 1470 - 344 - 8 = 1118 and top is 919 - 86 - 8 = 825. The middle is
  // (1470 - 344) / 2 = 563 across and (919 - 86) / 2 = 416.5 up. The list follows the order of
  // allSpots, which also decides ties between spots.
  const std::vector<std::pair<Spot, QPointF>> want{{Spot::topLeft, {8, 825}},       {Spot::topCenter, {563, 825}},
                                                   {Spot::topRight, {1118, 825}},   {Spot::midLeft, {8, 416.5}},
                                                   {Spot::midRight, {1118, 416.5}}, {Spot::bottomLeft, {8, 8}},
                                                   {Spot::bottomCenter, {563, 8}},  {Spot::bottomRight, {1118, 8}}};
  ASSERT_EQ(allSpots().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(allSpots()[i], want[i].first);
    EXPECT_EQ(origin(kCard, kLaptop, want[i].first), want[i].second) << rawValue(want[i].first).toStdString();
    EXPECT_EQ(spotFromRaw(rawValue(want[i].first)), want[i].first);
  }
}

TEST(Placement, DefaultPositionAndTheMenuBarAnchor) {
  // Without a usable anchor the card sits 14 from the right and 10 from the top: 1470 - 344 - 14 =
  // 1112 and 919 - 86 - 10 = 823. An anchor centres the card under itself, 1212 - 172 = 1040. The
  // one near the edge would give 1288 and is held at 1118.
  struct Case {
    const char* name;
    std::optional<QRectF> anchor;
    QPointF want;
  } cases[] = {
      {"no anchor", std::nullopt, {1112, 823}},
      {"anchor just above the visible area", QRectF(1200, 925, 24, 22), {1040, 823}},
      {"anchor near the right edge is clamped", QRectF(1450, 925, 20, 22), {1118, 823}},
      {"anchor on another screen is ignored", QRectF(-800, 1000, 24, 22), {1112, 823}},
      {"an empty anchor is ignored", QRectF(1200, 925, 0, 22), {1112, 823}},
  };
  for (const auto& k : cases) EXPECT_EQ(defaultOrigin(kCard, kLaptop, k.anchor), k.want) << k.name;
  // The right bound would be 300 - 344 - 8 = -52, which is less than the left bound of 8.
  EXPECT_EQ(defaultOrigin(kCard, QRectF(0, 0, 300, 500), std::nullopt).x(), 8) << "narrow: the left bound wins";
}

TEST(Placement, UnitPointsTravelBetweenScreensAndOvershootIsClamped) {
  const auto u = unitPoint(QRectF(QPointF(2634, 1551), kCard), k6K);
  ASSERT_TRUE(u);
  // A unit point is the card's centre as a share of the screen: 2634 + 172 = 2806 of 3008, and
  // 1551 + 43 = 1594 of 1667.
  EXPECT_DOUBLE_EQ(u->x(), 2806.0 / 3008);
  EXPECT_DOUBLE_EQ(u->y(), 1594.0 / 1667);
  // On the laptop that share puts the left edge near 1199, past the last place that fits, so it is
  // held at 1118.
  EXPECT_EQ(origin(kCard, kLaptop, *u), QPointF(1118, 825));
  EXPECT_EQ(origin(kCard, kSecond, *u), QPointF(-352, 761));

  const QPointF over[] = {{9, 0.5}, {-9, 0.5}, {0.5, 9}, {0.5, -9}};
  const QPointF onLaptop[] = {{1118, 416.5}, {8, 416.5}, {563, 825}, {563, 8}};
  const QPointF onSecond[] = {{-352, 284.5}, {-1912, 284.5}, {-1132, 761}, {-1132, -192}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(origin(kCard, kLaptop, over[i]), onLaptop[i]) << i;
    EXPECT_EQ(origin(kCard, kSecond, over[i]), onSecond[i]) << i;
  }
  EXPECT_EQ(origin(kCard, QRectF(100, 0, 300, 900), QPointF(0.9, 0.5)).x(), 108);
}

TEST(Placement, DropsSnapToTheNearestSpotAndTiesGoToTheEarlierSpot) {
  for (Spot s : allSpots()) {
    const QPointF o = origin(kCard, kLaptop, s);
    // Moves each card 20 towards the middle of the screen, so settle has to bring it back to the
    // spot it came from.
    const double dx = o.x() + 172 < kLaptop.center().x() ? 20 : -20;
    const double dy = o.y() + 43 < kLaptop.center().y() ? 20 : -20;
    const auto settled = settle(QRectF(o + QPointF(dx, dy), kCard), kLaptop);
    EXPECT_EQ(settled.saved.spot, s) << rawValue(s).toStdString();
    EXPECT_EQ(settled.frame.topLeft(), o);
  }
  // Halfway between topLeft (8, 825) and topCenter (563, 825).
  EXPECT_EQ(nearestSpot(QRectF(QPointF(285.5, 825), kCard), kLaptop), Spot::topLeft);
  const auto corner = settle(QRectF(QPointF(1100, 800), kCard), kLaptop);
  EXPECT_EQ(corner.frame.topLeft(), QPointF(1118, 825));
  // The unit point is taken after the snap: 1118 + 172 = 1290, where the drop itself would give
  // 1272.
  EXPECT_NEAR(corner.saved.unit.x(), 1290.0 / 1470, 1e-12);
  EXPECT_NEAR(corner.saved.unit.y(), 868.0 / 919, 1e-12);
  EXPECT_FALSE(unitPoint(QRectF(), QRectF()));
  // An empty screen area has no shares to work out, so settle falls back to a fixed unit point.
  EXPECT_EQ(settle(QRectF(QPointF(0, 0), kCard), QRectF()).saved.unit, QPointF(0.9, 0.95));
}

TEST(Placement, RecordDecodeTable) {
  const Saved ref{Spot::topRight, QPointF(0.9, 0.95)};
  EXPECT_EQ(decode(encode(ref)), ref);
  EXPECT_FALSE(encode(Saved{std::nullopt, QPointF(0.2, 0.3)}).contains("spot"));
  // A missing or unusable number rejects the whole record, while a bad spot loses only the spot
  // and keeps the point. Numbers stored as text are refused, though QVariant could convert them.
  struct Case {
    const char* name;
    QVariant record;
    std::optional<Saved> want;
  } cases[] = {
      {"missing", QVariant(), std::nullopt},
      {"a string", QVariant("junk"), std::nullopt},
      {"NaN", QVariantMap{{"x", std::nan("")}, {"y", 0.5}}, std::nullopt},
      {"infinite", QVariantMap{{"x", 0.5}, {"y", INFINITY}}, std::nullopt},
      {"no numbers", QVariantMap{{"spot", "topRight"}}, std::nullopt},
      {"a text number", QVariantMap{{"x", "0.5"}, {"y", 0.5}}, std::nullopt},
      {"unknown spot", QVariantMap{{"spot", "sideways"}, {"x", 0.2}, {"y", 0.3}}, Saved{std::nullopt, {0.2, 0.3}}},
      {"spot not a string", QVariantMap{{"spot", 3}, {"x", 0.2}, {"y", 0.3}}, Saved{std::nullopt, {0.2, 0.3}}},
      {"integers", QVariantMap{{"spot", "midLeft"}, {"x", 1}, {"y", qint64(0)}}, Saved{Spot::midLeft, {1, 0}}},
  };
  for (const auto& k : cases) EXPECT_EQ(decode(k.record), k.want) << k.name;
  EXPECT_EQ(origin(kCard, kLaptop, Saved{Spot::bottomLeft, QPointF(0.9, 0.9)}), QPointF(8, 8))
      << "a remembered spot wins over its unit point";
}

TEST(Placement, ScreensConvertOnceAtTheBoundary) {
  QScreen* s = QGuiApplication::primaryScreen();
  ASSERT_TRUE(s);
  const QRect g = s->geometry();
  const QRectF qt(10, 20, 344, 86);
  const QRectF bl = platform::Screens::toBottomLeft(qt);
  // 106 is 20 + 86, the rectangle's bottom edge in Qt's terms. On a screen 800 high at y = 0 the
  // result would be y = 694.
  EXPECT_EQ(bl, QRectF(10, g.y() + g.height() - 106, 344, 86));
  EXPECT_EQ(platform::Screens::toQt(bl), qt);
  EXPECT_EQ(platform::Screens::main()->frame.y(), 0) << "the primary screen's bottom edge is y = 0";
  // The left and top edges belong to the rectangle, the right and bottom ones do not, so a point
  // on the border of two adjoining rectangles falls in just one.
  EXPECT_TRUE(platform::Screens::mouseInRect({0, 5}, QRectF(0, 0, 10, 10)));
  EXPECT_FALSE(platform::Screens::mouseInRect({10, 5}, QRectF(0, 0, 10, 10)));
  EXPECT_FALSE(platform::Screens::mouseInRect({5, 0}, QRectF(0, 0, 10, 10)));
  EXPECT_TRUE(platform::Screens::mouseInRect({5, 10}, QRectF(0, 0, 10, 10)));
}

TEST_F(KitTest, PlacementAndDragSelfChecksPassAndRestoreTheStore) {
  TempHome home;
  const auto key = KXNotice::placementKey();
  // Kept as an address, since the check at the end is that the very same store is back in use.
  platform::Defaults* store = &KXNotice::placementStore();
  const QStringList placement = KXNotice::placementFailures();
  EXPECT_TRUE(placement.isEmpty()) << placement.join("\n").toStdString();
  const QStringList drag = KXNotice::dragFailures();
  EXPECT_TRUE(drag.isEmpty()) << drag.join("\n").toStdString();
  EXPECT_EQ(KXNotice::placementKey(), key);
  EXPECT_EQ(&KXNotice::placementStore(), store);
}

TEST_F(KitTest, ADragIsRememberedAndResetForgetsIt) {
  TempHome home;
  platform::Defaults* scratch = platform::Defaults::suite("notices.test.placement");
  ASSERT_TRUE(scratch);
  // A named store can still hold records from an earlier run, and the empty-store check below
  // needs a clean start.
  scratch->clear();
  KXNotice::setPlacementStore(scratch);
  KXNotice::placementKey() = QStringLiteral("TidewickNoticePlacement");
  KXNotice::show(note("Placed"));
  KXNoticePanel* p = KXNotice::panel();
  const QRectF visible = platform::Screens::main()->visibleFrame;
  // 30 in from the corner, so the place read back below, 8 in, can only come from the snap and not
  // from the drop.
  p->setFrameOrigin({visible.x() + 30, visible.y() + 30});  // dropped near the bottom left
  KXNotice::settle(p);
  ASSERT_TRUE(KXNotice::savedPlacement());
  EXPECT_EQ(KXNotice::savedPlacement()->spot, Spot::bottomLeft);
  EXPECT_EQ(KXNotice::origin(QSizeF(p->size())), QPointF(visible.x() + 8, visible.y() + 8));
  KXNotice::resetPlacement();
  EXPECT_FALSE(KXNotice::savedPlacement());

  // The reset above has emptied the store, so a key found after this settle would have been
  // written without a placement key.
  KXNotice::placementKey() = std::nullopt;
  KXNotice::settle(p);
  EXPECT_TRUE(scratch->keys().isEmpty()) << "no key, nothing stored";
  // Key and store are shared by the whole process, so both are set again for the tests that
  // follow.
  KXNotice::placementKey() = QStringLiteral("KXNotice.placement");
  KXNotice::setPlacementStore(nullptr);
}
