// Signing in: the browser with PKCE, the device code, and a pasted token.
#include <qcoro/qcorotimer.h>
#include <QDateTime>
#include <algorithm>

#include "core/API.h"
#include "core/APIFailure.h"
#include "core/AppModel.h"
#include "core/ModelServices.h"
#include "core/ModelText.h"
#include "platform/App.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

using APIFailure::settle;

quint64 AppModel::dropSignIn() {
  const quint64 next = ++signInGeneration_;
  // A browser wait of the dropped sign-in ends here, so its callback can no longer sign in.
  quorvane_->cancel();
  ModelServices::endWait();
  return next;
}

void AppModel::startQuorvaneSignIn() {
  const quint64 generation = dropSignIn();
  setSignIn(SignIn::browser());
  runQuorvaneSignIn(generation);
}

void AppModel::startDeviceSignIn() {
  const quint64 generation = dropSignIn();
  setSignIn(SignIn::starting());
  runDeviceSignIn(generation);
}

void AppModel::cancelSignIn() {
  dropSignIn();
  setSignIn(SignIn::idle());
}

void AppModel::openSignInPage() {
  if (signIn_.kind != SignIn::Kind::waiting) return;
  const quint64 generation = signInGeneration_;
  markDevicePage(generation, openDevicePage(generation, signIn_.url));
}

bool AppModel::openDevicePage(quint64 generation, const QUrl& page) {
  QPointer<AppModel> self(this);
  // Only a web page goes to the browser; the service decides what it serves, not what runs.
  // However late the browser fails, the page's own sentence beside the code and its buttons
  // changes to the address to type.
  return ModelServices::openPage(page, [self, generation] {
    if (self) self->markDevicePage(generation, false);
  });
}

void AppModel::markDevicePage(quint64 generation, bool opened) {
  if (signInGeneration_ != generation || signIn_.kind != SignIn::Kind::waiting) return;
  SignIn s = signIn_;
  s.pageOpened = opened;
  setSignIn(s);
}

QCoro::Task<> AppModel::runQuorvaneSignIn(quint64 generation) {
  Busy busy(this);
  QPointer<AppModel> self(this);
  auto current = [&] { return self && signInGeneration_ == generation; };

  const auto pkce = ModelServices::makePKCE();
  const QString name = ModelText::computerName();
  const std::optional<QUrl> start =
      pkce ? ModelServices::startURL(api_->base(), pkce->challenge, "Mac", name) : std::nullopt;
  if (!start) {
    setSignIn(SignIn::failed(QString::fromLatin1(ModelText::kNoStartURL)));
    co_return;
  }

  std::exception_ptr failure;
  std::optional<QString> code;
  try {
    code = co_await quorvane_->run(*start);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!current()) co_return;  // cancelled or taken over: the newer state stands
  if (failure) {
    setSignIn(SignIn::failed(APIFailure::describe(failure)));
    co_return;
  }
  if (!code) {
    setSignIn(SignIn::idle());
    co_return;
  }

  const QJsonObject exchange{{"code", *code}, {"verifier", pkce->verifier}};
  const APIFailure::Outcome r =
      co_await settle(api_->call(utf8Text("POST"), utf8Text("/auth/app/token"), exchange, false, {}));
  if (!current()) co_return;
  if (r.failure) {
    setSignIn(SignIn::failed(APIFailure::describe(r.failure)));
    co_return;
  }
  if (auto token = J::str(r.value.json, "api_token")) finishSignIn(*token, J::text(r.value.json, "email"));
  else setSignIn(SignIn::failed(QString::fromLatin1(ModelText::kNoToken)));
}

