/*
 * Checks the kit's value types without a screen or an event loop: tones, notice content, colours,
 * body text and the dwell clock. Content carries optional fields whose absence means something, so
 * the tests separate unset from explicitly false. The clock tests pass KXNoticeClock a time
 * function from FakeTime and move its t by hand, which makes spans exact and needs no waiting.
 */
#include <gtest/gtest.h>

#include "KXNoticeKit/KXNoticeClock.h"
#include "KXNoticeKit/KXNoticeContent.h"

TEST(NoticeTone, BuildsOnlyFromExactRawValues) {
  EXPECT_EQ(KXNoticeTones::fromRaw("caution"), KXNoticeTone::caution);
  EXPECT_EQ(KXNoticeTones::fromRaw("negative"), KXNoticeTone::negative);
  for (const char* bad : {"Negative", " caution", "caution ", "", "purple"})
    EXPECT_FALSE(KXNoticeTones::fromRaw(bad)) << bad;
  QStringList order;
  for (auto t : KXNoticeTones::all()) order << KXNoticeTones::raw(t);
  EXPECT_EQ(order, (QStringList{"neutral", "positive", "caution", "negative"}));
}

TEST(NoticeContent, DefaultsAndStickiness) {
  const KXNoticeContent c("Title", "Body");
  EXPECT_TRUE(c.keys.isEmpty());
  EXPECT_TRUE(c.keysNote.isEmpty());
  EXPECT_EQ(c.tone, KXNoticeTone::neutral);
  EXPECT_FALSE(c.mark || c.dwell || c.sticky || c.id || c.symbol);
  EXPECT_FALSE(c.markIsTemplate || c.markdown);
  EXPECT_TRUE(c.kind.isEmpty() && c.meta.isEmpty() && c.facts.empty() && c.actions.empty());

  // An explicit sticky wins over the tone in both directions; left unset, only the negative tone
  // makes a card sticky.
  struct Case {
    KXNoticeTone tone;
    std::optional<bool> sticky;
    bool expected;
  } cases[] = {{KXNoticeTone::neutral, {}, false},
               {KXNoticeTone::negative, {}, true},
               {KXNoticeTone::negative, false, false},
               {KXNoticeTone::positive, true, true},
               {KXNoticeTone::caution, {}, false}};
  for (const auto& k : cases) {
    KXNoticeContent n("t", "b");
    n.tone = k.tone;
    n.sticky = k.sticky;
    EXPECT_EQ(n.isSticky(), k.expected) << KXNoticeTones::raw(k.tone).toStdString();
  }
}

TEST(NoticeContent, EqualityComparesEveryField) {
  const KXNoticeContent base("t", "b");
  auto image = std::make_shared<const QImage>(4, 4, QImage::Format_ARGB32);
  auto samePicture = std::make_shared<const QImage>(*image);

  KXNoticeContent a = base, b = base;
  // Marks compare by the shared pointer, not by pixels, so a copy of an image makes a different
  // notice even though it looks the same.
  a.mark = image;
  b.mark = samePicture;
  EXPECT_NE(a, b) << "two image objects with the same pixels are different marks";
  b.mark = image;
  EXPECT_EQ(a, b);

  a = base, b = base;
  a.facts = {KXNoticeFact("Order", "A")};
  b.facts = {KXNoticeFact("Order", "B")};
  EXPECT_NE(a, b);

  a = base, b = base;
  b.sticky = false;
  EXPECT_NE(a, b) << "none differs from an explicit false";

  a = base, b = base;
  a.actions = {KXNoticeAction("open", "Open", true)};
  b.actions = {KXNoticeAction("open", "Open", false)};
  EXPECT_NE(a, b);
  a = base, b = base;
  a.dwell = 3;
  b.dwell = 3.0;
  EXPECT_EQ(a, b);
}

