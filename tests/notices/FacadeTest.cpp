/*
 * Exercises the KXNotice functions that put notices up, queue them and take them down. QueueTest
 * works on the detached path, where the rules act on the shared state without a panel; the KitTest
 * cases that show cards use the real panel, its fades and its ticker, and so must run the event
 * loop with spinUntil. A shown notice becomes current or waits in the queue, and dismissal,
 * withdrawal or an expired dwell ends it. All of them share the one state object, which the
 * fixture resets around each test.
 */
#include "KitFixture.h"

#include <QPaintEvent>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <thread>
#include "KXNoticeKit/KXNoticeCard.h"
#include "KXNoticeKit/checks/KXNoticeChecks.h"

using KXNotice::detail::state;

// Queue rules on the kit's detached path: the same enqueue logic, without the screen.
class QueueTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // Raised after the base SetUp, because its reset sets detached to 0 and would send the test to
    // the real screen path.
    ++state().detached;
  }
};

TEST_F(QueueTest, RulesForIdsAndTheBoundedQueue) {
  struct Case {
    const char* name;
    std::optional<KXNoticeContent> showing;
    std::vector<KXNoticeContent> queued;
    KXNoticeContent incoming;
    bool presented;
    QStringList queueAfter;
    QString currentAfter;
  };
  // The queue holds four, and the newcomer is weighed with those waiting. When a fifth arrives the
  // oldest non-sticky one goes: 1 to 4 plus 5 leave 2 to 5, and a plain 5 behind four stickies is
  // itself dropped. Sticky notices are not dropped for room, so five stickies all stay and the
  // limit is exceeded. An id is held once: a newcomer with the same id removes the queued one and
  // takes the card's place or joins the end.
  const Case cases[] = {
      {"nothing showing presents at once", {}, {}, note("New", "x"), true, {}, "New"},
      {"same id as the card replaces it in place",
       note("Refreshing", "refresh"),
       {note("Old refresh", "refresh")},
       note("Up to date", "refresh"),
       true,
       {},
       "Up to date"},
      {"same id as a queued one moves behind the rest",
       note("Shown", "other"),
       {note("No id"), note("Old refresh", "refresh")},
       note("New refresh", "refresh"),
       false,
       {"No id", "New refresh"},
       "Shown"},
      {"a fifth drops the oldest non-sticky",
       note("Shown"),
       {note("1"), note("2"), note("3"), note("4")},
       note("5"),
       false,
       {"2", "3", "4", "5"},
       "Shown"},
      {"four sticky and a plain fifth drop the fifth",
       note("Shown"),
       {note("1", {}, true), note("2", {}, true), note("3", {}, true), note("4", {}, true)},
       note("5"),
       false,
       {"1", "2", "3", "4"},
       "Shown"},
      {"four sticky and a sticky fifth all stay",
       note("Shown"),
       {note("1", {}, true), note("2", {}, true), note("3", {}, true), note("4", {}, true)},
       note("5", {}, true),
       false,
       {"1", "2", "3", "4", "5"},
       "Shown"},
      {"a plain one among stickies goes, wherever it waits",
       note("Shown"),
       {note("1", {}, true), note("2", {}, true), note("3"), note("4", {}, true)},
       note("5", {}, true),
       false,
       {"1", "2", "4", "5"},
       "Shown"},
      {"five sticky waiting and a plain sixth drop the sixth",
       note("Shown"),
       {note("1", {}, true), note("2", {}, true), note("3", {}, true), note("4", {}, true), note("5", {}, true)},
       note("6"),
       false,
       {"1", "2", "3", "4", "5"},
       "Shown"},
  };
  for (const auto& k : cases) {
    auto& s = state();
    // Both the card and the queue are overwritten for each case, so no case depends on what the
    // one before it left.
    s.current = k.showing;
    s.waiting.assign(k.queued.begin(), k.queued.end());
    EXPECT_EQ(KXNotice::enqueue(k.incoming, k.showing.has_value()), k.presented) << k.name;
    EXPECT_EQ(titles(s.waiting), k.queueAfter) << k.name;
    ASSERT_TRUE(s.current) << k.name;
    EXPECT_EQ(s.current->title, k.currentAfter) << k.name;
  }
}

