#include <gtest/gtest.h>

#include <QStringList>

#include "panel/MenuBarPanelAnchor.h"
#include "panel/checks/AnchorChecks.h"

namespace A = MenuBarPanelAnchor;
using Screen = A::Display;

namespace {
// The main display, and a laptop below it whose bar is `bar` points tall.
std::vector<Screen> pair(double bar = 40) {
  return {{{0, 0, 1920, 1080}, {0, 0, 1920, 1049}}, {{87, -1133, 1736, 1133}, {87, -1133, 1736, 1133 - bar}}};
}
const QRectF kLaptopButton(1610, -33, 16, 22);

// One display with its bar along the top or the bottom, and a second one to its right.
const std::vector<Screen> kTop = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1048}}};
const std::vector<Screen> kBottom = {{{0, 0, 1920, 1080}, {0, 40, 1920, 1040}}};
const std::vector<Screen> kSecond = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1048}},
                                     {{1920, 0, 1280, 1024}, {1920, 0, 1280, 996}}};
const QSizeF kPanel(300, 400);
}  // namespace

TEST(Anchor, TheEightCasesPass) {
  QStringList lines;
  EXPECT_EQ(A::selftest([&](const QString& l) { lines << l; }), 0) << lines.join('\n').toStdString();
  ASSERT_EQ(lines.size(), 8);
  for (const QString& l : lines) EXPECT_TRUE(l.startsWith("PASS panel anchor: ")) << l.toStdString();
  EXPECT_EQ(
      lines[1],
      "PASS panel anchor: a button on the laptop's own bar gets an anchor on the laptop (the measured 1:29pm case)");
}

TEST(Anchor, BarHeightIsUsedOnlyBetween20And60) {
  struct Case {
    double bar;
    double height;
  };
  // The laptop button is 22 tall: outside the range the anchor takes max(22, 24).
  const Case cases[] = {{20, 20}, {60, 60}, {19.5, 24}, {61, 24}, {40, 40}};
  for (const Case& c : cases) {
    const auto r = A::rect(kLaptopButton, {1614, -10}, pair(c.bar));
    ASSERT_TRUE(r) << c.bar;
    EXPECT_EQ(r->height(), c.height) << c.bar;
    EXPECT_EQ(r->bottom(), 0) << "the anchor's top is the display's top";
  }
}

TEST(Anchor, WidthsAndClamps) {
  // A narrow button still gives a 20-point anchor under its right edge.
  const auto narrow = A::rect({1610, -33, 8, 22}, {1614, -23}, pair());
  ASSERT_TRUE(narrow);
  EXPECT_EQ(*narrow, QRectF(1598, -40, 20, 40));
  // An anchor that would cross the clicked display's left or right edge is pushed inside.
  const auto left = A::rect({}, {88, -5}, pair());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->left(), 87);
  const auto right = A::rect({}, {1822, -5}, pair());
  ASSERT_TRUE(right);
  EXPECT_EQ(right->right(), 1823);
}

