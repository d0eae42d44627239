/*
 * Tests the notice panel as a target for the mouse, and the card as something drawn and read
 * aloud. PanelRig turns screen points into Qt mouse events, sends them straight to the panel and
 * counts the hooks that answer. The card tests need no panel: they build a card and read its
 * button frames, label, rail state and rendered pixels. Screen points and panel frames have y
 * going up from the bottom while Qt's go down from the top, so the rig converts each point before
 * sending it.
 */
#include <QAccessible>
#include <QMouseEvent>

#include "KXNoticeKit/KXNoticeCard.h"
#include "KXNoticeKit/checks/KXNoticeChecks.h"
#include "KitFixture.h"
#include "platform/Screens.h"

namespace {
// A panel off screen at (400, 400) with counting hooks; events go in as screen points.
struct PanelRig {
  // The rig owns the panel, so each test or table case that makes a rig starts with a fresh panel
  // and zero counts.
  std::unique_ptr<KXNoticePanel> panel{KXNotice::makePanel()};
  int clicks = 0, dragEnds = 0;
  PanelRig() {
    panel->setFrame(QRectF(400, 400, 344, 86));
    // The hooks hold this rig's address, so a rig has to stay where it was built.
    panel->onClick = [this] { ++clicks; };
    panel->onDragEnd = [this](KXNoticePanel*) { ++dragEnds; };
  }
  bool send(QEvent::Type type, QPointF screen, Qt::MouseButton button = Qt::LeftButton,
            Qt::MouseButtons held = Qt::LeftButton) {
    const QPointF global = platform::Screens::toQt(screen);
    // Worked out from where the panel is at this moment. Once a drag has moved the panel, the same
    // screen point gives a different local position, as it would with a real pointer.
    const QPointF local = global - QPointF(panel->geometry().topLeft());
    // As in Qt's own events, a move names no button as its cause and only lists those held, and a
    // release of the one button leaves none held.
    QMouseEvent e(type, local, local, global, type == QEvent::MouseMove ? Qt::NoButton : button,
                  type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : held, Qt::NoModifier);
    // Events start out accepted, so the flag is cleared first; afterwards it tells whether
    // anything took the event.
    e.setAccepted(false);
    QCoreApplication::sendEvent(panel.get(), &e);
    return e.isAccepted();
  }
  QPointF origin() const { return QPointF(panel->frame().x(), panel->frame().y()); }
};
}  // namespace

TEST(NoticePanel, ClickOrDragByTravelFromThePress) {
  // (2, 2) is about 2.83 long and stays a click, while (3, 0) is 3 long and drags. Adding the two
  // axes would give 4 for the first and make it a drag.
  struct Case {
    QPointF travel;
    bool drag;
    // Qt delivers whole logical pixels to widgets, so the table keeps to whole points.
  } cases[] = {{{2, 2}, false}, {{-2, 2}, false}, {{3, 0}, true}, {{0, -3}, true}, {{200, 80}, true}};
  for (const auto& k : cases) {
    PanelRig rig;
    const QPointF press(500, 440);
    rig.send(QEvent::MouseButtonPress, press);
    rig.send(QEvent::MouseMove, press + k.travel);
    EXPECT_EQ(rig.panel->isDragging(), k.drag);
    rig.send(QEvent::MouseButtonRelease, press + k.travel);
    EXPECT_FALSE(rig.panel->isDragging());
    EXPECT_EQ(rig.dragEnds, k.drag ? 1 : 0) << k.travel.x() << "," << k.travel.y();
    EXPECT_EQ(rig.clicks, k.drag ? 0 : 1);
    // The panel moves by the whole travel, with nothing taken off for the threshold: (3, 0) puts
    // it at (403, 400). A click leaves it in place.
    EXPECT_EQ(rig.origin(), k.drag ? QPointF(400, 400) + k.travel : QPointF(400, 400));
  }
}

