// One pass of the watcher over the mailboxes.
#include <QPointer>
#include <algorithm>

#include "core/API.h"
#include "core/Life.h"
#include "core/Settle.h"
#include "mail/MailCodeWatcher.h"
#include "mail/MailError.h"
#include "platform/Defaults.h"
#include "platform/Settings.h"

namespace {

using MailLink::Hit;
using MailLink::Pending;
using MailLink::Tokens;
using MailLink::ToolReply;

std::optional<MailError::Kind> mailKind(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const MailError& m) {
    return m.kind();
  } catch (...) {
  }
  return std::nullopt;
}

bool signedOut(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const APIError& a) {
    return a.kind() == APIError::Kind::SignedOut;
  } catch (...) {
  }
  return false;
}

// The errors that end a check: the account server refused the grant or the client, or there
// is nothing to refresh with.
bool ending(const std::exception_ptr& e) {
  const auto kind = mailKind(e);
  return kind == MailError::Kind::invalidGrant || kind == MailError::Kind::invalidClient || signedOut(e);
}

QString describe(const std::exception_ptr& e, const Tokens& tokens) {
  QString text;
  try {
    std::rethrow_exception(e);
  } catch (const APIError& a) {
    text = a.description();
  } catch (const std::exception& x) {
    text = QString::fromUtf8(x.what());
  } catch (...) {
    text = QStringLiteral("Something went wrong while reading mail.");
  }
  return MailLink::scrub(text, {tokens.access, tokens.refresh.value_or(QString())});
}

}  // namespace

MailCodeWatcher::Outcome MailCodeWatcher::outcome(const ToolReply& reply) {
  const bool refused = reply.text.contains(QStringLiteral("Google refused access"));
  switch (reply.kind) {
    case ToolReply::Kind::text:
      if (refused) return Outcome::skipped;
      if (reply.text.startsWith(QStringLiteral("Could not read any mailbox"))) return Outcome::failed;
      return Outcome::read;
    case ToolReply::Kind::structured: return Outcome::read;
    case ToolReply::Kind::heldBack: return Outcome::heldBack;
    case ToolReply::Kind::failed: return refused ? Outcome::skipped : Outcome::failed;
  }
  return Outcome::failed;
}

// One check's state, shared by its steps.
struct MailCodeWatcher::Pass {
  Pass(MailCodeWatcher* watcher, MailCancelToken token)
      : self(watcher), client(watcher->client_), generation(watcher->account_), cancel(std::move(token)) {}

  QPointer<MailCodeWatcher> self;
  std::shared_ptr<MailFetching> client;
  qint64 generation;
  MailCancelToken cancel;
  Tokens tokens;
  // What the searches and the full reads found.
  QList<Hit> hits;
  QList<Pending> pending;
  QStringList read;
  bool held = false;
  std::optional<QString> failure;

  // The stop rule, after every await: the watcher is gone, the account changed, or this loop
  // was cancelled. Then nothing more is asked, delivered, stored, logged or reported.
  bool stop() const { return !self || self->account_ != generation || cancel->isCancelled(); }

  // The ends of a check that an error cuts short.
  void end(const std::exception_ptr& e) {
    if (stop()) return;
    const auto kind = mailKind(e);
    if (kind == MailError::Kind::invalidGrant || kind == MailError::Kind::invalidClient || signedOut(e)) {
      self->unsaved_.reset();
      // Not waited for: a later load is answered after it.
      self->store_.forgotten();
      if (kind == MailError::Kind::invalidClient) Settings::mailClientID.remove(self->defaults_);
      self->report(MailState::notConnected());
    } else {
      self->report(MailState::failed(describe(e, tokens)));
    }
  }
};