TEST_F(QueueTest, WithdrawByIdInQueueOnScreenOrNowhere) {
  auto& s = state();
  s.current = note("A", "need.a");
  s.waiting = {note("B", "need.b"), note("C")};
  EXPECT_TRUE(KXNotice::withdraw("need.b"));
  EXPECT_EQ(titles(s.waiting), QStringList{"C"});
  EXPECT_EQ(s.current->title, "A") << "a queued id leaves the card alone";
  EXPECT_FALSE(KXNotice::withdraw("need.other"));
  EXPECT_EQ(s.current->title, "A");
  EXPECT_TRUE(KXNotice::withdraw("need.a"));
  // The card is gone although C still waits: on the detached path, withdrawing the card does not
  // at once bring up the next.
  EXPECT_FALSE(s.current);
}

TEST(NoticeHit, SmallestIdWinsAndFarEdgesAreOutside) {
  const KXNoticeButtonFrames frames{{"open", QRectF(10, 10, 80, 20)}, {"dismiss", QRectF(50, 10, 80, 20)}};
  // At x 60 the two frames overlap, and "dismiss" wins because it sorts before "open", whatever
  // order the frames were given in. Left and top edges belong to a button, right and bottom do
  // not: 50 + 80 puts 130 outside, and 10 + 20 puts 30 outside.
  EXPECT_EQ(KXNotice::hit({60, 15}, frames), std::optional<QString>("dismiss"));
  EXPECT_EQ(KXNotice::hit({10, 10}, frames), std::optional<QString>("open"));
  EXPECT_FALSE(KXNotice::hit({130, 15}, frames)) << "right edge";
  EXPECT_FALSE(KXNotice::hit({20, 30}, frames)) << "bottom edge";
  EXPECT_FALSE(KXNotice::hit({20, 15}, {}));
}

TEST_F(KitTest, HeadlessIsDecidedFromExactFlagsOnly) {
  // A flag must be a whole argument, so "--shots" and a link that ends in "-shot" do not count.
  // The first argument is the program's own name and is skipped, even when it reads "--selftest".
  struct Case {
    QStringList args;
    bool headless;
  } cases[] = {
      {{"tidewick", "--selftest"}, true},
      {{"tidewick", "--shot", "/tmp/out"}, true},
      {{"tidewick", "--selftest-profile"}, true},
      {{"tidewick", "tidewick://auth?x=-shot"}, false},
      {{"tidewick", "tidewick://a-shot"}, false},
      {{"tidewick", "--shots"}, false},
      {{"tidewick", "--render-x"}, false},
      {{"/opt/--selftest/tidewick"}, false},
      {{"--selftest"}, false},
  };
  for (const auto& k : cases) {
    KXNotice::decideHeadless(k.args);
    EXPECT_EQ(KXNotice::isHeadless(), k.headless) << k.args.join(' ').toStdString();
  }
  // Headless, show still records the notice in lastShown, which lets a check read it, but nothing
  // becomes current or queues.
  KXNotice::decideHeadless({"tidewick", "--selftest"});
  KXNotice::show(note("Quiet"));
  EXPECT_EQ(KXNotice::lastShown()->title, "Quiet");
  EXPECT_FALSE(KXNotice::current());
  EXPECT_TRUE(KXNotice::waiting().empty());
  // The headless choice is not part of what the fixture resets. Without this call, later tests on
  // the real screen path would find no card.
  KXNotice::decideHeadless(QCoreApplication::arguments());
  ASSERT_FALSE(KXNotice::isHeadless());
}