QCoro::Task<> AppModel::runDeviceSignIn(quint64 generation) {
  Busy busy(this);
  QPointer<AppModel> self(this);
  auto current = [&] { return self && signInGeneration_ == generation; };
  auto fail = [&](const std::exception_ptr& e) {
    if (APIFailure::isNotFound(e)) setSignIn(SignIn::failed(ModelText::deviceNotAvailable()));
    else setSignIn(SignIn::failed(APIFailure::describe(e)));
  };

  const QJsonObject ask{{"client", "tidewick-mac"}, {"name", ModelText::computerName()}};
  const APIFailure::Outcome r = co_await settle(api_->call(utf8Text("POST"), utf8Text("/auth/device"), ask, false, {}));
  if (!current()) co_return;
  if (r.failure) {
    fail(r.failure);
    co_return;
  }
  const auto deviceCode = J::str(r.value.json, "device_code");
  const auto userCode = J::text(r.value.json, "user_code");
  const auto verify = J::str(r.value.json, "verify_url");
  const QUrl page = verify ? QUrl(*verify, QUrl::StrictMode) : QUrl();
  if (!deviceCode || !userCode || !page.isValid()) {
    setSignIn(SignIn::failed(QString::fromLatin1(ModelText::kDeviceShape)));
    co_return;
  }
  const int delayMs = ModelText::devicePollDelayMs(J::num(r.value.json, "interval"));
  // A day at most: enough for any real code, and no overflow from a wild value.
  const double lifetime = std::clamp(J::num(r.value.json, "expires_in").value_or(600.0), 0.0, 86400.0);
  const QDateTime expires = QDateTime::currentDateTime().addMSecs(qint64(lifetime * 1000));
  setSignIn(SignIn::waiting(*userCode, page, expires, openDevicePage(generation, page)));

  while (current() && QDateTime::currentDateTime() < expires) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
    if (!current()) co_return;
    const QJsonObject pollBody{{"device_code", *deviceCode}};
    const QSet<int> gone{410};
    const APIFailure::Outcome poll =
        co_await settle(api_->call(utf8Text("POST"), utf8Text("/auth/device/poll"), pollBody, false, gone));
    if (!current()) co_return;
    if (poll.failure) {
      fail(poll.failure);
      co_return;
    }
    const QString status = J::str(poll.value.json, "status").value_or(QString());
    if (poll.value.status == 410 || status == QLatin1String("expired")) {
      setSignIn(SignIn::expired());
      co_return;
    }
    const auto token = J::str(poll.value.json, "api_token");
    if (poll.value.status == 200 && status == QLatin1String("approved") && token) {
      finishSignIn(*token, J::text(poll.value.json, "email"));
      co_return;
    }
  }
  if (!current()) co_return;
  setSignIn(SignIn::expired());
}

QCoro::Task<std::optional<QString>> AppModel::signInWithToken(QString pasted) {
  // A new attempt: the failure of an earlier one no longer stands beside this one's answer.
  if (signIn_.kind == SignIn::Kind::failed) setSignIn(SignIn::idle());
  const QString token = ModelText::trimmed(pasted);
  if (ModelText::characterCount(token) < 8) co_return ModelText::tokenTooShort();
  Busy busy(this);
  QPointer<AppModel> self(this);
  APIClient probe;
  probe.setBase(api_->base());
  probe.setToken(token);
  const APIFailure::Outcome r = co_await settle(probe.call(utf8Text("GET"), utf8Text("/me"), std::nullopt, true, {}));
  if (!self) co_return std::nullopt;
  if (r.failure) {
    if (APIFailure::isSignedOut(r.failure)) co_return ModelText::tokenNotRecognised();
    co_return APIFailure::describe(r.failure);
  }
  finishSignIn(token, J::text(r.value.json, "email"));
  co_return std::nullopt;
}

void AppModel::finishSignIn(const QString& token, const std::optional<QString>& email) {
  api_->setToken(token);
  const QString mail = email.value_or(QString());
  setEmail(mail);
  Settings::email.set(mail);
  Settings::notifiedIDs.remove();
  Settings::firstPollAfterSignIn.set(true);
  setSignedIn(true);
  setSignIn(SignIn::idle());
  if (!demo_ && platform::App::shared().isActive()) explainThenRequestNotifications();
  emit signInFinished(mail);
  afterSignIn(token);
}

QCoro::Task<> AppModel::afterSignIn(QString token) {
  Busy busy(this);
  QPointer<AppModel> self(this);
  // Stored while the first refresh runs: the keyring may take its time.
  QCoro::Task<bool> saving = ModelServices::saveToken(token);
  co_await refreshAll();
  if (!self) co_return;
  const bool kept = co_await std::move(saving);
  if (!self) co_return;
  // A test profile never writes the keyring; anywhere else the user must hear that the
  // sign-in will not outlive this run.
  if (!kept && !Profile::active() && !errorText_) setErrorText(QString::fromLatin1(ModelText::kKeyringRefused));
  co_await pollEvents();
}
