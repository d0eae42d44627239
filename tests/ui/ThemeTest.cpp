/*
 * Holds the palette to its contrast and hue rules by comparing the gates' printed rows with
 * expected text, then feeds the gates bad colours to prove that they can fail. Each gate ends with
 * a control row whose ok is true when a pair known to break the rule is caught. The last test
 * switches the shared appearance and checks that the colour tokens follow it.
 */
#include <gtest/gtest.h>

#include "platform/Appearance.h"
#include "ui/checks/PaletteChecks.h"

namespace {

// One pair of colours with its contrast ratio in each appearance. The order of the table matters,
// because rows are matched by index.
struct Attained {
  const char* name;
  double light, dark;
};
// The ratios the palette must reach, as the gate prints them.
const Attained kTable[] = {
    {"text on ground", 17.17, 14.85},
    {"secondary on ground", 7.59, 8.79},
    {"meta on ground", 6.30, 6.91},
    {"meta on band", 5.61, 7.47},
    {"gold on ground", 5.98, 8.61},
    {"gold on band", 5.32, 9.30},
    {"gold on band wash (strip verb hover)", 4.62, 7.92},
    {"gold on hover wash", 5.18, 7.19},
    {"text on hover wash", 14.87, 12.40},
    {"secondary on hover wash", 6.57, 7.34},
    {"text on card", 18.69, 13.53},
    {"secondary on card", 8.26, 8.01},
    {"meta on card", 6.86, 6.30},
    {"gold on card", 6.50, 7.84},
    {"gold on card wash", 5.62, 6.47},
    {"text on sidebar selection", 15.34, 9.80},
    {"ink on gold fill", 9.45, 9.45},
    {"error on ground", 6.77, 8.64},
    {"error on card", 7.37, 7.87},
    {"caution on card (notice pip, rail, mark tint)", 5.41, 6.22},
};

TEST(Palette, GateLinesMatchTheTableInBothAppearances) {
  const auto rows = Ink::contrastGate();
  // 20 pairs in 2 appearances make 40 rows, and the control is the last.
  ASSERT_EQ(rows.size(), 41u);
  for (int d = 0; d < 2; ++d) {
    for (int i = 0; i < 20; ++i) {
      const auto& t = kTable[i];
      // Only the caution row, index 19, is held to 3.0; the others need 4.5.
      const double minimum = i == 19 ? 3.0 : 4.5;
      const QString want = QStringLiteral("contrast %1 %2: %3 (>= %4)")
                               .arg(d ? "dark" : "light", t.name)
                               .arg(d ? t.dark : t.light, 0, 'f', 2)
                               .arg(minimum, 0, 'f', 1);
      // Light rows take 0 to 19 and dark rows 20 to 39, so "meta on ground" in dark is row 22.
      const auto& row = rows[d * 20 + i];
      EXPECT_EQ(row.name, want);
      EXPECT_TRUE(row.ok) << row.name.toStdString();
    }
  }
  EXPECT_EQ(rows[40].name, "control: brand gold as text on ivory must FAIL AA: 1.82");
  // True because the pair fails as it should: 1.82 is below 4.5.
  EXPECT_TRUE(rows[40].ok);
}

TEST(Palette, GateCanFail) {
  auto light = Ink::pairs(false), dark = Ink::pairs(true);
  // 3.2 is enough for the caution row alone.
  const RGB black{0, 0, 0};
  // Contrast with black is (L + 0.05) / 0.05, so a ratio of 3.2 needs a luminance of 0.11.
  // Luminance rises with the grey level, which lets a bisection find it; 60 halvings exhaust the
  // precision of a double.
  auto grey = [&](double ratio) {
    // a grey whose contrast with black is the given ratio
    const double L = ratio * 0.05 - 0.05;
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) {
      const double m = (lo + hi) / 2;
      (RGB{m, m, m}.luminance() < L ? lo : hi) = m;
    }
    return RGB{hi, hi, hi};
  };
  // dark[19] comes out as row 39 and dark[0] as row 20. Both get 3.2, which passes against 3.0 and
  // fails against 4.5.
  dark[19].foreground = black;
  dark[19].background = grey(3.2);
  dark[0].foreground = black;
  dark[0].background = grey(3.2);
  const auto rows = Ink::contrastGate(light, dark, Ink::goldFill.light, Ink::ground.light);
  EXPECT_TRUE(rows[39].ok) << rows[39].name.toStdString();
  EXPECT_FALSE(rows[20].ok) << rows[20].name.toStdString();
  EXPECT_TRUE(rows[39].name.endsWith("3.20 (>= 3.0)"));