// The real screen path: panel, fades, ticker.
TEST_F(KitTest, ShowPutsANonActivatingCardUpAndItsDwellTakesItDown) {
  KXNoticeContent c = note("Quick", "quick");
  // Set directly, since a dwell read by fromQuery is raised to at least 2 and could not test the
  // zero case.
  c.dwell = 0;
  KXNotice::show(c);
  KXNoticePanel* p = KXNotice::panel();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->isVisible());
  EXPECT_TRUE(p->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_EQ(p->width(), KXNotice::cardWidth);
  EXPECT_TRUE(KXNotice::tickerRunning());
  EXPECT_FALSE(QApplication::focusWidget()) << "showing a card gave nobody the focus";
  // Counted in ticks, not time: whenever the first tick comes, the card is gone after it.
  QPointer<QTimer> ticker = state().ticker;
  ASSERT_TRUE(ticker);
  QObject context;
  std::optional<bool> goneAtFirstTick;
  // Qt calls slots in the order they were connected, so this one runs after those connected during
  // show and sees the result of the tick. The context object ends the connection when the test
  // returns, as the lambda refers to local variables.
  QObject::connect(ticker, &QTimer::timeout, &context, [&] {
    if (!goneAtFirstTick) goneAtFirstTick = !KXNotice::current();
  });
  ASSERT_TRUE(spinUntil([&] { return goneAtFirstTick.has_value(); }));
  EXPECT_TRUE(*goneAtFirstTick) << "dwell 0 ends at the first tick";
  EXPECT_TRUE(spinUntil([p] { return !p->isVisible(); })) << "the fade-out orders the panel out";
}

namespace {
// Searches all descendants of root but not root itself, and knows nothing of timers owned
// elsewhere; that is why the test also asks tickerRunning.
QList<QTimer*> activeTimers(QObject* root) {
  QList<QTimer*> out;
  for (QTimer* t : root->findChildren<QTimer*>())
    if (t->isActive()) out << t;
  return out;
}
}  // namespace

// Once its card has gone, nothing of the kit wakes the process; while it shows, each tick
// repaints the rail alone.
TEST_F(KitTest, AHiddenCardKeepsNoTimerAndATickPaintsOnlyTheRail) {
  // The cards' time stands still until the test moves it, so a dwell cannot run out before the
  // ticks were watched, however slowly the paints come.
  auto now = std::make_shared<double>(0);
  // The lambda holds its own share of the number, so the clock stays valid for as long as the kit
  // keeps it.
  KXNotice::setCardClock([now] { return *now; });
  struct Ending {
    const char* name;
    double dwell;
    bool dismiss;
  };
  for (const Ending& e : {Ending{"dwell runs out", 0.4, false}, Ending{"dismissed", 30, true}}) {
    // Every card's paints, from before the card is shown, so its first one is seen too; the
    // filter goes with the log.
    struct PaintLog : QObject {
      QList<std::pair<QObject*, QRect>> paints;
      bool eventFilter(QObject* o, QEvent* ev) override {
        if (ev->type() == QEvent::Paint && qobject_cast<KXNoticeCard*>(o))
          paints << std::pair(o, static_cast<QPaintEvent*>(ev)->rect());
        // Returning false lets the event go on to the card; true would swallow the paint.
        return false;
      }
    } log;
    qApp->installEventFilter(&log);
    KXNoticeContent c = note("Rail");
    c.dwell = e.dwell;
    KXNotice::show(c);
    KXNoticePanel* p = KXNotice::panel();
    ASSERT_TRUE(p);
    auto* card = qobject_cast<KXNoticeCard*>(p->content());
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->railRunning()) << e.name;
    // What this card painted after its first full paint; empty until that came.
    auto afterFull = [&] {
      QList<QRect> rects;
      bool full = false;
      for (const auto& [o, r] : log.paints) {
        // The filter sits on the application and may also see an earlier card, so only paints of
        // this card count. Partial paints before its first full one are left out as well.
        if (o != card) continue;
        if (full) rects << r;
        else full = r == card->rect();
      }
      return std::pair(full, rects);
    };
    // Two paints after the full one are awaited, so the rail is judged on repeated ticks. The
    // filter then comes off before the card is ended, which keeps paints made during the fade out
    // of the check.
    const bool ticked = spinUntil([&] { return afterFull().second.size() >= 2; });
    qApp->removeEventFilter(&log);
    EXPECT_TRUE(afterFull().first) << e.name << ": the card was painted whole first";
    EXPECT_TRUE(ticked) << e.name;
    for (const QRect& r : afterFull().second) EXPECT_EQ(r, card->railRect()) << e.name;
    // The rail is the bottom two pixel rows across the full width: on a card 90 high it starts at
    // y 88.
    EXPECT_EQ(card->railRect(), QRect(0, card->height() - 2, card->width(), 2));

    if (e.dismiss) KXNotice::dismiss();
    else *now += e.dwell + 1;
    ASSERT_TRUE(spinUntil([p] { return !p->isVisible(); })) << e.name;
    EXPECT_FALSE(card->railRunning()) << e.name;
    EXPECT_EQ(activeTimers(p), QList<QTimer*>{}) << e.name;
    EXPECT_FALSE(KXNotice::tickerRunning()) << e.name;
  }
}

