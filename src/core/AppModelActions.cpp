// What the user asks for in the windows: notification settings, sign-out, alert checks,
// new alerts and packages, package status.
#include "core/API.h"
#include "core/APIFailure.h"
#include "core/AppModel.h"
#include "core/ModelServices.h"
#include "core/ModelText.h"

void AppModel::setNotify(const QString& type, const QString& channel, bool on) {
  const std::optional<bool> before =
      notify_.contains(type) && notify_[type].contains(channel) ? std::optional<bool>(notify_[type][channel]) : std::nullopt;
  NotifyMatrix next = notify_;
  next[type][channel] = on;
  setNotifyMatrix(next);
  if (demo_) return;
  // A later change of the same cell owns it: an earlier request that fails must not undo it.
  const QString cell = type + '\n' + channel;
  const quint64 generation = ++notifyCellGeneration_[cell];
  sendNotify(type, channel, on, generation, before);
}

QCoro::Task<> AppModel::sendNotify(QString type, QString channel, bool on, quint64 generation, std::optional<bool> before) {
  Busy busy(this);
  QPointer<AppModel> self(this);
  const QJsonObject body{{"notify", QJsonObject{{type, QJsonObject{{channel, on}}}}}};
  std::exception_ptr failure;
  APIResponse r;
  try {
    r = co_await api_->call(lit("PATCH"), lit("/me/settings"), body, true, {});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    if (auto m = readNotify(r.json)) setNotifyMatrix(*m);
    co_return;
  }
  if (notifyCellGeneration_.value(type + '\n' + channel) == generation) {
    NotifyMatrix back = notify_;
    if (before) {
      back[type][channel] = *before;
    } else if (back.contains(type)) {
      back[type].remove(channel);
      if (back[type].isEmpty()) back.remove(type);
    }
    setNotifyMatrix(back);
  }
  handle(failure);
}

void AppModel::signOut(const std::optional<QString>& reason) {
  ModelServices::deleteToken();
  api_->setToken(std::nullopt);
  setSignedIn(false);
  if (!demo_) checkSignInMethods();
  setReview(std::nullopt);
  setPackages({});
  setAlerts({});
  setEvents({});
  setUnseenCount(0);
  setErrorText(reason);
}

QCoro::Task<> AppModel::alertAction(Alert alert, QString action) {
  Busy busy(this);
  QPointer<AppModel> self(this);
  const bool check = action == QLatin1String("check");
  if (check && hooks().checking) hooks().checking(alert);
  std::exception_ptr failure;
  try {
    co_await api_->call(lit("POST"), APIClient::alertActionPath(alert.id, action), std::nullopt, true, {});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    if (check && hooks().checkFailed) hooks().checkFailed(alert, APIFailure::describe(failure));
    handle(failure);
    co_return;
  }
  co_await refreshAlerts();
  if (!self) co_return;
  if (!check) co_return;
  Alert now = alert;
  for (const Alert& a : alerts_)
    if (a.id == alert.id) {
      now = a;
      break;
    }
  if (hooks().checked) hooks().checked(now);
}

QCoro::Task<std::optional<QString>> AppModel::createAlert(QString text) {
  const QString s = ModelText::trimmed(text);
  if (s.isEmpty()) co_return std::nullopt;
  if (demo_) co_return lit("Created: ") + s;
  Busy busy(this);
  QPointer<AppModel> self(this);
  std::exception_ptr failure;
  APIResponse created;
  DraftAlert draft;
  try {
    const QJsonObject parseBody{{"text", s}};
    const APIResponse parsed = co_await api_->call(lit("POST"), lit("/parse"), parseBody, true, {});
    const QJsonValue spec = parsed.json.value("spec");
    draft = DraftAlert::from(spec.isObject() ? spec.toObject() : QJsonObject{});
    created = co_await api_->call(lit("POST"), lit("/alerts"), draft.createBody(), true, {});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return std::nullopt;
  if (failure) {
    if (APIFailure::isSignedOut(failure)) handle(failure);
    co_return lit("!") + APIFailure::describe(failure);
  }
  co_await refreshAlerts();
  const QJsonValue alert = created.json.value("alert");
  const QString title = alert.isObject() ? J::str(alert.toObject(), "title").value_or(QString()) : QString();
  co_return lit("Watching: ") + (title.isEmpty() ? draft.title : title);
}

QCoro::Task<std::optional<QString>> AppModel::addPackage(QString text) {
  const QString s = ModelText::trimmed(text);
  if (s.isEmpty()) co_return std::nullopt;
  if (demo_) co_return lit("Added");
  Busy busy(this);
  QPointer<AppModel> self(this);
  const int length = ModelText::characterCount(s);
  QString key;
  if (s.contains(' ') || length < 8) key = "text";
  else if (length <= 40) key = "tracking_number";
  else key = "text";
  const QJsonObject body{{key, s}};
  std::exception_ptr failure;
  APIResponse r;
  try {
    r = co_await api_->call(lit("POST"), lit("/packages"), body, true, {});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return std::nullopt;
  if (failure) {
    if (APIFailure::isSignedOut(failure)) handle(failure);
    co_return lit("!") + APIFailure::describe(failure);
  }
  co_await refreshPackages();
  const QJsonValue pkg = r.json.value("package");
  const auto p = Package::from(pkg.isObject() ? pkg.toObject() : QJsonObject{});
  co_return lit("Added: ") + (p ? p->title : lit("package"));
}

QCoro::Task<> AppModel::setPackageStatus(Package package, QString status) {
  if (demo_) co_return;
  Busy busy(this);
  QPointer<AppModel> self(this);
  const QJsonObject body{{"status", status}};
  std::exception_ptr failure;
  try {
    co_await api_->call(lit("PATCH"), APIClient::packagePath(package.id), body, true, {});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    handle(failure);
    co_return;
  }
  co_await refreshPackages();
}
