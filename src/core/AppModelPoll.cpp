// The model's traffic with the service after sign-in: the four loads, the event poll and
// the notifications it posts, the error sink and notification permission.
#include <QJsonArray>
#include <QScopeGuard>

#include "core/API.h"
#include "core/APIFailure.h"
#include "core/AppModel.h"
#include "core/EventPoll.h"
#include "core/ModelText.h"
#include "platform/App.h"
#include "platform/Settings.h"

using APIFailure::settle;

namespace {
// The event's own push flag decides when there is one, even against its kind; without it only
// triggered events qualify.
bool eligible(const AlertEvent& e) { return e.push ? *e.push : e.kind == QLatin1String("triggered"); }

std::vector<EventPoll::Item> items(const QList<AlertEvent>& events) {
  std::vector<EventPoll::Item> out;
  for (const AlertEvent& e : events) out.push_back({e.id, double(e.ts.toMSecsSinceEpoch()), eligible(e)});
  return out;
}

// Entries that cannot be read as an event are skipped, so one bad entry does not cost the rest of
// the reply.
QList<AlertEvent> readEvents(const QJsonObject& json) {
  QList<AlertEvent> out;
  for (const QJsonObject& o : J::dicts(json, "events"))
    if (auto e = AlertEvent::from(o)) out << *e;
  return out;
}
}  // namespace

// One round: fetch the unseen events and those since the stored mark, let EventPoll::plan()
// decide, post the notifications, store the outcome and tell the service what was seen. Returns
// the plan's fresh count, or 0 when the round was skipped or a request failed. A second call
// during a round returns at once, so two rounds never work from the same stored state.
QCoro::Task<int> AppModel::pollEvents() {
  if (!signedIn_ || demo_ || pollingEvents_) co_return 0;
  pollingEvents_ = true;
  Busy busy(this);
  QPointer<AppModel> self(this);
  // Clears the flag on every way out of the coroutine, including the early returns; left set, it
  // would block all later polls.
  const auto done = qScopeGuard([self] {
    if (self) self->pollingEvents_ = false;
  });
  const auto whole = Settings::eventsSince.stored();
  // A stored whole number is used as it is if positive, and one of zero or less means no since
  // request. Only when there is no whole number does sinceToSend() get to judge the raw one.
  const std::optional<qint64> since =
      whole ? (*whole > 0 ? whole : std::nullopt) : EventPoll::sinceToSend(Settings::eventsSince.number());

  const APIFailure::Outcome unseen =
      co_await settle(api_->call(utf8Text("GET"), utf8Text("/events?unseen=1"), std::nullopt, true, {}));
  if (!self) co_return 0;
  if (unseen.failure) {
    // Nothing has been posted or stored yet, so giving up here or after the second request leaves
    // the next poll to start from the same mark.
    handle(unseen.failure);
    co_return 0;
  }

  std::optional<APIResponse> sinceReply;
  if (since) {
    const QString path = utf8Text("/events?since=") + QString::number(*since);
    const APIFailure::Outcome more = co_await settle(api_->call(utf8Text("GET"), path, std::nullopt, true, {}));
    if (!self) co_return 0;
    if (more.failure) {
      handle(more.failure);
      co_return 0;
    }
    sinceReply = more.value;
  }

  const QList<AlertEvent> unseenEvents = readEvents(unseen.value.json);
  const QList<AlertEvent> sinceEvents = sinceReply ? readEvents(sinceReply->json) : QList<AlertEvent>{};
  // An event may come in both replies; keyed by id it is kept once, and the copy from the since
  // reply wins because it is inserted last.
  QHash<QString, AlertEvent> byId;
  for (const AlertEvent& e : unseenEvents + sinceEvents)
    if (eligible(e)) byId.insert(e.id, e);

  EventPoll::Input in;
  in.unseen = items(unseenEvents);
  if (sinceReply) in.since = items(sinceEvents);
  // The plan gets the service's clock from the reply next to the local one, as the two need not
  // agree.
  in.serviceNowMs = J::num(unseen.value.json, "now");
  in.localNowMs = QDateTime::currentMSecsSinceEpoch();
  for (const QVariant& v : Settings::notifiedIDs.value())
    if (v.typeId() == QMetaType::QString) in.notified << v.toString();
  in.firstPollAfterSignIn = Settings::firstPollAfterSignIn.coerced();
  const EventPoll::Plan plan = EventPoll::plan(in);

  // From the plan to the stored settings nothing is awaited, so no other work on this thread can
  // come between showing a notification and remembering its id.
  for (const QString& id : plan.post) post(byId.value(id));
  if (plan.summary > 0) postSummary(plan.summary);

  QVariantList notified;
  for (const QString& id : plan.notified) notified << id;
  Settings::notifiedIDs.set(notified);
  if (plan.eventsSince) Settings::eventsSince.set(*plan.eventsSince);
  // Cleared only once a plan was carried out; a first poll that failed earlier is still the first
  // one next time.
  Settings::firstPollAfterSignIn.set(false);
  if (plan.unseenCount) setUnseenCount(*plan.unseenCount);

  // Comes after the local state is stored: if the service cannot be told, the ids are already
  // remembered here and handed to the next plan as notified.
  if (plan.seenIds) {
    QJsonArray ids;
    for (qint64 id : *plan.seenIds) ids.append(id);
    const QJsonObject body{{"event_ids", ids}};
    const APIFailure::Outcome marked =
        co_await settle(api_->call(utf8Text("POST"), utf8Text("/events/seen"), body, true, {}));
    if (!self) co_return 0;
    if (marked.failure) {
      handle(marked.failure);
      co_return 0;
    }
    // Loads the list anew, so that it reflects the events just marked as seen.
    co_await refreshEvents();
    if (!self) co_return 0;
  }
  co_return plan.fresh;
}