TEST(NoticePanel, ADragContinuesBackInsideTheThresholdAndFollowsWithoutDrift) {
  PanelRig rig;
  rig.send(QEvent::MouseButtonPress, {500, 440});
  rig.send(QEvent::MouseMove, {560, 470});
  // Only (1, 1) from the press, which would count as a click had no drag begun. Once begun, a drag
  // lasts until the button is up.
  rig.send(QEvent::MouseMove, {501, 441});
  EXPECT_TRUE(rig.panel->isDragging());
  EXPECT_EQ(rig.origin(), QPointF(401, 401));
  rig.send(QEvent::MouseMove, {700, 520});
  rig.send(QEvent::MouseButtonRelease, {700, 520});
  // The origin comes from the press, not from adding up moves: (700, 520) - (500, 440) = (200,
  // 80), added to (400, 400). Summed steps could drift.
  EXPECT_EQ(rig.origin(), QPointF(600, 480));
  EXPECT_EQ(rig.dragEnds, 1);
}

TEST(NoticePanel, ALostReleaseEndsTheDragOnce) {
  {
    PanelRig rig;  // the button came up somewhere else: the next move has no button held
    rig.send(QEvent::MouseButtonPress, {500, 440});
    rig.send(QEvent::MouseMove, {520, 440});
    // A move with no button held is the only sign that the release was missed. It ends the drag,
    // and the release sent later must not count as a second end or as a click.
    rig.send(QEvent::MouseMove, {530, 440}, Qt::NoButton, Qt::NoButton);
    EXPECT_FALSE(rig.panel->isDragging());
    EXPECT_EQ(rig.dragEnds, 1);
    rig.send(QEvent::MouseButtonRelease, {530, 440});
    EXPECT_EQ(rig.dragEnds, 1);
    EXPECT_EQ(rig.clicks, 0);
  }
  {
    PanelRig rig;  // the panel went away under the pointer
    // The panel has to be visible first, as hiding a hidden widget does nothing in Qt and would
    // not end the drag.
    rig.panel->show();
    rig.send(QEvent::MouseButtonPress, {500, 440});
    rig.send(QEvent::MouseMove, {520, 440});
    rig.panel->hide();
    EXPECT_FALSE(rig.panel->isDragging());
    EXPECT_EQ(rig.dragEnds, 1);
    rig.send(QEvent::MouseButtonRelease, {520, 440});
    EXPECT_EQ(rig.clicks, 0) << "a release after the loss is a stray";
  }
}

TEST(NoticePanel, StrayEventsAndOtherButtonsAreNotItsBusiness) {
  PanelRig rig;
  // Without a press before them, a move and a release must neither move the panel nor reach a
  // hook.
  rig.send(QEvent::MouseMove, {600, 500});
  rig.send(QEvent::MouseButtonRelease, {600, 500});
  EXPECT_EQ(rig.clicks + rig.dragEnds, 0);
  EXPECT_EQ(rig.origin(), QPointF(400, 400));
  EXPECT_FALSE(rig.send(QEvent::MouseButtonPress, {500, 440}, Qt::RightButton, Qt::RightButton))
      << "right-button presses go on to the widgets";
  EXPECT_EQ(KXNotice::focusFailures(), QStringList());
}

TEST(NoticePanel, ClickPositionsArriveInThePanelsOwnFrame) {
  PanelRig rig;
  std::optional<QPointF> at;
  // Once onClickAt is set the click goes there alone, so the rig's onClick count stays at 0. The
  // point is relative to the panel's origin: (420, 420) - (400, 400) = (20, 20).
  rig.panel->onClickAt = [&](QPointF p) { at = p; };
  rig.send(QEvent::MouseButtonPress, {420, 420});
  rig.send(QEvent::MouseButtonRelease, {420, 420});
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, QPointF(20, 20));
  EXPECT_EQ(rig.clicks, 0);
}

namespace {
// A card with a fixed width of 344 and no click or action hook. The frames pointer is kept in the
// card's callback, so what it points to has to outlive the card; with null the reports are
// dropped.
std::unique_ptr<KXNoticeCard> card(const KXNoticeContent& c, KXNoticeButtonFrames* frames = nullptr,
                                   bool still = false) {
  return std::make_unique<KXNoticeCard>(
      c, KXNoticeTheme::system(), std::make_shared<KXNoticeClock>(6.5, true), 344, nullptr, nullptr,
      [frames](const KXNoticeButtonFrames& f) {
        if (frames) *frames = f;
      },
      still);
}
}  // namespace