TEST(Anchor, EdgesOfADisplay) {
  const QRectF laptop = pair()[1].frame;
  struct Case {
    QPointF p;
    bool in;
  };
  const Case cases[] = {
      {{87, -500}, true},     // minX belongs
      {{1823, -500}, false},  // maxX belongs to the display on the right
      {{500, 0}, true},       // maxY belongs
      {{500, -1133}, true},   // and so does minY (a pointer test would leave it out)
      {{500, 0.5}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(A::contains(laptop, c.p), c.in) << c.p.x() << "," << c.p.y();
  // A click at the top edge of the laptop (y = its maxY = 0) lies on both displays; the main
  // display comes first and holds it, so that is the display clicked.
  EXPECT_FALSE(A::rect({}, {500, 0}, pair())) << "main display's own button rules";
  // A click at x = maxX of the left display belongs to the one on its right.
  const std::vector<Screen> side = {{{0, 0, 1000, 800}, {0, 0, 1000, 770}},
                                    {{1000, 0, 1000, 800}, {1000, 0, 1000, 770}}};
  const auto r = A::rect({100, 770, 20, 30}, {1000, 790}, side);
  ASSERT_TRUE(r);
  EXPECT_TRUE(A::contains(side[1].frame, r->center()));
}

TEST(Placement, AgainstRuleIconOrPointer) {
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    QRectF icon;
    QPointF pointer;
    bool rule;
    QRectF frame;
    A::Edge anchored;
  };
  using E = A::Edge;
  const QRectF off(-500, -500, 22, 22);  // an icon the desktop places on no display
  const Case cases[] = {
      {"rule, top bar", kTop, off, {1500, 1070}, true, {1350, 648, 300, 400}, E::top},
      {"rule, bottom bar (never: the click is not on a top bar)",
       kBottom,
       off,
       {1500, 20},
       false,
       {1350, 40, 300, 400},
       E::bottom},
      {"rule, second display", kSecond, {}, {2500, 1010}, true, {2350, 596, 300, 400}, E::top},
      {"icon, top bar", kTop, {1490, 1050, 22, 28}, {1500, 1060}, false, {1351, 648, 300, 400}, E::top},
      {"icon, bottom bar", kBottom, {1490, 5, 22, 30}, {1500, 20}, false, {1351, 40, 300, 400}, E::bottom},
      {"icon, second display", kSecond, {2490, 998, 22, 24}, {2500, 500}, false, {2351, 596, 300, 400}, E::top},
      {"pointer, top bar", kTop, {}, {1500, 1060}, false, {1350, 648, 300, 400}, E::top},
      {"pointer, bottom bar", kBottom, {}, {1500, 20}, false, {1350, 40, 300, 400}, E::bottom},
      {"pointer, second display", kSecond, {}, {2500, 300}, false, {2350, 300, 300, 400}, E::bottom},
      {"pointer at the right edge", kSecond, {}, {3199, 300}, false, {2900, 300, 300, 400}, E::bottom},
  };
  for (const Case& c : cases) {
    const A::Anchor a = A::anchor(c.icon, c.pointer, c.screens);
    EXPECT_EQ(a.rule.has_value(), c.rule) << c.name;
    const A::Placement p = A::place(kPanel, a);
    EXPECT_EQ(p.frame, c.frame) << c.name << ": " << p.frame.x() << "," << p.frame.y();
    EXPECT_EQ(p.anchored, c.anchored) << c.name;
  }
}

TEST(Placement, BesideAnIconOnASideBar) {
  const std::vector<Screen> left = {{{0, 0, 1920, 1080}, {48, 0, 1872, 1080}}};
  const A::Placement p = A::place(kPanel, A::anchor({10, 900, 28, 28}, {20, 910}, left));
  EXPECT_EQ(p.anchored, A::Edge::left);
  EXPECT_EQ(p.frame, QRectF(48, 528, 300, 400));
}

// An icon at a corner of a screen wider than tall lies about as near the side as the top: the
// tray's orientation, the band the bar keeps out of the work area, then the edge nearest in
// pixels tell which edge its bar runs along. The panel clears the bar, which reaches as far past
// the icon as the icon lies from the edge (the icons of a tray sit in its middle).
TEST(Placement, ByTheEdgeOfTheBarAtACorner) {
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    QRectF icon;
    std::optional<Qt::Orientation> tray;
    QRectF frame;
    A::Edge anchored;
  };
  using E = A::Edge;
  constexpr auto across = Qt::Horizontal, down = Qt::Vertical;
  // 1600 x 1000 with no work area of its own (i3bar, trayer); a 1920 x 1080 one whose bar along
  // the top keeps 26 points (xfce4-panel, tint2).
  const std::vector<Screen> bare = {{{0, 0, 1600, 1000}, {0, 0, 1600, 1000}}};
  const std::vector<Screen> strut = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1054}}};
  const Case cases[] = {
      // i3bar across the top, its tray at the right end: 16 points at (1581, 2) from the top left.
      {"i3bar's tray at the top right", bare, {1581, 982, 16, 16}, across, {1300, 580, 300, 400}, E::top},
      {"the same, the tray not telling", bare, {1581, 982, 16, 16}, {}, {1300, 580, 300, 400}, E::top},
      {"a bar along the bottom, its tray at the right end",
       bare,
       {1581, 2, 16, 16},
       across,
       {1300, 20, 300, 400},
       E::bottom},
      {"a tray down the right side, at its top", bare, {1582, 960, 16, 16}, down, {1280, 576, 300, 400}, E::right},
      {"a tray down the left side, at its bottom", bare, {2, 3, 16, 16}, down, {20, 0, 300, 400}, E::left},
      // A host that tells only the click: two points there, nearer the side than the top, but
      // in the band the bar along the top keeps.
      {"a click at the top right of a bar that keeps its band",
       strut,
       {1909, 1066, 2, 2},
       {},
       {1620, 654, 300, 400},
       E::top},
      // A tray in no bar, far from every edge: the bar guessed is at most the icon's size past it.
      {"a tray window in the middle", bare, {700, 600, 20, 20}, across, {560, 180, 300, 400}, E::top},
  };
  for (const Case& c : cases) {
    const A::Placement p = A::place(kPanel, A::anchor(c.icon, c.icon.center(), c.screens, c.tray));
    EXPECT_EQ(p.frame, c.frame) << c.name << ": " << p.frame.x() << "," << p.frame.y();
    EXPECT_EQ(p.anchored, c.anchored) << c.name;
  }
}

