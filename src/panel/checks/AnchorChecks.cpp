/*
 * Runs the anchor rule on two fixed displays whose y grows upwards, so each bar is the strip
 * between the top of the usable area and the top of the frame. An empty result means the button
 * keeps its own rectangle.
 */
#include "panel/checks/AnchorChecks.h"

#include <cmath>
#include <vector>

#include "panel/MenuBarPanelAnchor.h"

namespace MenuBarPanelAnchor {

int selftest(const std::function<void(const QString&)>& print) {
  // The main display above a laptop display whose bar is 40 points tall, its top at y = 0.
  const std::vector<Display> screens = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1049}},
                                        {{87, -1133, 1736, 1133}, {87, -1133, 1736, 1093}}};
  const QRectF laptop = screens[1].frame;
  int failed = 0;
  auto check = [&](bool ok, const char* sentence) {
    if (!ok) ++failed;
    // Without a printer the failures are still counted.
    if (print)
      print(QString::fromLatin1(ok ? "PASS " : "FAIL ") + QStringLiteral("panel anchor: ") +
            QString::fromUtf8(sentence));
  };
  auto onLaptop = [&](const std::optional<QRectF>& r, const QRectF& expected) {
    return r && contains(laptop, r->center()) && *r == expected;
  };
  const QRectF mainButton(1600, 1049, 30, 31), laptopButton(1610, -33, 16, 22);

  check(!rect(mainButton, {1615, 1065}, screens), "a click on the main display's bar keeps the button");
  // The 16-point button widens to 20 with its right edge kept: 1610 + 16 = 1606 + 20 = 1626.
  const auto own = rect(laptopButton, {1614, -23}, screens);
  check(onLaptop(own, {1606, -40, 20, 40}),
        "a button on the laptop's own bar gets an anchor on the laptop (the measured 1:29pm case)");
  check(own && std::abs(own->right() - laptopButton.right()) <= 0.5, "that anchor sits under the button");
  // bottom() is y + height, here the bar's upper edge: -40 + 40 = 0.
  check(own && own->height() == 40 && own->bottom() == 0, "it is the laptop bar's own height (40 pt)");
  check(onLaptop(rect(mainButton, {1503, -15}, screens), {1503, -40, 30, 40}),
        "a main-display button clicked on the laptop bar opens on the laptop");
  // With no button width to take, the anchor is 20 wide and centred on the click: 1503 - 10 =
  // 1493.
  check(onLaptop(rect({}, {1503, -15}, screens), {1493, -40, 20, 40}),
        "a button with no window still opens where the click was");
  // The laptop's bar starts at -1133 + 1093 = -40, far above -600.
  check(!rect(laptopButton, {900, -600}, screens),
        "negative control: a pointer below the bar (keyboard open) keeps the button");
  check(!rect(laptopButton, {-5000, -5000}, screens), "negative control: a pointer on no display keeps the button");
  return failed;
}

}  // namespace MenuBarPanelAnchor