TEST(NoticeCard, ButtonsReportFramesFromTheTopLeftCorner) {
  KXNoticeContent c("Update ready", "Version 2 is ready to install.");
  c.actions = {KXNoticeAction("later", "Later"), KXNoticeAction("go", "Go", true)};
  KXNoticeButtonFrames frames;
  auto v = card(c, &frames);
  ASSERT_EQ(frames.keys(), (QStringList{"go", "later"}));
  const QRectF go = frames["go"], later = frames["later"];
  EXPECT_GE(go.width(), 74) << "a primary button is at least 74 wide";
  EXPECT_GE(go.height(), 26);
  // The trailing margin is 12, so the last button ends at 332. A Go button of exactly 74 would
  // start at 258, and Later, with a gap of 6, would end at 252.
  EXPECT_NEAR(go.right(), 344 - 12, 0.01) << "buttons sit at the trailing edge";
  EXPECT_NEAR(later.right() + 6, go.left(), 0.01);
  EXPECT_LT(go.bottom(), v->height());
  EXPECT_GT(go.top(), 40);
  EXPECT_EQ(v->width(), 344);
}

TEST(NoticeCard, HeadCrossRailAndLabel) {
  KXNoticeContent plain("Title only", "");
  KXNoticeContent negative("Failed", "It broke.");
  negative.tone = KXNoticeTone::negative;
  negative.facts = {KXNoticeFact("Order", "1234"), KXNoticeFact("To", "Home", true)};
  // Each variant adds one thing to the negative notice, so a cross that goes missing has one
  // cause: an action or a meta text is enough to remove it.
  KXNoticeContent negativeWithAction = negative;
  negativeWithAction.actions = {KXNoticeAction("retry", "Retry")};
  KXNoticeContent negativeWithMeta = negative;
  negativeWithMeta.meta = "E42";

  EXPECT_FALSE(card(plain)->showsDismissCross());
  EXPECT_TRUE(card(negative)->showsDismissCross());
  EXPECT_FALSE(card(negativeWithAction)->showsDismissCross());
  EXPECT_FALSE(card(negativeWithMeta)->showsDismissCross());

  EXPECT_EQ(card(plain)->accessibleLabel(), "Title only");
  // The label runs title, facts, body. Stops are added between the parts, but the body's own is
  // not doubled, and an empty body adds nothing.
  EXPECT_EQ(card(negative)->accessibleLabel(), "Failed. Order 1234. To Home. It broke.");

  EXPECT_EQ(card(negative)->railFraction(), 1) << "a sticky card's rail never runs out";
  EXPECT_FALSE(card(negative)->railRunning());
  // The plain card's rail does run, as shown below, so it is the still flag alone that keeps the
  // rail full and idle here.
  EXPECT_EQ(card(plain, nullptr, true)->railFraction(), 1);
  EXPECT_FALSE(card(plain, nullptr, true)->railRunning());
  auto running = card(plain);
  EXPECT_FALSE(running->railRunning()) << "a card not on screen has nothing to animate";
  running->show();
  EXPECT_TRUE(running->railRunning());
  running->clock()->pause();
  EXPECT_FALSE(running->railRunning()) << "the rail freezes while the pointer rests";
  running->clock()->resume();
  EXPECT_TRUE(running->railRunning());
}

