#include <gtest/gtest.h>

#include "codes/CodeStore.h"
#include "codes/checks/CodeBridgeChecks.h"

using codes::CodeStore;
using codes::SigninCode;

namespace {
const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1790000000, Qt::UTC);
SigninCode at(const QString& id, qint64 offset) { return {id, "482913", "Google", t0.addSecs(offset), std::nullopt}; }
}  // namespace

TEST(CodeStore, SelfTestRowsPass) {
  for (const auto& r : codes::checks::codeStore()) EXPECT_TRUE(r.ok) << r.name.toStdString();
}

// Receipt offsets against the time of the add: 600 s old is expired, 599 s old is kept.
TEST(CodeStore, AddHonoursTheTenMinuteBoundary) {
  struct Case {
    qint64 receivedBefore;
    bool added;
  };
  for (const Case& c : {Case{600, false}, Case{599, true}, Case{0, true}, Case{700, false}}) {
    CodeStore s;
    EXPECT_EQ(s.add(at("x", 0), t0.addSecs(c.receivedBefore)), c.added) << c.receivedBefore;
  }
  CodeStore s;
  ASSERT_TRUE(s.add(at("x", 0), t0.addSecs(599)));
  s.prune(t0.addSecs(600));
  EXPECT_TRUE(s.live().empty());
}

TEST(CodeStore, FirstCopyStaysAndUsedIdIsRefusedUntilExpiry) {
  CodeStore s;
  ASSERT_TRUE(s.add(at("a", 0), t0));
  SigninCode changed = at("a", 1);
  changed.code = "000000";
  EXPECT_FALSE(s.add(changed, t0.addSecs(2)));
  EXPECT_EQ(s.live().at("a"), at("a", 0));

  EXPECT_FALSE(s.markUsed("nope", t0.addSecs(3)));
  EXPECT_TRUE(s.add(at("nope", 3), t0.addSecs(3)));  // an unknown id is not remembered

  EXPECT_TRUE(s.markUsed("a", t0.addSecs(4)));
  EXPECT_FALSE(s.markUsed("a", t0.addSecs(5)));
  EXPECT_FALSE(s.add(at("a", 5), t0.addSecs(5)));
  ASSERT_EQ(s.used().count("a"), 1u);
  EXPECT_EQ(s.used().at("a"), t0.addSecs(600));
  s.prune(t0.addSecs(600));
  EXPECT_TRUE(s.used().empty());
}

TEST(CodeStore, ReplayWindowIsOrderedOldestFirst) {
  CodeStore s;
  const QDateTime now = t0.addSecs(1000);
  for (auto [id, age] : {std::pair{"b", 100}, {"old", 301}, {"a", 300}, {"c", 0}, {"d", 200}})
    ASSERT_TRUE(s.add(at(id, 1000 - age), now));
  QStringList ids;
  for (const auto& c : s.replayable(now)) ids << c.id;
  EXPECT_EQ(ids, (QStringList{"a", "d", "b", "c"}));
  EXPECT_EQ(s.live().size(), 5u);
}

// A code dated ahead of the clock is replayed, but lives ten minutes from the moment it was
// taken in, not from its claimed date.
TEST(CodeStore, FutureReceiptIsClampedToNow) {
  CodeStore s;
  ASSERT_TRUE(s.add(at("f", 3600), t0));
  ASSERT_EQ(s.replayable(t0).size(), 1u);
  EXPECT_EQ(s.live().at("f").receivedAt, t0);
  s.prune(t0.addSecs(600));
  EXPECT_TRUE(s.live().empty());
}
