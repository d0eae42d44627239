/*
 * Walks one code, received at t0, through a store at chosen ages and returns a pass flag with a
 * sentence for each rule; the order matters, since later checks reuse the same store and the last
 * one takes the code out.
 */
#include "codes/CodeBridgeChecks.h"

#include "codes/CodeStore.h"

namespace codes::checks {

selftest::Rows codeStore() {
  selftest::Rows rows;
  const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1790000000, Qt::UTC);
  const SigninCode c{"a1", "482913", "Google", t0, std::nullopt};
  CodeStore s;

  const bool first = s.add(c, t0.addSecs(5));
  const bool second = s.add(c, t0.addSecs(6));
  rows.push_back({first && !second, "codes store: a code is kept once"});

  bool replayOk = false;
  {
    const auto at299 = s.replayable(t0.addSecs(299));
    // Age counts from t0, not from the add at 5 seconds, which would still be only 296 seconds old
    // here.
    if (at299.size() == 1 && at299[0].id == "a1") replayOk = s.replayable(t0.addSecs(301)).empty();
  }
  rows.push_back({replayOk, "codes store: a new client gets the last 5 minutes only"});

  {
    auto it = s.live().find("a1");
    const bool same = it != s.live().end() && it->second == c;
    // Pruning a copy keeps the code live in the original for the use check below.
    CodeStore copy = s;
    copy.prune(t0.addSecs(601));
    rows.push_back({same && copy.live().empty(), "codes store: a code expires 10 minutes after it was received"});
  }

  {
    CodeStore other;
    const bool added = other.add({"old", "1111", "", t0, std::nullopt}, t0.addSecs(700));
    rows.push_back({!added, "codes store: an expired code is never added"});
  }

  {
    const bool marked = s.markUsed("a1", t0.addSecs(10));
    const bool gone = !s.live().count("a1");
    // At 11 seconds the code is far from expiry, so only its use can explain the refusal.
    const bool readded = s.add(c, t0.addSecs(11));
    rows.push_back({marked && gone && !readded, "codes store: used removes a code and it is never offered again"});
  }
  return rows;
}

}  // namespace codes::checks