QCoro::Task<> MailCodeWatcher::check(MailCancelToken cancel) {
  Pass pass(this, std::move(cancel));

  // 1. Tokens.
  const std::optional<Tokens> tokens = co_await tokensForCheck(pass);
  if (!tokens) co_return;
  pass.tokens = *tokens;
  const QStringList boxes = mailboxes_();
  if (boxes.isEmpty()) co_return report(MailState::failed(noMailboxText(defaults_.filePath())));

  // 2. Forget what has aged out.
  const QDateTime start = QDateTime::currentDateTimeUtc();
  for (auto it = seen_.begin(); it != seen_.end();) it = it.value() > start ? std::next(it) : seen_.erase(it);

  // 3. Refresh ahead of expiry.
  if (start.secsTo(pass.tokens.expiresAt) < kRefreshMarginSeconds) {
    const auto refresh = co_await settle(refreshed(pass.tokens, pass.generation));
    if (refresh.failure) co_return pass.end(refresh.failure);
    if (!refresh.value || pass.stop()) co_return;
    pass.tokens = *refresh.value;
  }

  // 4-5. Search every mailbox.
  if (!co_await searchMailboxes(pass, boxes)) co_return;
  // 6-7. Read the newest sign-in mails in full, at most three.
  if (!co_await readNewest(pass)) co_return;
  // 8. Offer each new code once.
  const std::optional<int> count = offerCodes(pass);
  if (!count) co_return;
  // 9-10. Counters, the mailboxes read, the state.
  finishCheck(pass, *count);
}

QCoro::Task<std::optional<MailLink::Tokens>> MailCodeWatcher::tokensForCheck(const Pass& pass) {
  if (!enabled_) {
    report(MailState::notConnected());
    co_return std::nullopt;
  }
  if (forgetPending_) {
    const bool forgotten = co_await store_.forgotten();
    if (pass.stop()) co_return std::nullopt;
    forgetPending_ = !forgotten;
    report(forgetPending_ ? MailState::failed(forgetFailedText()) : MailState::notConnected());
    co_return std::nullopt;
  }
  // A copy of the kept tokens: QCoro's co_return moves from an lvalue of another type than the
  // task's, and would leave the kept ones empty.
  if (unsaved_) co_return std::optional<Tokens>(*unsaved_);
  const MailLink::Stored stored = co_await store_.loaded();
  // A sign-in or sign-out meanwhile makes what was loaded another account's.
  if (pass.stop()) co_return std::nullopt;
  // A locked keyring is not a disconnect: nothing is forgotten, and Try again checks again.
  if (stored.unreadable) {
    report(MailState::failed(keyringLockedText()));
    co_return std::nullopt;
  }
  if (!stored.tokens) {
    report(MailState::notConnected());
    co_return std::nullopt;
  }
  co_return stored.tokens;
}

QCoro::Task<bool> MailCodeWatcher::searchMailboxes(Pass& pass, QStringList boxes) {
  for (const QString& box : boxes) {
    Settled<ToolReply> search =
        co_await settle(pass.client->recent(pass.tokens.access, box, QDateTime::currentDateTimeUtc(), pass.cancel));
    if (search.failure && mailKind(search.failure) == MailError::Kind::gatewayUnauthorized) {
      // One refresh and one more search. A Disconnect meanwhile starts no refresh: no request
      // carries the old tokens once it has run.
      if (!pass.self || account_ != pass.generation) co_return false;
      const auto refresh = co_await settle(refreshed(pass.tokens, pass.generation));
      if (refresh.failure) {
        if (ending(refresh.failure)) {
          pass.end(refresh.failure);
          co_return false;
        }
        if (pass.stop()) co_return false;
        pass.failure = describe(refresh.failure, pass.tokens);
        continue;
      }
      if (!refresh.value || pass.stop()) co_return false;
      pass.tokens = *refresh.value;
      search =
          co_await settle(pass.client->recent(pass.tokens.access, box, QDateTime::currentDateTimeUtc(), pass.cancel));
      if (search.failure && mailKind(search.failure) == MailError::Kind::gatewayUnauthorized) {
        if (pass.stop()) co_return false;
        pass.failure = refusedAgainText();
        continue;
      }
    }
    if (search.failure) {
      if (ending(search.failure)) {
        pass.end(search.failure);
        co_return false;
      }
      if (pass.stop()) co_return false;
      pass.failure = describe(search.failure, pass.tokens);
      continue;
    }
    if (pass.stop()) co_return false;

    const ToolReply& reply = search.value;
    switch (outcome(reply)) {
      case Outcome::read:
        if (reply.kind == ToolReply::Kind::text) {
          pass.hits += MailLink::parse(reply.text, QDateTime::currentDateTimeUtc());
        } else {
          pass.hits += reply.hits;
          pass.pending += reply.pending;
        }
        pass.read << box;
        break;
      case Outcome::skipped: break;
      case Outcome::failed:
        pass.failure = MailLink::scrub(reply.text, {pass.tokens.access, pass.tokens.refresh.value_or(QString())});
        break;
      case Outcome::heldBack: pass.held = true; break;
    }
  }
  co_return true;
}

