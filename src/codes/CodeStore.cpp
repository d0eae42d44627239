/*
 * Takes a code through its life by id: add() admits it once, markUsed() replaces it with its id
 * and expiry, and prune(), run first by both and by replayable(), forgets either kind on time.
 */
#include "codes/CodeStore.h"

#include <algorithm>

namespace codes {

void CodeStore::prune(const QDateTime& now) {
  std::erase_if(live_, [&](const auto& e) { return !(e.second.expiresAt() > now); });
  std::erase_if(used_, [&](const auto& e) { return !(e.second > now); });
}

bool CodeStore::add(const SigninCode& code, const QDateTime& now) {
  prune(now);
  if (!(code.expiresAt() > now)) return false;
  if (live_.count(code.id) || used_.count(code.id)) return false;
  SigninCode kept = code;
  // A clock running ahead on the sender's side must not stretch a code's life.
  if (kept.receivedAt > now) kept.receivedAt = now;
  live_.emplace(kept.id, std::move(kept));
  return true;
}

bool CodeStore::markUsed(const QString& id, const QDateTime& now) {
  prune(now);
  auto it = live_.find(id);
  if (it == live_.end()) return false;
  // Copied before the erase. It keeps add() refusing this id for as long as the code would have
  // lived.
  used_[id] = it->second.expiresAt();
  live_.erase(it);
  return true;
}

std::vector<SigninCode> CodeStore::replayable(const QDateTime& now) {
  prune(now);
  std::vector<SigninCode> out;
  for (const auto& [id, c] : live_) {
    // Exactly 300 s still counts. Codes received at the same moment stay in id order, the map's
    // own.
    if (c.receivedAt.msecsTo(now) <= replaySeconds * 1000) out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SigninCode& a, const SigninCode& b) { return a.receivedAt < b.receivedAt; });
  return out;
}

}  // namespace codes
