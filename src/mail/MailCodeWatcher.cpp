#include "mail/MailCodeWatcher.h"

#include <QPointer>
#include <QTimer>
#include <coroutine>
#include <limits>
#include <vector>

#include "codes/CodeBridge.h"
#include "core/Life.h"
#include "mail/MailClient.h"
#include "platform/Defaults.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

// One poll loop: its cancellation, and the loops waiting for it to end.
struct MailCodeWatcher::Loop {
  MailCancelToken cancel = makeCancel();
  bool finished = false;
  std::vector<std::coroutine_handle<>> waiters;

  void finish() {
    finished = true;
    for (auto h : std::exchange(waiters, {})) QTimer::singleShot(0, [h] { h.resume(); });
  }
  // A plain pointer: the waiting coroutine keeps the loop alive while it waits.
  struct Done {
    Loop* loop;
    bool await_ready() const { return loop->finished; }
    void await_suspend(std::coroutine_handle<> h) { loop->waiters.push_back(h); }
    void await_resume() const {}
  };
};

namespace {

// Sleeps, or less when the token is cancelled: a restart never waits out an interval. The
// coroutine resumes from the event loop, never inside the timer's own signal. The awaiter
// holds a plain pointer: with GCC 12 and QCoro an awaiter that owns objects is destroyed twice.
struct Sleeper {
  std::unique_ptr<QTimer> timer;
  bool fired = false;  // a cancel after the timeout must not resume the coroutine twice
};

struct Sleep {
  Sleeper* s;
  int ms;
  MailCancel* cancel;
  bool await_ready() const { return cancel->isCancelled(); }
  void await_suspend(std::coroutine_handle<> h) {
    s->timer = std::make_unique<QTimer>();
    s->timer->setSingleShot(true);
    Sleeper* state = s;
    QObject::connect(s->timer.get(), &QTimer::timeout, s->timer.get(), [state, h] {
      if (std::exchange(state->fired, true)) return;
      QTimer::singleShot(0, [h] { h.resume(); });
    });
    QObject::connect(cancel, &MailCancel::cancelled, s->timer.get(), [state] {
      if (!state->fired) state->timer->start(0);
    });
    s->timer->start(ms);
  }
  void await_resume() const {}
};

QCoro::Task<> sleepFor(int ms, MailCancelToken cancel) {
  Sleeper sleeper;
  co_await Sleep{&sleeper, ms, cancel.get()};
}

}  // namespace

MailCodeWatcher::MailCodeWatcher(std::shared_ptr<MailFetching> client, MailStore store, platform::Defaults& defaults,
                                 Deliver deliver, Mailboxes mailboxes, QObject* parent)
    : QObject(parent),
      client_(std::move(client)),
      store_(std::move(store)),
      defaults_(defaults),
      deliver_(std::move(deliver)),
      mailboxes_(std::move(mailboxes)),
      accountCancel_(makeCancel()) {}

MailCodeWatcher::MailCodeWatcher(std::shared_ptr<MailFetching> client, MailStore store, platform::Defaults& defaults,
                                 Deliver deliver, QStringList mailboxes, QObject* parent)
    : MailCodeWatcher(std::move(client), std::move(store), defaults, std::move(deliver),
                      Mailboxes([boxes = std::move(mailboxes)] { return boxes; }), parent) {}

MailCodeWatcher::~MailCodeWatcher() {
  // Whatever is in flight aborts; the loop and the check notice the watcher is gone.
  if (loop_) loop_->cancel->cancel();
  accountCancel_->cancel();
}

std::unique_ptr<MailCodeWatcher> MailCodeWatcher::forBridge(codes::CodeBridge& bridge, QObject* parent) {
  // Under a test profile the connector's keys live in the profile's own store, as the
  // settings page reads them; otherwise that store is the standard one.
  platform::Defaults& defaults = Profile::defaults();
  auto client = std::make_shared<MailClient>(MailLink::Endpoints::configured());
  return std::make_unique<MailCodeWatcher>(
      client, MailStore::keychain(), defaults, [&bridge](const codes::SigninCode& code) { bridge.offer(code); },
      Mailboxes([&defaults] { return MailLink::mailboxes(defaults); }), parent);
}

void MailCodeWatcher::setIntervals(int slowMs, int fastMs) {
  slowMs_ = slowMs;
  fastMs_ = fastMs;
}

QString MailCodeWatcher::keyringLockedText() {
  return QStringLiteral(
      "Tidewick cannot read your email sign-in because the keyring is locked. Unlock it, then press Try again.");
}
QString MailCodeWatcher::forgetFailedText() {
  return QStringLiteral(
      "Tidewick could not remove your email sign-in from the keyring. Unlock the keyring, then press Disconnect "
      "again.");
}
QString MailCodeWatcher::noMailboxText(const QString& settingsFile) {
  return QStringLiteral(
             "No mailbox is set up for email codes. Name your addresses in the \"mailBoxes\" list of %1, then press "
             "Try again.")
      .arg(settingsFile);
}
QString MailCodeWatcher::refusedAgainText() {
  return QStringLiteral(
      "The mail gateway refused Tidewick's sign-in. Press Try again, or Disconnect and connect again.");
}
QString MailCodeWatcher::nothingReadText() {
  return QStringLiteral("Google has not allowed reading any of the mailboxes yet.");
}

// ---- the loop

void MailCodeWatcher::setEnabled(bool on) {
  enabled_ = on;
  restart(true);
}

void MailCodeWatcher::setFast(bool on) {
  if (on == fast_) return;
  fast_ = on;
  restart(on);
}

