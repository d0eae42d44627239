/*
 * Checks the planning step that turns polled events into notifications, and a few text and delay
 * helpers. A table feeds hand-built inputs to EventPoll::plan and compares what to post, how many
 * to summarise, the next starting point and the ids to mark as seen. Two further tests cover the
 * notified list that one plan hands to the next, which is what stops repeats. Times are passed in
 * as arguments, so the expected values don't depend on the machine's clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/EventPoll.h"
#include "core/ModelText.h"

using EventPoll::Input;
using EventPoll::Item;

namespace {
constexpr qint64 kNow = 1'800'000'000'000;  // ms
Item ev(const QString& id, double tsMs, bool eligible = true) { return {id, tsMs, eligible}; }
// Both ends are included: ids(3, 7) gives "3" to "7".
QStringList ids(int from, int to) {
  QStringList l;
  for (int i = from; i <= to; ++i) l << QString::number(i);
  return l;
}
}  // namespace

struct PollCase {
  const char* name;
  Input in;
  QStringList post;
  int summary;
  int fresh;
  // Empty when the plan must give no count, which differs from a count of zero.
  std::optional<int> unseen;
  std::optional<qint64> since;
  QList<qint64> seen;  // checked only when unseen is set
};

TEST(EventPollPlan, Table) {
  std::vector<Item> seven;
  // Delivered out of order: the plan sorts by time.
  for (int i : {3, 1, 7, 2, 6, 4, 5}) seven.push_back(ev(QString::number(i), kNow - 1000.0 * (10 - i)));
  // At most five fresh events are posted and the rest are counted in the summary: seven fresh give
  // 7 - 5 = 2. The starting point is the service's time less 60000 ms, so 5'000'000 gives
  // 4'940'000.
  const std::vector<PollCase> cases = {
      {"seven fresh: newest five oldest first, summary of two",
       {seven, {}, double(kNow), kNow, {}, false},
       ids(3, 7),
       2,
       7,
       7,
       kNow - 60000,
       {3, 1, 7, 2, 6, 4, 5}},
      {"six fresh: summary of one",
       {{ev("1", 1), ev("2", 2), ev("3", 3), ev("4", 4), ev("5", 5), ev("6", 6)}, {}, 5e6, kNow, {}, false},
       ids(2, 6),
       1,
       6,
       6,
       5'000'000 - 60000,
       {1, 2, 3, 4, 5, 6}},
      {"not eligible: nothing posted, count kept, no mark-seen",
       {{ev("9", 1, false)}, {}, double(kNow), kNow, {}, false},
       {},
       0,
       0,
       std::nullopt,
       kNow - 60000,
       {}},
      {"same id in both replies posts once",
       {{ev("5", 10)}, std::vector<Item>{ev("5", 10), ev("6", 20)}, double(kNow), kNow, {}, false},
       {"5", "6"},
       0,
       2,
       2,
       kNow - 60000,
       {5, 6}},
      {"already notified: stored, not posted",
       {{ev("5", 10), ev("6", 20)}, {}, double(kNow), kNow, {"5"}, false},
       {"6"},
       0,
       1,
       2,
       kNow - 60000,
       {5, 6}},
      {"first poll after sign-in: 25 h dropped, 23 h posted",
       {{ev("old", double(kNow - 25 * 3600'000LL)), ev("new", double(kNow - 23 * 3600'000LL))},
        {},
        double(kNow),
        kNow,
        {},
        true},
       {"new"},
       0,
       1,
       2,
       kNow - 60000,
       {}},
      {"no service now: local time less a minute",
       {{ev("1", 1)}, {}, std::nullopt, kNow, {}, false},
       {"1"},
       0,
       1,
       1,
       kNow - 60000,
       {1}},
      {"service now not finite: starting point left alone",
       {{ev("1", 1)}, {}, std::numeric_limits<double>::infinity(), kNow, {}, false},
       {"1"},
       0,
       1,
       1,
       std::nullopt,
       {1}},
      {"service now beyond 64 bits: left alone",
       {{ev("1", 1)}, {}, 1e300, kNow, {}, false},
       {"1"},
       0,
       1,
       1,
       std::nullopt,
       {1}},
      {"ids that are not decimal stay out of mark-seen",
       {{ev("abc", 1), ev("-3", 2), ev(" 4", 3), ev("99999999999999999999", 4), ev("+5", 5), ev("-", 6)},
        {},
        0.0,
        kNow,
        {},
        false},
       {"-3", " 4", "99999999999999999999", "+5", "-"},
       1,
       6,
       6,
       -60000,
       {-3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = EventPoll::plan(c.in);
    EXPECT_EQ(p.post, c.post);
    EXPECT_EQ(p.summary, c.summary);
    EXPECT_EQ(p.fresh, c.fresh);
    EXPECT_EQ(p.unseenCount, c.unseen);
    EXPECT_EQ(p.eventsSince, c.since);
    EXPECT_EQ(p.seenIds.has_value(), c.unseen.has_value());
    // A failed EXPECT doesn't end the test, so the optional is checked again before it is read.
    // The ids are expected in the order delivered, not sorted by time as the posts are.
    if (p.seenIds) {
      EXPECT_EQ(*p.seenIds, c.seen);
    }
  }
}

// The first plan must record eight ids: five posted, two summarised and one dropped for its age.
// The second runs with the first-poll flag off, so the age limit no longer holds back "old" and
// only the notified list does.
TEST(EventPollPlan, PassedOverAndSummarisedIdsAreNeverPostedAgain) {
  std::vector<Item> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(ev(QString::number(i), i));
  seven.push_back(ev("old", double(kNow - 25 * 3600'000LL)));
  auto first = EventPoll::plan({seven, {}, double(kNow), kNow, {}, true});
  EXPECT_TRUE(first.notified.contains("old"));
  EXPECT_EQ(first.notified.size(), 8);
  auto second = EventPoll::plan({seven, {}, double(kNow), kNow, first.notified, false});
  EXPECT_TRUE(second.post.isEmpty());
  EXPECT_EQ(second.fresh, 0);
  EXPECT_EQ(second.summary, 0);
}

// 800 stored ids and two new ones make 802, so the oldest two, "1" and "2", fall off the front and
// "3" leads.
TEST(EventPollPlan, CapKeepsTheNewestIds) {
  const QStringList stored = ids(1, 800);
  auto p = EventPoll::plan({{ev("x", 1), ev("y", 2)}, {}, double(kNow), kNow, stored, false});
  ASSERT_EQ(p.notified.size(), 800);
  EXPECT_EQ(p.notified.front(), "3");
  EXPECT_EQ(p.notified.mid(798), (QStringList{"x", "y"}));
}

// A fraction of a millisecond is cut off. Zero, negative, NaN and values too large for 64 bits,
// such as 1e19, yield no starting point.
TEST(EventPollPlan, StoredStartingPoint) {
  EXPECT_EQ(EventPoll::sinceToSend(1.7e12 + 0.9), 1'700'000'000'000LL);
  EXPECT_EQ(EventPoll::sinceToSend(0), std::nullopt);
  EXPECT_EQ(EventPoll::sinceToSend(-5), std::nullopt);
  EXPECT_EQ(EventPoll::sinceToSend(std::nan("")), std::nullopt);
  EXPECT_EQ(EventPoll::sinceToSend(1e19), std::nullopt);
  EXPECT_EQ(EventPoll::summaryBody(1), "1 more alert fired. Open Tidewick to see them.");
  EXPECT_EQ(EventPoll::summaryBody(2), "2 more alerts fired. Open Tidewick to see them.");
}

TEST(DeviceSignIn, PollDelayAndCharacterCounts) {
  // Intervals are in seconds and the delays are held between 2000 and 60000 ms: 1 rises to 2000, 5
  // gives 5000. A missing interval gives 3000, unlike an explicit 0, which gives 2000.
  const std::vector<std::pair<std::optional<double>, int>> delays = {{std::nullopt, 3000}, {0.0, 2000},  {1.0, 2000},
                                                                     {5.0, 5000},          {-4.0, 2000}, {1e12, 60000}};
  for (const auto& [interval, ms] : delays) EXPECT_EQ(ModelText::devicePollDelayMs(interval), ms);
  EXPECT_EQ(ModelText::characterCount(QString::fromUtf8("e\u0301t\u00e9")), 3) << "a combining accent is one character";
  // Each of these takes two UTF-16 units, so the QString's own size would be 4.
  EXPECT_EQ(ModelText::characterCount(QString::fromUtf8("\U0001F4E6\U0001F4E6")), 2);
  EXPECT_EQ(ModelText::trimmed(" \n\tabc\r\n "), "abc");
}
