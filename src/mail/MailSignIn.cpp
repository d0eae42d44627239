#include "mail/MailSignIn.h"

#include <QPointer>
#include <QUrlQuery>

#include "mail/MailClient.h"
#include "mail/MailError.h"
#include "platform/Defaults.h"
#include "platform/DesktopEntry.h"
#include "platform/Settings.h"
#include "platform/WebAuth.h"
#include "platform/Workspace.h"

namespace {

const char* const kNoSheet = "The sign-in sheet could not open. Press Connect email again.";
const char* const kNoBrowser = "Your browser could not open. Press Connect email again.";
const char* const kNoCode = "The sign-in finished without a code. Press Connect email again.";
const char* const kTooLong = "That sign-in took too long. Press Connect email again.";
const char* const kNoAddress = "The sign-in address could not be built.";
const char* const kNoRandom = "Tidewick could not make a secure sign-in request. Press Connect email again.";

}  // namespace

// ---- gate

bool MailCallbackGate::accept(const QString& raw) {
  if (!MailLink::isCallback(raw)) return false;
  if (!onResult_ || raw.size() > kMaxCallbackLength) return true;
  // Another state is not this connect's answer: it is ignored and the wait goes on.
  if (const auto code = MailLink::callbackCode(raw, state_)) {
    finish(Result{code, std::nullopt});
    return true;
  }
  const QUrl url(raw, QUrl::StrictMode);
  const QUrlQuery query(url);
  // An account server that refuses (the user denied access, say) may answer without the state;
  // that refusal still ends the wait, or the user would wait out the whole sign-in for nothing.
  const bool ends = query.hasQueryItem(QStringLiteral("state"))
                        ? query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) == state_
                        : query.hasQueryItem(QStringLiteral("error"));
  if (ends) finish(Result{std::nullopt, APIError::transport(QString::fromLatin1(kNoCode))});
  return true;
}

void MailCallbackGate::begin(const QString& state, int timeoutMs, Callback onResult) {
  if (onResult_) finish(Result{});
  state_ = state;
  onResult_ = std::move(onResult);
  const quint64 generation = ++generation_;
  timer_ = std::make_unique<QTimer>();
  timer_->setSingleShot(true);
  QObject::connect(timer_.get(), &QTimer::timeout, this, [this, generation] {
    if (generation == generation_) finish(Result{std::nullopt, APIError::transport(QString::fromLatin1(kTooLong))});
  });
  timer_->start(std::max(0, timeoutMs));
}

void MailCallbackGate::cancel() { finish(Result{}); }

void MailCallbackGate::end() {
  onResult_ = nullptr;
  disarm();
}

void MailCallbackGate::disarm() {
  ++generation_;
  state_.clear();
  if (timer_) {
    timer_->stop();
    // Not deleted inside its own timeout signal.
    timer_.release()->deleteLater();
  }
}

void MailCallbackGate::finish(const Result& r) {
  if (!onResult_) return;
  Callback cb = std::move(onResult_);
  onResult_ = nullptr;
  disarm();
  cb(r);
}

// ---- sign-in