void AppModel::post(const AlertEvent& e) {
  platform::Notifications::Request r;
  // Made from the event's id, so the same event always gets the same identifier, whereas
  // postSummary() makes a new one from the time.
  r.identifier = "event-" + e.id;
  r.title = e.title.value_or(QStringLiteral("Tidewick"));
  r.body = e.summary;
  r.thread = e.alertID.value_or(QStringLiteral("tidewick"));
  r.userInfo = {{"alert_id", e.alertID.value_or(QString())}, {"url", e.url.value_or(QString())}};
  notifications_->add(r);
}

void AppModel::postSummary(int count) {
  platform::Notifications::Request r;
  // Milliseconds become seconds with three decimals: 1700000000123 gives "summary-1700000000.123".
  // Summaries from different polls thus stay apart.
  r.identifier = "summary-" + QString::number(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0, 'f', 3);
  r.title = QStringLiteral("Tidewick");
  r.body = EventPoll::summaryBody(count);
  notifications_->add(r);
}

QCoro::Task<> AppModel::refreshMe() {
  // Sample data has no account behind it: a request could only come back as a lost sign-in,
  // and that would take the real one from the keyring.
  if (demo_) co_return;
  QPointer<AppModel> self(this);
  const APIFailure::Outcome r = co_await settle(api_->call(utf8Text("GET"), utf8Text("/me"), std::nullopt, true, {}));
  if (!self) co_return;
  if (r.failure) {
    handle(r.failure);
    co_return;
  }
  const Me me = Me::from(r.value.json);
  // An empty address in the reply keeps the known one. The stored copy is what readStoredToken()
  // shows at the next start before /me has answered.
  if (!me.email.isEmpty()) {
    setEmail(me.email);
    Settings::email.set(me.email);
  }
  if (auto m = readNotify(r.value.json)) setNotifyMatrix(*m);
}

// Reads all or nothing: one value of the wrong kind gives none, and the callers then keep the
// matrix they have. An empty notify object is valid and gives an empty matrix.
std::optional<AppModel::NotifyMatrix> AppModel::readNotify(const QJsonObject& reply) {
  const QJsonValue settings = reply.value("settings");
  if (!settings.isObject()) return std::nullopt;
  const QJsonValue notify = settings.toObject().value("notify");
  if (!notify.isObject()) return std::nullopt;
  NotifyMatrix out;
  const QJsonObject types = notify.toObject();
  for (auto t = types.begin(); t != types.end(); ++t) {
    if (!t->isObject()) return std::nullopt;
    const QJsonObject channels = t->toObject();
    QMap<QString, bool> row;
    for (auto c = channels.begin(); c != channels.end(); ++c) {
      if (c->isBool()) row.insert(c.key(), c->toBool());
      else if (c->isDouble() && (c->toDouble() == 0 || c->toDouble() == 1)) row.insert(c.key(), c->toDouble() == 1);
      else return std::nullopt;
    }
    out.insert(t.key(), row);
  }
  return out;
}