TEST_F(KitTest, StickyCardsHaveNoTickerAndHoverHoldsTheCard) {
  KXNoticeContent sticky = note("Failed", "fail");
  sticky.tone = KXNoticeTone::negative;
  KXNotice::show(sticky);
  EXPECT_FALSE(KXNotice::tickerRunning());

  // The same id avoids the queue, and the neutral tone makes the new card non-sticky, so the
  // ticker has to start on a replacement too. The clock is paused directly, in place of a real
  // pointer, and the wait then runs its full limit because its condition is never true.
  KXNoticeContent brief = note("Brief", "fail");
  brief.dwell = 0.3;
  KXNotice::show(brief);  // same id: replaces the sticky card in place
  ASSERT_EQ(KXNotice::current()->title, "Brief");
  EXPECT_TRUE(KXNotice::tickerRunning());
  KXNotice::currentClock()->pause();  // the pointer rests on the card
  spinUntil([] { return false; }, 700);
  EXPECT_TRUE(KXNotice::current()) << "a paused clock never expires";
  KXNotice::currentClock()->resume();
  EXPECT_TRUE(spinUntil([] { return !KXNotice::current(); }));
}

// Second has no id and so waits behind First. Dismissing First empties the current slot at once
// while its panel still fades, and Third takes that slot ahead of the queue. Second comes up only
// when Third has been dismissed in turn.
TEST_F(KitTest, ANoticeDuringTheFadeOutGoesFirstAndTheQueueFollows) {
  KXNotice::show(note("First"));
  KXNotice::show(note("Second"));
  EXPECT_EQ(titles(KXNotice::waiting()), QStringList{"Second"});
  KXNotice::dismiss();  // First starts fading
  KXNotice::show(note("Third"));
  EXPECT_EQ(KXNotice::current()->title, "Third") << "nothing counts as showing during a fade";
  KXNotice::dismiss();
  EXPECT_TRUE(spinUntil([] { return KXNotice::current() && KXNotice::current()->title == "Second"; }));
}

TEST_F(KitTest, ClicksRouteByPositionToActionsOrTheCard) {
  QString clicked, action;
  QObject heard;
  QObject::connect(&KXNotice::clicks(), &KXNoticeClicks::onClick, &heard,
                   [&](const KXNoticeContent& c) { clicked = c.title; });
  QObject::connect(&KXNotice::clicks(), &KXNoticeClicks::onAction, &heard,
                   [&](const KXNoticeContent&, const QString& id) { action = id; });
  KXNoticeContent c = note("With buttons");
  c.actions = {KXNoticeAction("later", "Later"), KXNoticeAction("open", "Open", true)};
  KXNotice::show(c);
  KXNoticePanel* p = KXNotice::panel();
  ASSERT_TRUE(p && p->onClickAt);
  const QRectF open = KXNotice::buttonFrames().value("open");
  ASSERT_FALSE(open.isEmpty());
  const double h = p->content()->height();
  // Button frames count y from the top and the panel counts it from the bottom, so y becomes h
  // minus y. Without the flip the click would land at the mirrored height.
  p->onClickAt(QPointF(open.center().x(), h - open.center().y()));  // panel frame: origin bottom left
  EXPECT_EQ(action, "open");
  EXPECT_TRUE(clicked.isEmpty());

  KXNotice::show(c);
  // This point is 20 in from the top left corner, outside the buttons, so the click goes to the
  // card's own signal.
  p->onClickAt(QPointF(20, h - 20));
  EXPECT_EQ(clicked, "With buttons");

  KXNotice::show(note("Plain"));
  EXPECT_FALSE(p->onClickAt) << "a card without buttons takes bare clicks";
}

