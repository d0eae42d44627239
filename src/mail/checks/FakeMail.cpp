/*
 * Answers mail calls from values a check sets beforehand, and can stop refresh and search calls
 * partway so that the check can stage a race. A call records itself under the lock, then awaits
 * the gate, which either lets it straight through or parks its coroutine handle until release()
 * posts it to the event loop. Cancellation is looked at only after the gate, so a held call that
 * is cancelled throws once it is released, not before. Reads bypass the gate and ignore their
 * cancel token.
 */
#include "mail/checks/FakeMail.h"

#include <QTimer>

#include "core/API.h"
#include "mail/MailError.h"

// The holding point shared by refresh and search calls: a call that finds its hold on waits
// in the list release() takes; the check and the append happen under one lock, so a call and
// a release never miss each other.
struct FakeMail::Gate {
  FakeMail* fake;
  bool refresh;
  bool held = false;
  bool await_ready() const { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    QMutexLocker lock(&fake->lock_);
    if (!(refresh ? fake->holdRefresh_ : fake->holdRecent_)) return false;
    // Set before the handle is published and the lock dropped, since from then on a release may
    // resume the call.
    held = true;
    fake->waiters_.push_back(h);
    ++fake->suspended_;
    return true;
  }
  void await_resume() {
    if (!held) return;
    QMutexLocker lock(&fake->lock_);
    // The count falls when the call really resumes, so suspended() can stay above zero for a while
    // after release() returns.
    --fake->suspended_;
  }
};

FakeMail::FakeMail() : reply_(MailLink::ToolReply::makeText(QStringLiteral("No matches."))) {}

FakeMail::Gate FakeMail::gate(bool refresh) { return Gate{this, refresh}; }

void FakeMail::hold(bool refresh, bool recent) {
  QMutexLocker lock(&lock_);
  holdRefresh_ = refresh;
  holdRecent_ = recent;
}

void FakeMail::release() {
  std::vector<std::coroutine_handle<>> taken;
  {
    QMutexLocker lock(&lock_);
    // Only the list is taken under the lock; await_resume() locks it again, and this mutex is not
    // recursive.
    taken = std::exchange(waiters_, {});
    holdRefresh_ = holdRecent_ = false;
  }
  // Resumed from the event loop, as a continuation would be.
  for (auto h : taken) QTimer::singleShot(0, [h] { h.resume(); });
}

#define LOCKED_GET(type, name, field) \
  type FakeMail::name() const {       \
    QMutexLocker lock(&lock_);        \
    return field;                     \
  }
#define LOCKED_SET(type, name, field)  \
  void FakeMail::name(const type& v) { \
    QMutexLocker lock(&lock_);         \
    (field) = v;                       \
  }
LOCKED_GET(bool, holdRefresh, holdRefresh_)
LOCKED_GET(bool, holdRecent, holdRecent_)
LOCKED_GET(int, refreshes, refreshes_)
LOCKED_GET(int, recents, recents_)
LOCKED_GET(int, suspended, suspended_)
LOCKED_GET(QStringList, access, access_)
LOCKED_GET(std::optional<MailLink::Tokens>, refreshTo, refreshTo_)
LOCKED_SET(std::optional<MailLink::Tokens>, setRefreshTo, refreshTo_)
LOCKED_GET(MailLink::ToolReply, reply, reply_)
LOCKED_SET(MailLink::ToolReply, setReply, reply_)
LOCKED_GET(std::optional<QString>, valid, valid_)
LOCKED_SET(std::optional<QString>, setValid, valid_)
LOCKED_GET(std::optional<QString>, body, body_)
LOCKED_SET(std::optional<QString>, setBody, body_)
LOCKED_GET(int, reads, reads_)
LOCKED_GET(int, readFailures, readFailures_)
void FakeMail::setReadFailures(int n) {
  QMutexLocker lock(&lock_);
  readFailures_ = n;
}
LOCKED_GET(QStringList, readIDs, readIDs_)
QMap<QString, MailLink::ToolReply> FakeMail::perBox() const {
  // Written out because the comma in the map type would split it into two macro arguments.
  QMutexLocker lock(&lock_);
  return perBox_;
}

void FakeMail::setPerBox(const QMap<QString, MailLink::ToolReply>& m) {
  QMutexLocker lock(&lock_);
  perBox_ = m;
}
#undef LOCKED_GET
#undef LOCKED_SET

QCoro::Task<MailLink::Tokens> FakeMail::refresh(MailLink::Tokens tokens, MailCancelToken cancel) {
  std::optional<MailLink::Tokens> answer;
  {
    QMutexLocker lock(&lock_);
    ++refreshes_;
    if (valid_ && tokens.refresh != valid_) throw MailError(MailError::Kind::invalidGrant);
    // Rotation happens before the hold: with valid "a" and a scripted "b", a second call
    // presenting "a" is refused even while the first is still held.
    if (refreshTo_) valid_ = refreshTo_->refresh;
    // Fixed here, so a setRefreshTo() made during the hold does not change this answer.
    answer = refreshTo_;
  }
  co_await gate(true);
  if (cancel->isCancelled()) throw MailCancelled();
  co_return answer.value_or(tokens);
}

QCoro::Task<MailLink::ToolReply> FakeMail::recent(QString access, QString mailbox, QDateTime, MailCancelToken cancel) {
  {
    QMutexLocker lock(&lock_);
    ++recents_;
    access_ << access;
  }
  co_await gate(false);
  if (cancel->isCancelled()) throw MailCancelled();
  QMutexLocker lock(&lock_);
  // Looked up after the hold, unlike a refresh, so a reply set while the call waits is the one
  // returned.
  co_return perBox_.value(mailbox, reply_);
}

QCoro::Task<std::optional<QString>> FakeMail::read(QString, QString, QString id, MailCancelToken) {
  QMutexLocker lock(&lock_);
  ++reads_;
  readIDs_ << id;
  if (readFailures_ > 0) {
    // With 2 set, the first two reads throw and the third returns the body; failed reads are
    // counted and logged too.
    --readFailures_;
    throw APIError::transport(QStringLiteral("The network connection was lost."));
  }
  // A copy: QCoro moves from an lvalue handed to co_return, which would leave the next read empty.
  co_return std::optional<QString>(body_);
}