void MailCodeWatcher::restart(bool checkNow) {
  if (loop_) loop_->cancel->cancel();
  if (!enabled_) return;
  auto previous = loop_;
  loop_ = std::make_shared<Loop>();
  runLoop(QPointer<MailCodeWatcher>(this), previous, loop_, checkNow, fast_ ? fastMs_ : slowMs_);
}

QCoro::Task<> MailCodeWatcher::runLoop(QPointer<MailCodeWatcher> self, std::shared_ptr<Loop> previous,
                                       std::shared_ptr<Loop> me, bool checkNow, int intervalMs) {
  // Never check inside the call that started the loop: a restart right after it (switching on,
  // then restarting) then replaces this loop before it has asked anything.
  co_await sleepFor(0, me->cancel);
  if (previous) co_await Loop::Done{previous.get()};
  previous.reset();
  if (!checkNow) co_await sleepFor(intervalMs, me->cancel);
  while (!me->cancel->isCancelled() && self) {
    co_await self->check(me->cancel);
    if (me->cancel->isCancelled() || !self) break;
    co_await sleepFor(intervalMs, me->cancel);
  }
  me->finish();
}

// ---- account

void MailCodeWatcher::newAccount() {
  ++account_;
  accountCancel_->cancel();
  accountCancel_ = makeCancel();
  seen_.clear();
}

void MailCodeWatcher::signedIn(const MailLink::Tokens& tokens) {
  newAccount();
  // The store takes these after a removal still on its way.
  forgetPending_ = false;
  keep(tokens);
  if (enabled_) restart(true);
  else report(MailState::ready(std::nullopt));
}

void MailCodeWatcher::signOut() {
  newAccount();
  unsaved_.reset();
  forgetPending_ = true;
  report(MailState::notConnected());
  restart(false);
  forgetStored(account_);
}

QCoro::Task<> MailCodeWatcher::forgetStored(qint64 account) {
  QPointer<MailCodeWatcher> self(this);
  const MailStore store = store_;
  const bool forgotten = co_await store.forgotten();
  // A connect since stores its own sign-in over whatever is left.
  if (!self || account_ != account) co_return;
  forgetPending_ = !forgotten;
  if (!forgotten) report(MailState::failed(forgetFailedText()));
}

void MailCodeWatcher::keep(const MailLink::Tokens& tokens) {
  unsaved_ = tokens;
  storeKept(tokens);
}

QCoro::Task<> MailCodeWatcher::storeKept(MailLink::Tokens tokens) {
  QPointer<MailCodeWatcher> self(this);
  const MailStore store = store_;
  const bool saved = co_await store.saved(tokens);
  // Newer tokens, or none after a sign-out, are not this save's to drop.
  if (saved && self && unsaved_ == tokens) unsaved_.reset();
}

QCoro::Task<std::optional<MailLink::Tokens>> MailCodeWatcher::refreshed(MailLink::Tokens tokens, qint64 account) {
  // Not tied to the poll loop: a restart while it runs leaves it to finish and be stored, so
  // the next loop never presents a spent refresh token. A new account aborts it.
  QPointer<MailCodeWatcher> self(this);
  const auto client = client_;
  const MailLink::Tokens fresh = co_await client->refresh(tokens, accountCancel_);
  if (!self || account_ != account) co_return std::nullopt;
  keep(fresh);
  co_return fresh;
}

void MailCodeWatcher::report(const MailState& state) {
  const QString line = state.kind == MailState::Kind::failed ? QStringLiteral("email codes failed: ") + state.text
                                                             : QStringLiteral("email codes ") + MailState::label(state);
  if (lastLogged_ != line) {
    Life::log(line);
    lastLogged_ = line;
  }
  Settings::mailStatus.set(defaults_, MailState::label(state));
  Settings::mailStatusAt.set(defaults_, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
  if (onState) onState(state);
}

// ---- counters

bool MailCodeWatcher::alreadyCounted(const QString& id, const QDateTime& until) {
  const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  QMap<QString, double> entries;
  if (const auto stored = Settings::mailCounted.stored(defaults_)) {
    bool numbers = true;
    for (auto it = stored->begin(); it != stored->end() && numbers; ++it) {
      const QVariant& v = it.value();
      numbers = v.typeId() == QMetaType::Double || v.typeId() == QMetaType::LongLong;
      if (numbers) entries.insert(it.key(), v.toDouble());
    }
    if (!numbers) entries.clear();
  }
  for (auto it = entries.begin(); it != entries.end();) it = it.value() > now ? std::next(it) : entries.erase(it);
  const bool seen = entries.contains(id);
  if (!seen) entries.insert(id, double(until.toMSecsSinceEpoch()) / 1000.0);
  // A store someone filled by hand never grows without bound: the soonest ends go first.
  while (entries.size() > kMaxCounted) {
    auto soonest = std::min_element(entries.begin(), entries.end());
    entries.erase(soonest);
  }
  QVariantMap out;
  for (auto it = entries.begin(); it != entries.end(); ++it) out.insert(it.key(), it.value());
  Settings::mailCounted.set(defaults_, out);
  return seen;
}

void MailCodeWatcher::counted(int n) {
  if (n < 1) return;
  const qint64 before = std::max<qint64>(0, Settings::mailCodesOffered.coerced(defaults_));
  qint64 after = 0;
  if (__builtin_add_overflow(before, qint64(n), &after)) after = std::numeric_limits<qint64>::max();
  Settings::mailCodesOffered.set(defaults_, after);
  Settings::mailCodeLastAt.set(defaults_, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
}
