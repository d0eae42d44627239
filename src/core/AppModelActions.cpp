// What the user asks for in the windows: notification settings, sign-out, alert checks,
// new alerts and packages, package status.
#include "core/API.h"
#include "core/APIFailure.h"
#include "core/AppModel.h"
#include "core/ModelServices.h"
#include "core/ModelText.h"
#include "core/Note.h"

using APIFailure::settle;

// Shows the new setting at once and sends it afterwards. The earlier value travels with the
// request, with none meaning that the cell did not exist, so that a failure can restore exactly
// what was there.
void AppModel::setNotify(const QString& type, const QString& channel, bool on) {
  const std::optional<bool> before = notify_.contains(type) && notify_[type].contains(channel)
                                         ? std::optional<bool>(notify_[type][channel])
                                         : std::nullopt;
  NotifyMatrix next = notify_;
  next[type][channel] = on;
  setNotifyMatrix(next);
  if (demo_) return;
  // A later change of the same cell owns it: an earlier request that fails must not undo it.
  const QString cell = type + '\n' + channel;
  // Example: switching a cell off and on again makes generations 1 and 2. If request 1 then fails,
  // the map holds 2, so sendNotify() leaves the cell as the second change set it.
  const quint64 generation = ++notifyCellGeneration_[cell];
  sendNotify(type, channel, on, generation, before);
}

QCoro::Task<> AppModel::sendNotify(QString type, QString channel, bool on, quint64 generation,
                                   std::optional<bool> before) {
  Busy busy(this);
  QPointer<AppModel> self(this);
  // Sends just the changed cell, for example {"notify":{"alert_fired":{"push":false}}}.
  const QJsonObject body{{"notify", QJsonObject{{type, QJsonObject{{channel, on}}}}}};
  const APIFailure::Outcome r =
      co_await settle(api_->call(utf8Text("PATCH"), utf8Text("/me/settings"), body, true, {}));
  if (!self) co_return;
  if (!r.failure) {
    // The service's matrix replaces the local one; a reply without a readable matrix keeps the
    // value already shown.
    if (auto m = readNotify(r.value.json)) setNotifyMatrix(*m);
    co_return;
  }
  if (notifyCellGeneration_.value(type + '\n' + channel) == generation) {
    // Starts from the present matrix, not from one saved before the request, so changes made to
    // other cells during the wait survive.
    NotifyMatrix back = notify_;
    if (before) {
      back[type][channel] = *before;
    } else if (back.contains(type)) {
      // The cell was new: it is removed, and its row too if that leaves it empty, so no trace of
      // the failed change remains.
      back[type].remove(channel);
      if (back[type].isEmpty()) back.remove(type);
    }
    setNotifyMatrix(back);
  }
  handle(r.failure);
}