  // A control pair that reaches AA fails the control although no row did.
  const auto passing = Ink::contrastGate(Ink::pairs(false), Ink::pairs(true), Ink::text.light, Ink::ground.light);
  // Text on ground reaches 17.17 in light, so the control no longer shows a failing pair.
  EXPECT_FALSE(passing[40].ok);
}

TEST(Palette, LuminanceAndBlendEdges) {
  EXPECT_DOUBLE_EQ(RGB{}.luminance(), 0.0);
  EXPECT_DOUBLE_EQ((RGB{1, 1, 1}.luminance()), 1.0);
  EXPECT_DOUBLE_EQ(Ink::contrast(RGB{0, 0, 0}, RGB{1, 1, 1}), 21.0);
  // Swapping the two colours must not change the ratio.
  EXPECT_DOUBLE_EQ(Ink::contrast(RGB{1, 1, 1}, RGB{0, 0, 0}), 21.0);
  EXPECT_EQ(RGB::hex(0xD9B26A), (RGB{217 / 255.0, 178 / 255.0, 106 / 255.0}));
  EXPECT_DOUBLE_EQ(Ink::blend(RGB{1, 1, 1}, RGB{0, 0, 0}, 0.07).r, 1.0 - 0.07);
}

TEST(Palette, HueGapRowsAndControl) {
  const auto rows = Ink::hueGapGate();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, QString::fromUtf8("notice cards light: caution sits 18\u00B0 of hue from positive (>= 15)"));
  EXPECT_EQ(rows[1].name, QString::fromUtf8("notice cards dark: caution sits 18\u00B0 of hue from positive (>= 15)"));
  EXPECT_EQ(rows[2].name, "notice cards control: a tone against itself fails the hue gap");
  for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name.toStdString();
  // The printed rows round to whole degrees, so 17.5 and 18.07 both read 18 there.
  EXPECT_NEAR(Ink::hueGap(Ink::gold.light, Ink::caution.light), 17.5, 0.1);
  EXPECT_NEAR(Ink::hueGap(Ink::gold.dark, Ink::caution.dark), 18.07, 0.1);
  // the shorter arc across the red end of the wheel
  const QColor a = QColor::fromHsvF(0.01f, 1, 1), b = QColor::fromHsvF(0.99f, 1, 1);
  // The hues are 3.6 and 356.4 degrees: 7.2 apart through red, where plain subtraction would give
  // 352.8.
  EXPECT_NEAR(Ink::hueGap(RGB{a.redF(), a.greenF(), a.blueF()}, RGB{b.redF(), b.greenF(), b.blueF()}), 7.2, 0.05);
  // a caution tone too close to gold fails its row
  const Pair close{Ink::gold.light, Ink::caution.dark};
  // The light half of this pair is gold itself, so the gap in the light row is 0, under the
  // required 15.
  EXPECT_FALSE(Ink::hueGapGate(Ink::gold, close)[0].ok);
}

TEST(Palette, TokensFollowTheAppearance) {
  auto& look = platform::Appearance::shared();
  int changes = 0;
  auto c = QObject::connect(&look, &platform::Appearance::changed, [&](bool) { ++changes; });
  look.setOverride(false);
  EXPECT_EQ(QColor(Color::aGround), Ink::ground.light.color());
  // Copied into a QColor now, because the token would give the dark wash after the switch below.
  const QColor washLight = Color::aWash;
  look.setOverride(true);
  EXPECT_EQ(QColor(Color::aGround), Ink::ground.dark.color());
  const QColor washDark = Color::aWash;
  EXPECT_NE(washLight.rgb(), washDark.rgb());
  EXPECT_NEAR(washDark.alphaF(), 0.07, 0.01);
  EXPECT_NEAR(QColor(Color::aHairline).alphaF(), 0.10, 0.01);
  EXPECT_EQ(QColor(Color::aOnGold), Ink::onGold.dark.color());
  // At least one, since the first override may match the appearance already in force and change
  // nothing.
  EXPECT_GE(changes, 1);
  // the portal decides once the override is lifted
  look.setPortalScheme(1);
  look.setOverride(std::nullopt);
  EXPECT_TRUE(look.dark());
  look.setPortalScheme(2);
  EXPECT_FALSE(look.dark());
  // The appearance outlives this test, so the portal value goes back to no preference and the
  // lambda, which refers to a local counter, is disconnected.
  look.setPortalScheme(0);
  QObject::disconnect(c);
}

}  // namespace