// A rail tick paints the band alone; it must look exactly as the full card does there.
TEST(NoticeCard, ARailRepaintMatchesTheFullCard) {
  double t = 0;
  KXNoticeContent c("Refreshed", "Everything is up to date.");
  // The clock reads t through the lambda, so setting t moves time on without any waiting. t is
  // declared first and so outlives the card that reads it.
  KXNoticeCard v(c, KXNoticeTheme::system(), std::make_shared<KXNoticeClock>(10, true, [&] { return t; }));
  t = 4;  // 60 per cent of the rail left
  const QRect band = v.railRect();
  EXPECT_EQ(band, QRect(0, v.height() - 2, 344, 2));
  QImage full(v.size(), QImage::Format_ARGB32_Premultiplied), railOnly(v.size(), QImage::Format_ARGB32_Premultiplied);
  full.fill(Qt::transparent);
  railOnly.fill(Qt::transparent);
  v.render(&full);
  // The offset puts the band at the same place as in the full picture, so the two copies below
  // compare like with like.
  v.render(&railOnly, band.topLeft(), QRegion(band));
  EXPECT_EQ(full.copy(band), railOnly.copy(band));
  // With 60 per cent of 344 left the rail reaches to about x = 206, so 10 lies on it and 340
  // beyond. This also shows that the bands compared above were not both blank.
  EXPECT_NE(full.pixel(340, band.y()), full.pixel(10, band.y())) << "the rail has run down at its end";
}

TEST(NoticeCard, LongTextWrapsInsteadOfWidening) {
  const auto shortCard = card(KXNoticeContent("Short", "One line."));
  KXNoticeContent longer("A title long enough that it has to wrap onto a second line",
                         QString("A body that goes on and on. ").repeated(6));
  longer.keys = {"Ctrl", "Shift", "K"};
  longer.keysNote = "to open";
  const auto longCard = card(longer);
  EXPECT_EQ(longCard->width(), 344);
  EXPECT_GT(longCard->height(), shortCard->height() + 40);
  QImage img(longCard->size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  // DrawChildren alone leaves out the window background that render would otherwise fill in, so
  // the opaque pixels below can only come from the card's own painting.
  longCard->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(img.pixelColor(172, longCard->height() / 2).alpha(), 255) << "the card paints its ground";
  EXPECT_EQ(img.pixelColor(172, longCard->height() - 1).alpha(), 255) << "the rail fills the window's bottom row";
}

TEST(NoticeCard, ScreenReadersGetTheLabelAndEveryAction) {
  KXNoticeContent c("Update ready", "Version 2 is ready.");
  c.actions = {KXNoticeAction("later", "Later"), KXNoticeAction("go", "Install", true)};
  QString action;
  bool clicked = false;
  KXNoticeCard v(
      c, KXNoticeTheme::system(), std::make_shared<KXNoticeClock>(6.5, true), 344, [&] { clicked = true; },
      [&](const QString& id) { action = id; });
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&v);
  ASSERT_TRUE(a && a->actionInterface());
  EXPECT_EQ(a->text(QAccessible::Name), "Update ready. Version 2 is ready.");
  EXPECT_EQ(a->actionInterface()->actionNames(),
            (QStringList{QAccessibleActionInterface::pressAction(), "Later", "Install"}));
  // Assistive tools ask for an action by the label they were given, while the host's hook gets the
  // id: "Install" arrives as "go".
  a->actionInterface()->doAction("Install");
  EXPECT_EQ(action, "go");
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(clicked);
}

TEST(NoticeCard, StyledBodySpansKeepTheBodysDimInk) {
  const QString name = KXNotice::appName();
  // The name is shared by the whole process, so the old one is kept and put back as soon as the
  // card is rendered.
  KXNotice::setAppName("");  // no head text: the only ink left would come from the body
  // U+2588 fills its whole cell, which leaves many pixels in the pure text colour instead of
  // blends at the edges of letters.
  const QString block(4, QChar(0x2588));
  KXNoticeContent c(" ", "**" + block + "** *" + block + "* `" + block + "` [" + block + "](x)");
  c.markdown = true;
  const auto v = card(c, nullptr, true);
  QImage img(v->size(), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  v->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  KXNotice::setAppName(name);
  int dim = 0, ink = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      // The mask drops alpha, so only the colour is compared.
      const QRgb p = img.pixel(x, y) & 0xFFFFFF;
      dim += p == (KXNoticeStyle::dim().rgb() & 0xFFFFFF);
      ink += p == (KXNoticeStyle::ink().rgb() & 0xFFFFFF);
    }
  EXPECT_GT(dim, 100) << "strong, emphasis, code and link text is drawn in the body's ink";
  EXPECT_EQ(ink, 0);
}
