/*
 * Merges the replies of one poll by id, picks out the events not yet notified and decides what to
 * post, summarise and store. plan() keeps nothing between calls. The notified list it returns must
 * come back in the next Input, or the same events count as fresh again.
 */
#include "core/EventPoll.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <cmath>

namespace EventPoll {

std::optional<qint64> toMillis(double v) {
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return std::nullopt;
  return qint64(v);
}

std::optional<qint64> sinceToSend(double stored) {
  auto v = toMillis(stored);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

QString summaryBody(int n) {
  return QString::number(n) + " more alert" + (n == 1 ? "" : "s") + " fired. Open Tidewick to see them.";
}

Plan plan(const Input& in) {
  Plan p;
  QHash<QString, Item> map;
  auto take = [&](const std::vector<Item>& items) {
    for (const Item& it : items) {
      if (!it.eligible || it.id.isEmpty()) continue;
      if (!map.contains(it.id)) p.mapIds << it.id;
      // A repeated id keeps its first place in mapIds, but the later item replaces the earlier
      // one.
      map.insert(it.id, it);
    }
  };
  take(in.unseen);
  if (in.since) take(*in.since);

  const QSet<QString> known(in.notified.begin(), in.notified.end());
  std::vector<Item> fresh;
  for (const QString& id : p.mapIds)
    if (!known.contains(id)) fresh.push_back(map.value(id));
  std::stable_sort(fresh.begin(), fresh.end(), [](const Item& a, const Item& b) { return a.tsMs < b.tsMs; });
  if (in.firstPollAfterSignIn) {
    const double cutoff = double(in.localNowMs - kFirstPollWindowMs);
    // The negated comparison also drops a NaN time; an event without an instant has time 0 and
    // falls out too.
    std::erase_if(fresh, [cutoff](const Item& e) { return !(e.tsMs > cutoff); });
  }

  p.fresh = int(fresh.size());
  const int shown = std::min(p.fresh, kPostedOneByOne);
  // With 8 fresh events, shown is 5 and i runs from 3 to 7; the 3 oldest go into the summary.
  for (int i = p.fresh - shown; i < p.fresh; ++i) p.post << fresh[size_t(i)].id;
  p.summary = p.fresh > kPostedOneByOne ? p.fresh - kPostedOneByOne : 0;

  // Oldest first, so the cap drops the ids notified longest ago.
  p.notified = in.notified;
  QSet<QString> seen = known;
  // Takes in the ids the first-poll cutoff removed as well, so a later poll does not announce
  // them.
  for (const QString& id : p.mapIds)
    if (!seen.contains(id)) {
      seen.insert(id);
      p.notified << id;
    }
  if (p.notified.size() > kMaxNotified) p.notified = p.notified.mid(p.notified.size() - kMaxNotified);

  const double now = in.serviceNowMs.value_or(double(in.localNowMs));
  p.eventsSince = toMillis(now - double(kOverlapMs));

  if (!p.mapIds.isEmpty()) {
    p.unseenCount = int(p.mapIds.size());
    QList<qint64> ids;
    for (const QString& id : p.mapIds) {
      // A decimal integer with an optional sign; no spaces, nothing that overflows.
      const auto body = id.begin() + (id.startsWith('+') || id.startsWith('-') ? 1 : 0);
      const bool digits = body != id.end() && std::all_of(body, id.end(), [](QChar c) { return c >= '0' && c <= '9'; });
      bool ok = false;
      const qint64 v = digits ? id.toLongLong(&ok) : 0;
      // An id that is not a number still counts in unseenCount; only the mark-seen list leaves it
      // out.
      if (ok) ids << v;
    }
    p.seenIds = ids;
  }
  return p;
}

}  // namespace EventPoll
