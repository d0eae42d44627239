// One pass of the watcher over the mailboxes.
#include <QPointer>
#include <algorithm>

#include "core/API.h"
#include "core/Life.h"
#include "core/Settle.h"
#include "mail/MailCodeWatcher.h"
#include "mail/MailError.h"
#include "platform/Defaults.h"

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

QCoro::Task<> MailCodeWatcher::check(MailCancelToken cancel) {
  QPointer<MailCodeWatcher> self(this);
  const auto client = client_;
  const qint64 generation = account_;
  // The stop rule, after every await: the watcher is gone, the account changed, or this loop
  // was cancelled. Then nothing more is asked, delivered, stored, logged or reported.
  auto stop = [&] { return !self || account_ != generation || cancel->isCancelled(); };

  // 1. Tokens.
  if (!enabled_) co_return report(MailState::notConnected());
  if (forgetPending_) {
    forgetPending_ = !store_.forget();
    co_return report(forgetPending_ ? MailState::failed(forgetFailedText()) : MailState::notConnected());
  }
  Tokens tokens;
  if (unsaved_) {
    tokens = *unsaved_;
  } else {
    const MailLink::Stored stored = store_.load();
    // A locked keyring is not a disconnect: nothing is forgotten, and Try again checks again.
    if (stored.unreadable) co_return report(MailState::failed(keyringLockedText()));
    if (!stored.tokens) co_return report(MailState::notConnected());
    tokens = *stored.tokens;
  }
  const QStringList boxes = mailboxes_();
  if (boxes.isEmpty()) co_return report(MailState::failed(noMailboxText(defaults_.filePath())));

  // 2. Forget what has aged out.
  const QDateTime start = QDateTime::currentDateTimeUtc();
  for (auto it = seen_.begin(); it != seen_.end();) it = it.value() > start ? std::next(it) : seen_.erase(it);

  // The ends of a check that an error cuts short.
  auto end = [&](const std::exception_ptr& e) {
    if (stop()) return;
    const auto kind = mailKind(e);
    if (kind == MailError::Kind::invalidGrant || kind == MailError::Kind::invalidClient || signedOut(e)) {
      unsaved_.reset();
      store_.forget();
      if (kind == MailError::Kind::invalidClient) defaults_.remove(QString::fromLatin1(MailLink::kClientIDKey));
      report(MailState::notConnected());
    } else {
      report(MailState::failed(describe(e, tokens)));
    }
  };

  // 3. Refresh ahead of expiry.
  if (start.secsTo(tokens.expiresAt) < kRefreshMarginSeconds) {
    const auto refresh = co_await settle(refreshed(tokens, generation));
    if (refresh.failure) co_return end(refresh.failure);
    if (!refresh.value || stop()) co_return;
    tokens = *refresh.value;
  }

  // 4-5. Search every mailbox.
  QList<Hit> hits;
  QList<Pending> pending;
  QStringList read;
  bool held = false;
  std::optional<QString> failure;
  for (const QString& box : boxes) {
    Settled<ToolReply> search = co_await settle(client->recent(tokens.access, box, QDateTime::currentDateTimeUtc(), cancel));
    if (search.failure && mailKind(search.failure) == MailError::Kind::gatewayUnauthorized) {
      // One refresh and one more search. A Disconnect meanwhile starts no refresh: no request
      // carries the old tokens once it has run.
      if (!self || account_ != generation) co_return;
      const auto refresh = co_await settle(refreshed(tokens, generation));
      if (refresh.failure) {
        if (ending(refresh.failure)) co_return end(refresh.failure);
        if (stop()) co_return;
        failure = describe(refresh.failure, tokens);
        continue;
      }
      if (!refresh.value || stop()) co_return;
      tokens = *refresh.value;
      search = co_await settle(client->recent(tokens.access, box, QDateTime::currentDateTimeUtc(), cancel));
      if (search.failure && mailKind(search.failure) == MailError::Kind::gatewayUnauthorized) {
        if (stop()) co_return;
        failure = refusedAgainText();
        continue;
      }
    }
    if (search.failure) {
      if (ending(search.failure)) co_return end(search.failure);
      if (stop()) co_return;
      failure = describe(search.failure, tokens);
      continue;
    }
    if (stop()) co_return;

    const ToolReply& reply = search.value;
    switch (outcome(reply)) {
      case Outcome::read:
        if (reply.kind == ToolReply::Kind::text) {
          hits += MailLink::parse(reply.text, QDateTime::currentDateTimeUtc());
        } else {
          hits += reply.hits;
          pending += reply.pending;
        }
        read << box;
        break;
      case Outcome::skipped: break;
      case Outcome::failed: failure = MailLink::scrub(reply.text, {tokens.access, tokens.refresh.value_or(QString())}); break;
      case Outcome::heldBack: held = true; break;
    }
  }

  // 6-7. Read the newest sign-in mails in full, at most three.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return a.receivedAt > b.receivedAt; });
  int budget = kFullReadsPerCheck;
  QList<Pending> fullRead;
  for (const Pending& p : pending) {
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
    const auto fetched = co_await settle(client->read(tokens.access, p.mailbox, p.gmailID, cancel));
    if (stop()) co_return;
    if (fetched.failure) {
      Life::log(QStringLiteral("email codes: a full-message read failed, retried next check: ") +
                describe(fetched.failure, tokens));
      continue;
    }
    const std::optional<QString>& body = fetched.value;
    if (!body) continue;
    seen_.insert(p.id, p.receivedAt.addSecs(kSeenSeconds));
    fullRead << p;
    if (const auto h = MailLink::bodyHit(p, *body, QDateTime::currentDateTimeUtc())) {
      seen_.remove(p.id);
      hits << *h;
    }
  }

  // 8. Offer each new code once.
  const QDateTime offerTime = QDateTime::currentDateTimeUtc();
  int count = 0;
  for (const Hit& h : hits) {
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
    if (!self) co_return;
  }

  // 9-10. Counters, the mailboxes read, the state.
  counted(count);
  defaults_.set(QStringLiteral("mailBoxesRead"), QVariant(read));
  if (!read.isEmpty()) {
    if (failure) Life::log(QStringLiteral("email codes: one mailbox failed this check: ") + *failure);
    if (held) Life::log(QStringLiteral("email codes: one mailbox is waiting for approval"));
    report(MailState::ready(QDateTime::currentDateTimeUtc()));
  } else if (held) {
    report(MailState::awaitingApproval(tokens.clientID));
  } else {
    report(MailState::failed(failure.value_or(nothingReadText())));
  }
}
