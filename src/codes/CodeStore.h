#pragma once
#include <QDateTime>
#include <QString>
#include <map>
#include <vector>

#include "codes/SigninCode.h"

namespace codes {

// The codes the bridge may still hand to a browser, and the ids browsers already used.
// A plain value without clock or queue: every operation takes the current time, and each
// prunes first. Never written to disk.
class CodeStore {
 public:
  static constexpr qint64 lifeSeconds = SigninCode::lifeSeconds;
  static constexpr qint64 replaySeconds = 300;

  // Drops live codes whose expiry is not later than `now`, and used ids likewise.
  void prune(const QDateTime& now);
  // True when the code was stored: not expired, not live already, not used. A code dated
  // after `now` is kept as received at `now`, so that no code outlives its ten minutes.
  bool add(const SigninCode& code, const QDateTime& now);
  // True when a live code with that id was removed; its id is then refused until expiry.
  bool markUsed(const QString& id, const QDateTime& now);
  // Live codes received at most 300 s before `now`, oldest first.
  std::vector<SigninCode> replayable(const QDateTime& now);

  const std::map<QString, SigninCode>& live() const { return live_; }
  const std::map<QString, QDateTime>& used() const { return used_; }

 private:
  std::map<QString, SigninCode> live_;
  std::map<QString, QDateTime> used_;
};

}  // namespace codes