MailSignIn::MailSignIn(MailStore store, platform::Defaults& defaults, QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      defaults_(defaults),
      opener_(
          [](const QUrl& u, const std::function<void()>& failed) { return platform::Workspace::open(u, {}, failed); }),
      route_([this] { return ensureCallbackRoute(&routeProblem_); }) {}

// Cancelling posts the waiting sheet's answer to the event loop: only a failed allocation throws.
MailSignIn::~MailSignIn() { cancelSheet(); }  // NOLINT(bugprone-exception-escape)

MailCallbackGate& MailSignIn::gate() {
  static MailCallbackGate* g = new MailCallbackGate();
  return *g;
}

bool MailSignIn::ensureCallbackRoute(QString* problem) {
  if (problem) problem->clear();
  // An entry this kind of copy registered earlier may name another copy: it is written anew.
  const auto entry = QuorvaneSignIn::installedDesktopEntry();
  if (QuorvaneSignIn::declaresScheme(entry) && !platform::WebAuth::isOwnRegistration(*entry)) return true;
  return platform::WebAuth::registerCallbackHandler(platform::DesktopEntry::runningProgram(), problem);
}

void MailSignIn::cancelSheet() {
  if (connectCancel_) connectCancel_->cancel();
  auto waiting = std::exchange(waiting_, nullptr);
  if (!waiting) return;
  gate().cancel();
  waiting->resumeValue(std::nullopt);
}

QCoro::Task<std::optional<QString>> MailSignIn::runSheet(QUrl url, QString state) {
  auto once = std::make_shared<ResumeOnce<std::optional<QString>>>();
  if (auto older = std::exchange(waiting_, once)) older->resumeValue(std::nullopt);
  routeProblem_.clear();
  if (!route_()) {
    // A file in the way stays in the way: pressing again alone would fail the same.
    const QString text =
        routeProblem_.isEmpty()
            ? QString::fromLatin1(kNoSheet)
            : QStringLiteral(
                  "The sign-in sheet could not open: %1. Move it out of the way, then press Connect email "
                  "again.")
                  .arg(routeProblem_);
    once->resumeError(std::make_exception_ptr(APIError::transport(text)));
  } else {
    gate().begin(state, waitMs_, [once](const MailCallbackGate::Result& r) {
      if (r.error) once->resumeError(std::make_exception_ptr(*r.error));
      else once->resumeValue(r.code);
    });
    QPointer<MailSignIn> signIn(this);
    const auto noBrowser = [once] {
      gate().end();
      once->resumeError(std::make_exception_ptr(APIError::transport(QString::fromLatin1(kNoBrowser))));
    };
    // A browser that fails later ends this sheet's wait, unless a newer sheet took its place.
    const auto failedLater = [signIn, once, noBrowser] {
      if (signIn && signIn->waiting_ == once) noBrowser();
    };
    if (!opener_(url, failedLater)) noBrowser();
  }
  QPointer<MailSignIn> self(this);
  std::exception_ptr failure;
  std::optional<QString> code;
  try {
    code = co_await once->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && waiting_ == once) waiting_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return code;
}

QCoro::Task<std::optional<MailLink::Tokens>> MailSignIn::connect(std::shared_ptr<MailClient> client) {
  QPointer<MailSignIn> self(this);
  const auto cancel = makeCancel();
  connectCancel_ = cancel;

  // The registration the stored sign-in was made with, once the keyring has answered.
  const MailLink::Stored stored = co_await store_.loaded();
  if (!self || cancel->isCancelled()) co_return std::nullopt;
  QString clientID;
  if (stored.tokens && !stored.tokens->clientID.isEmpty()) clientID = stored.tokens->clientID;
  if (clientID.isEmpty()) clientID = Settings::mailClientID.value(defaults_);
  if (clientID.isEmpty()) {
    try {
      clientID = co_await client->registerClient(cancel);
    } catch (const MailCancelled&) {
      co_return std::nullopt;
    }
    if (!self) co_return std::nullopt;
    // Kept before the page opens, so a cancelled sign-in keeps its registration.
    Settings::mailClientID.set(defaults_, clientID);
  }
  if (!self || cancel->isCancelled()) co_return std::nullopt;

  const auto pkce = QuorvaneSignIn::makePKCE();
  const auto second = QuorvaneSignIn::makePKCE();
  if (!pkce || !second) throw APIError::transport(QString::fromLatin1(kNoRandom));
  const QString state = second->verifier;
  const auto url = MailLink::authorize(client->endpoints(), clientID, pkce->challenge, state);
  if (!url) throw APIError::transport(QString::fromLatin1(kNoAddress));

  const std::optional<QString> code = co_await runSheet(*url, state);
  if (!self || !code) co_return std::nullopt;
  try {
    co_return co_await client->exchange(*code, pkce->verifier, clientID, cancel);
  } catch (const MailCancelled&) {
    co_return std::nullopt;
  } catch (const MailError& e) {
    if (e.kind() == MailError::Kind::invalidClient && self) Settings::mailClientID.remove(defaults_);
    throw;
  }
}