QCoro::Task<> AppModel::refreshAlerts() {
  if (demo_) co_return;
  QPointer<AppModel> self(this);
  const QString path =
      alertFilter_ == QLatin1String("live") ? QStringLiteral("/alerts") : "/alerts?status=" + alertFilter_;
  const APIFailure::Outcome r = co_await settle(api_->call(utf8Text("GET"), path, std::nullopt, true, {}));
  if (!self) co_return;
  // On a failure the list already shown stays, unless handle() signs out and empties it.
  if (r.failure) {
    handle(r.failure);
    co_return;
  }
  QList<Alert> list;
  for (const QJsonObject& o : J::dicts(r.value.json, "alerts"))
    if (auto a = Alert::from(o)) list << *a;
  setAlerts(list);
}

QCoro::Task<> AppModel::refreshEvents() {
  if (demo_) co_return;
  QPointer<AppModel> self(this);
  const APIFailure::Outcome r =
      co_await settle(api_->call(utf8Text("GET"), utf8Text("/events"), std::nullopt, true, {}));
  if (!self) co_return;
  if (r.failure) {
    handle(r.failure);
    co_return;
  }
  QList<AlertEvent> list;
  for (const AlertEvent& e : readEvents(r.value.json))
    if (e.kind == QLatin1String("triggered")) list << e;
  setEvents(list);
}

// Makes two requests in turn, the review and then the list. A review that fails does not keep the
// list from being asked for.
QCoro::Task<> AppModel::refreshPackages() {
  if (demo_) co_return;
  QPointer<AppModel> self(this);
  const APIFailure::Outcome review =
      co_await settle(api_->call(utf8Text("GET"), utf8Text("/packages/review"), std::nullopt, true, {}));
  if (!self) co_return;
  if (!review.failure) setReview(Review::from(review.value.json));
  else if (APIFailure::isNotFound(review.failure)) setReview(std::nullopt);
  else handle(review.failure);

  const QString path = utf8Text("/packages?status=") + packageFilter_;
  const APIFailure::Outcome list = co_await settle(api_->call(utf8Text("GET"), path, std::nullopt, true, {}));
  if (!self) co_return;
  if (!list.failure) {
    QList<Package> packages;
    for (const QJsonObject& o : J::dicts(list.value.json, "packages"))
      if (auto p = Package::from(o)) packages << *p;
    setPackages(packages);
  } else if (APIFailure::isNotFound(list.failure)) {
    setPackages({});
  } else {
    handle(list.failure);
  }
  setSample(false);
}

QCoro::Task<> AppModel::checkSignInMethods() {
  if (demo_) co_return;
  Busy busy(this);
  QPointer<AppModel> self(this);
  const APIFailure::Outcome r =
      co_await settle(api_->call(utf8Text("GET"), utf8Text("/auth/methods"), std::nullopt, false, {}));
  // A failure is dropped without an error text, and the flag keeps its last value.
  if (!self || r.failure) co_return;
  setQuorvaneReady(J::boolean(r.value.json, "quorvane").value_or(false));
}

// Lost sign-ins are tested first, because they must end the session and not merely show a text.
// Not-found answers are ignored here; callers for which they have a meaning, such as
// refreshPackages(), deal with them before.
void AppModel::handle(const std::exception_ptr& error) {
  if (APIFailure::isSignedOut(error)) {
    signOut(QString::fromLatin1(ModelText::kSessionEnded));
    return;
  }
  if (APIFailure::isNotFound(error)) return;
  setErrorText(APIFailure::describe(error));
}

void AppModel::refreshNotificationStatus() {
  if (demo_) return;
  // The answer may come after the model is gone, so the callback holds a QPointer and not a bare
  // this.
  QPointer<AppModel> self(this);
  notifications_->settings([self](NotifyStatus s) {
    if (self) self->setNotifyStatus(s);
  });
}

void AppModel::requestNotifications() {
  // A desktop has no permission prompt: whether a server answers is the whole answer.
  refreshNotificationStatus();
}

void AppModel::explainThenRequestNotifications() {
  if (demo_) return;
  QPointer<AppModel> self(this);
  notifications_->settings([self](NotifyStatus s) {
    if (!self) return;
    self->setNotifyStatus(s);
    // Only an undecided status calls for the explainer; with any other one the published status is
    // all that changes.
    if (s != NotifyStatus::NotDetermined) return;
    emit self->notificationsExplainerWanted(QString::fromLatin1(ModelText::kExplainerMessage),
                                            QString::fromLatin1(ModelText::kExplainerInformative));
  });
}