// Sets up a visible card, a queue of two and one accepted post, then runs the self-test in the
// middle of it. The decoy has an empty title, which the lint rejects as it should, so the run
// reports no failures and the live state can be compared on its own.
TEST_F(KitTest, SelfTestsLeaveTheVisibleCardAndTheRateWindowAlone) {
  KXNotice::show(note("On screen", "live"));
  KXNotice::show(note("Queued"));
  KXNotice::receive(
      {}, [](const QMap<QString, QString>&) { return std::optional<KXNoticeContent>(KXNoticeContent("Posted", "p")); });
  const int recent = KXNotice::recentCount();
  KXNoticePanel* p = KXNotice::panel();
  ASSERT_TRUE(p && p->isVisible());
  const auto before = KXNotice::current();

  const QStringList failures = KXNotice::selftestFailures({{"fine", KXNoticeContent("Fine", "A body that says it.")}},
                                                          KXNoticeContent("", "x"), {});
  EXPECT_TRUE(failures.isEmpty()) << failures.join("\n").toStdString();
  EXPECT_EQ(KXNotice::current(), before);
  EXPECT_EQ(titles(KXNotice::waiting()), (QStringList{"Queued", "Posted"}));
  EXPECT_EQ(KXNotice::recentCount(), recent);
  EXPECT_TRUE(p->isVisible());
  EXPECT_TRUE(KXNotice::tickerRunning());
}

// The decoy is content that must fail, to show that the checks can. "T" with "b." breaks no ban
// and ends with a stop, so the run reports that the gate cannot fail; with "b" it breaks the rule
// and that line disappears. Lines come case by case: "Short" has 5 characters, under the 12 needed
// without a keycap.
TEST_F(KitTest, SelfTestSampleLinesAndTheDecoy) {
  KXNoticeContent terse("Hi", "Short");
  KXNoticeContent twoProblems("A title", "Currently the colour is fine.");
  const std::vector<KXNotice::Rule> rules{
      {"ends with a stop", [](const KXNoticeContent& c) { return c.body.endsWith('.'); }}};
  QStringList out =
      KXNotice::selftestFailures({{"terse", terse}, {"two", twoProblems}}, KXNoticeContent("T", "b."), rules);
  EXPECT_EQ(out.mid(0, 4), (QStringList{"terse: body under 12 characters and no keycaps: the card says nothing",
                                        "terse: breaks rule 'ends with a stop'",
                                        "two: 'currently' (the card shows the state; the sentence need not)",
                                        "two: UK spelling 'colour'"}));
  EXPECT_TRUE(out.contains("the decoy (the replaced banner) passed the bans and every rule: the gate cannot fail"));
  terse.keys = {"K"};
  out = KXNotice::selftestFailures({{"terse", terse}}, KXNoticeContent("T", "b"), rules);
  EXPECT_EQ(out, QStringList{"terse: breaks rule 'ends with a stop'"}) << "one keycap is enough to say something";
  // An empty run is reported as a failure rather than a pass. value(0) gives an empty string if
  // the list has no entry, so a regression fails the comparison instead of stopping the program.
  out = KXNotice::selftestFailures({}, KXNoticeContent("T", "b"), rules);
  EXPECT_EQ(out.value(0), "NOT MEASURED: no cases given");
}

TEST_F(QueueTest, PostFromAnotherThreadArrivesOnTheMainThread) {
  std::thread worker([] { KXNotice::post(KitTest::note("From a worker")); });
  worker.join();
  // Joining the worker proves that post has returned, and the main loop has not run since, so the
  // notice must still be pending. On the main thread post works at once, as the last lines show.
  EXPECT_FALSE(KXNotice::lastShown()) << "the hop waits for the main loop";
  ASSERT_TRUE(spinUntil([] { return KXNotice::lastShown().has_value(); }));
  EXPECT_EQ(KXNotice::current()->title, "From a worker");
  KXNotice::post(note("Inline"));
  EXPECT_EQ(KXNotice::lastShown()->title, "Inline");
}