QCoro::Task<bool> MailCodeWatcher::readNewest(Pass& pass) {
  std::stable_sort(pass.pending.begin(), pass.pending.end(),
                   [](const Pending& a, const Pending& b) { return a.receivedAt > b.receivedAt; });
  int budget = kFullReadsPerCheck;
  QList<Pending> fullRead;
  for (const Pending& p : pass.pending) {
    if (budget == 0) break;
    if (seen_.contains(p.id)) continue;
    const auto twin = std::find_if(fullRead.begin(), fullRead.end(), [&](const Pending& q) {
      return q.from.toLower() == p.from.toLower() && q.subject == p.subject &&
             std::abs(q.receivedAt.msecsTo(p.receivedAt)) <= 10000;
    });
    if (twin != fullRead.end()) {
      // The same mail in another mailbox: read once, and marked too, so the next check does
      // not spend a read on it.
      seen_.insert(p.id, twin->receivedAt.addSecs(kSeenSeconds));
      continue;
    }
    --budget;
    const auto fetched = co_await settle(pass.client->read(pass.tokens.access, p.mailbox, p.gmailID, pass.cancel));
    if (pass.stop()) co_return false;
    if (fetched.failure) {
      Life::log(QStringLiteral("email codes: a full-message read failed, retried next check: ") +
                describe(fetched.failure, pass.tokens));
      continue;
    }
    const std::optional<QString>& body = fetched.value;
    if (!body) continue;
    seen_.insert(p.id, p.receivedAt.addSecs(kSeenSeconds));
    fullRead << p;
    if (const auto h = MailLink::bodyHit(p, *body, QDateTime::currentDateTimeUtc())) {
      seen_.remove(p.id);
      pass.hits << *h;
    }
  }
  co_return true;
}

std::optional<int> MailCodeWatcher::offerCodes(const Pass& pass) {
  const QDateTime offerTime = QDateTime::currentDateTimeUtc();
  int count = 0;
  for (const Hit& h : pass.hits) {
    if (seen_.contains(h.id)) continue;
    if (!MailLink::inWindow(h.receivedAt, offerTime)) continue;
    const QDateTime until = h.receivedAt.addSecs(kSeenSeconds);
    seen_.insert(h.id, until);
    const QString key = MailLink::offerKey(h);
    if (seen_.contains(key)) continue;
    seen_.insert(key, until);
    const QString id = MailLink::codeID(h);
    if (!alreadyCounted(id, until)) ++count;
    if (deliver_) deliver_(codes::SigninCode{id, h.code, h.from, h.receivedAt, QStringLiteral("email")});
    // The one taking the code may have ended the watcher.
    if (!pass.self) return std::nullopt;
  }
  return count;
}

void MailCodeWatcher::finishCheck(const Pass& pass, int count) {
  counted(count);
  Settings::mailBoxesRead.set(defaults_, QVariant(pass.read).toList());
  if (!pass.read.isEmpty()) {
    if (pass.failure) Life::log(QStringLiteral("email codes: one mailbox failed this check: ") + *pass.failure);
    if (pass.held) Life::log(QStringLiteral("email codes: one mailbox is waiting for approval"));
    report(MailState::ready(QDateTime::currentDateTimeUtc()));
  } else if (pass.held) {
    report(MailState::awaitingApproval(pass.tokens.clientID));
  } else {
    report(MailState::failed(pass.failure.value_or(nothingReadText())));
  }
}