TEST(Placement, GrowingKeepsTheAnchoredEdge) {
  for (bool top : {true, false}) {
    const auto& screens = top ? kTop : kBottom;
    const QPointF pointer = top ? QPointF(1500, 1060) : QPointF(1500, 20);
    const A::Anchor a = A::anchor({}, pointer, screens);
    const A::Placement small = A::place({300, 400}, a), tall = A::place({300, 600}, a);
    if (small.anchored == A::Edge::top) EXPECT_EQ(small.frame.bottom(), tall.frame.bottom());
    else EXPECT_EQ(small.frame.top(), tall.frame.top());
    // Taller than the display: the anchored edge stays on screen.
    const A::Placement huge = A::place({300, 5000}, a);
    if (huge.anchored == A::Edge::top) EXPECT_EQ(huge.frame.bottom(), screens[0].visibleFrame.bottom());
    else EXPECT_EQ(huge.frame.top(), screens[0].visibleFrame.top());
  }
}

TEST(Placement, BadInputs) {
  // No displays at all: at the pointer, nothing to clamp to.
  const A::Placement none = A::place(kPanel, A::anchor({}, {100, 100}, {}));
  EXPECT_EQ(none.frame.size(), kPanel);
  EXPECT_FALSE(A::rect({}, {100, 100}, {}));
  // A pointer on no display: moved onto the nearest one.
  const A::Placement lost = A::place(kPanel, A::anchor({}, {5000, 5000}, kSecond));
  EXPECT_TRUE(kSecond[1].visibleFrame.contains(lost.frame));
  // An icon far off every display is not placed against.
  const A::Placement offIcon = A::place(kPanel, A::anchor({9000, 9000, 22, 22}, {100, 700}, kTop));
  EXPECT_TRUE(kTop[0].visibleFrame.contains(offIcon.frame));
}

TEST(Anchor, RememberedUntilDismissed) {
  A::remember(A::anchor({}, {1500, 1060}, kTop));
  ASSERT_TRUE(A::current());
  EXPECT_EQ(A::current()->pointer, QPointF(1500, 1060));
  A::dismissAnchor();
  EXPECT_FALSE(A::current());
}