// Reached both from the user's own request and from handle() when the service reports a lost
// sign-in. The reason, if there is one, becomes the error text; without one the old text is
// cleared.
void AppModel::signOut(const std::optional<QString>& reason) {
  // Waiting work compares this count with the one it started from: readStoredToken() then drops a
  // token it read for the account that has just been left.
  ++signOuts_;
  // Sample data has no token of its own: the keyring item belongs to the user's real sign-in.
  if (!demo_) ModelServices::deleteToken();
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

// The alert and the action are taken by value because the coroutine goes on after the caller's
// objects may be gone. The result tells whether the service took the action; a reload of the list
// that fails afterwards does not turn it into false.
QCoro::Task<bool> AppModel::alertAction(Alert alert, QString action) {
  // Sample data has no account behind it: a request could only come back as a lost sign-in.
  if (demo_) co_return false;
  Busy busy(this);
  QPointer<AppModel> self(this);
  const bool check = action == QLatin1String("check");
  if (check) emit alertCheckStarted(alert);
  const QString path = APIClient::alertActionPath(alert.id, action);
  const APIFailure::Outcome r = co_await settle(api_->call(utf8Text("POST"), path, std::nullopt, true, {}));
  if (!self) co_return false;
  if (r.failure) {
    // Reported before handle(), which may sign out and empty the alert list; the signal carries
    // its own copy of the alert and the text.
    if (check) emit alertCheckFailed(alert, APIFailure::describe(r.failure));
    handle(r.failure);
    co_return false;
  }
  co_await refreshAlerts();
  if (!self) co_return true;
  if (!check) co_return true;
  // The freshly loaded entry carries the result of the check. If the current filter leaves the
  // alert out of the list, the copy passed in is reported instead.
  Alert now = alert;
  for (const Alert& a : alerts_)
    if (a.id == alert.id) {
      now = a;
      break;
    }
  emit alertChecked(now);
  co_return true;
}

QString AppModel::failureNote(const std::exception_ptr& failure) {
  // Only a lost sign-in goes further than the note: the user must see that they are signed out.
  if (APIFailure::isSignedOut(failure)) handle(failure);
  return Note::marked(APIFailure::describe(failure));
}

// Works in two requests: /parse turns the text into a spec, and the draft read from that spec is
// what /alerts receives. Blank text returns no note and sends nothing.
QCoro::Task<std::optional<QString>> AppModel::createAlert(QString text) {
  const QString s = ModelText::trimmed(text);
  if (s.isEmpty()) co_return std::nullopt;
  if (demo_) co_return utf8Text("Created: ") + s;
  Busy busy(this);
  QPointer<AppModel> self(this);
  const QJsonObject parseBody{{"text", s}};
  const APIFailure::Outcome parsed =
      co_await settle(api_->call(utf8Text("POST"), utf8Text("/parse"), parseBody, true, {}));
  if (!self) co_return std::nullopt;
  if (parsed.failure) co_return failureNote(parsed.failure);
  const QJsonValue spec = parsed.value.json.value("spec");
  const DraftAlert draft = DraftAlert::from(spec.isObject() ? spec.toObject() : QJsonObject{});
  const QJsonObject createBody = draft.createBody();
  const APIFailure::Outcome created =
      co_await settle(api_->call(utf8Text("POST"), utf8Text("/alerts"), createBody, true, {}));
  if (!self) co_return std::nullopt;
  if (created.failure) co_return failureNote(created.failure);
  // The title is read from the saved reply and not from the list, so the note does not depend on
  // the reload. Past this point only locals are used, hence no test of self.
  co_await refreshAlerts();
  const QJsonValue alert = created.value.json.value("alert");
  const QString title = alert.isObject() ? J::text(alert.toObject(), "title").value_or(QString()) : QString();
  co_return utf8Text("Watching: ") + (title.isEmpty() ? draft.title : title);
}

QCoro::Task<std::optional<QString>> AppModel::addPackage(QString text) {
  const QString s = ModelText::trimmed(text);
  if (s.isEmpty()) co_return std::nullopt;
  if (demo_) co_return utf8Text("Added");
  Busy busy(this);
  QPointer<AppModel> self(this);
  const int length = ModelText::characterCount(s);
  // One word of 8 to 40 characters is taken for a tracking number; anything else is a text.
  const QString key = !s.contains(' ') && length >= 8 && length <= 40 ? "tracking_number" : "text";
  const QJsonObject body{{key, s}};
  const APIFailure::Outcome r = co_await settle(api_->call(utf8Text("POST"), utf8Text("/packages"), body, true, {}));
  if (!self) co_return std::nullopt;
  if (r.failure) co_return failureNote(r.failure);
  co_await refreshPackages();
  const QJsonValue pkg = r.value.json.value("package");
  const auto p = Package::from(pkg.isObject() ? pkg.toObject() : QJsonObject{});
  // Falls back to a general word when the reply holds no readable package; the request itself
  // succeeded.
  co_return utf8Text("Added: ") + (p ? p->title : utf8Text("package"));
}

QCoro::Task<bool> AppModel::setPackageStatus(Package package, QString status) {
  if (demo_) co_return false;
  Busy busy(this);
  QPointer<AppModel> self(this);
  const QJsonObject body{{"status", status}};
  const QString path = APIClient::packagePath(package.id);
  const APIFailure::Outcome r = co_await settle(api_->call(utf8Text("PATCH"), path, body, true, {}));
  if (!self) co_return false;
  if (r.failure) {
    handle(r.failure);
    co_return false;
  }
  // The list is loaded again instead of edited in place, because the new status may move the
  // package out of the current filter.
  co_await refreshPackages();
  co_return true;
}