TEST(NoticeStyle, TonesShareAndSplitColoursAsDesigned) {
  using namespace KXNoticeStyle;
  // The kit's own palette gives neutral and positive one accent, and caution and negative one
  // ground. A colour alone therefore does not identify the tone.
  EXPECT_EQ(accent(KXNoticeTone::neutral), accent(KXNoticeTone::positive));
  EXPECT_NE(accent(KXNoticeTone::caution), accent(KXNoticeTone::neutral));
  EXPECT_NE(accent(KXNoticeTone::negative), accent(KXNoticeTone::neutral));
  EXPECT_NE(accent(KXNoticeTone::caution), accent(KXNoticeTone::negative));
  EXPECT_NE(ground(KXNoticeTone::neutral), ground(KXNoticeTone::caution));
  EXPECT_EQ(ground(KXNoticeTone::caution), ground(KXNoticeTone::negative));
  EXPECT_EQ(ground(KXNoticeTone::neutral)[0], QColor(0x1E, 0x24, 0x30));
  EXPECT_EQ(symbol(KXNoticeTone::negative), "xmark");
  EXPECT_TRUE(isNotice(KXNoticeTone::positive));
  EXPECT_FALSE(isNotice(KXNoticeTone::caution));

  // The system theme has its own accents: neutral takes ink2, so a change to the palette above
  // need not show here.
  const KXNoticeTheme sys = KXNoticeTheme::system();
  EXPECT_EQ(sys.accent(KXNoticeTone::neutral), sys.ink2);
  EXPECT_NE(sys.accent(KXNoticeTone::positive), sys.accent(KXNoticeTone::negative));
  EXPECT_EQ(sys.cornerRadius, 13);
}

TEST(NoticeContent, BodyTextReadsMarkdownOnlyWhenAskedAndFallsBackToPlain) {
  KXNoticeContent c("t", "**Done** and dusted");
  EXPECT_EQ(c.bodyText().plain(), "**Done** and dusted");
  c.markdown = true;
  const KXStyledText styled = c.bodyText();
  EXPECT_EQ(styled.plain(), "Done and dusted");
  ASSERT_FALSE(styled.spans.empty());
  EXPECT_TRUE(styled.spans[0].strong);
  EXPECT_EQ(styled.spans[0].text, "Done");

  c.body = "Run `make and wait";  // an unclosed code span: the reader refuses it
  // When the markdown cannot be read, the whole body comes back as one plain span with the
  // backtick kept, so no text is lost.
  EXPECT_EQ(c.bodyText().plain(), "Run `make and wait");
  ASSERT_EQ(c.bodyText().spans.size(), 1u);
  EXPECT_FALSE(c.bodyText().spans[0].code);
}

// A clock on a hand-turned monotonic time.
struct FakeTime {
  double t = 100;
  // The returned function points back at this object, so a FakeTime must outlive the clocks that
  // use it; the tests declare it first.
  KXNoticeClock::Now now() {
    return [this] { return t; };
  }
};

// Worked through with a dwell of 6.5: 2 seconds run and are banked, the 60 spent paused do not
// count, and 4 more make 6. The remaining share is 0.5 / 6.5, about 0.077, and the last half
// second brings it to 0.
TEST(NoticeClock, HoverHoldsTheDwellAndSpansAreBanked) {
  FakeTime time;
  KXNoticeClock clock(6.5, true, time.now());
  time.t += 2;
  clock.pause();
  time.t += 60;
  EXPECT_DOUBLE_EQ(clock.elapsed(), 2);
  EXPECT_TRUE(clock.paused());
  clock.pause();  // a second pause banks nothing more
  EXPECT_DOUBLE_EQ(clock.banked(), 2);
  clock.resume();
  time.t += 4;
  clock.resume();  // does not restart the running span
  EXPECT_NEAR(clock.elapsed(), 6, 1e-9);
  EXPECT_NEAR(clock.remaining(), 0.5 / 6.5, 1e-9);
  time.t += 0.5;
  EXPECT_EQ(clock.remaining(), 0);
  time.t += 100;
  EXPECT_EQ(clock.remaining(), 0) << "never below 0";
}

TEST(NoticeClock, EdgeDwellsAndAStoppedClock) {
  FakeTime time;
  // A dwell of zero or less has no span to divide by, so the share left is 0 from the start,
  // running or paused.
  for (double d : {0.0, -1.0}) {
    KXNoticeClock c(d, true, time.now());
    EXPECT_EQ(c.remaining(), 0);
    c.pause();
    EXPECT_EQ(c.remaining(), 0);
  }
  // A clock built stopped is not the same as a paused one: paused() stays false and the full share
  // is left until resume starts it. One second of 5 then leaves 0.8.
  KXNoticeClock stopped(5, false, time.now());
  time.t += 50;
  EXPECT_EQ(stopped.elapsed(), 0);
  EXPECT_FALSE(stopped.paused());
  EXPECT_EQ(stopped.remaining(), 1);
  stopped.resume();
  time.t += 1;
  EXPECT_NEAR(stopped.remaining(), 0.8, 1e-9);
}
