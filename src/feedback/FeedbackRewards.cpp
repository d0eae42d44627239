/*
 * Keeps the reward amounts and texts, and the contact address for reports. rewards() answers at
 * once from the cached reply, or from the built-in values when the cache holds nothing usable,
 * while refreshRewardsNow() fetches a newer reply for later calls. Rewards::decode() stands at
 * both ends: a body is cached after it has decoded, and decoded again when read. The contact
 * functions search the stored settings for a plausible address and store one that is handed in.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <cmath>

#include <QCoroTask>

#include "feedback/Feedback.h"
#include "feedback/FeedbackHTTP.h"
#include "platform/Defaults.h"
#include "platform/JsonBody.h"
#include "platform/OutsideText.h"

namespace Feedback {
namespace {
// Takes a JSON number when it is whole: 10 and 10.0 give 10, while 10.5, the string "10" and a
// missing key give nothing. Negative whole numbers pass.
std::optional<qint64> wholeNumber(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // Above 2^53 a JSON number is no longer exact.
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9007199254740992.0) return std::nullopt;
  return qint64(d);
}

// The lines are shown: made fit to show as every text from outside is.
std::optional<QString> text(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  // A missing key reads as undefined and fails here, as a number or null does. An empty string
  // passes.
  if (!v.isString()) return std::nullopt;
  const QString s = v.toString();
  return platform::outsideText(s, s.size());
}

// The parameters are taken by value because the coroutine outlives the call that started it, and
// references could dangle after the co_await. A reply that is turned down leaves the earlier cache
// entry as it was.
QCoro::Task<> fetchRewards(QUrl url, QString cacheKey) {
  if (url.isEmpty()) co_return;
  QNetworkRequest request(url);
  request.setTransferTimeout(timeouts().rewardsMs);
  const QByteArray verb = "GET";
  const QByteArray none;
  const FeedbackHTTP::Reply reply = co_await FeedbackHTTP::send(request, verb, none, kRewardsReplyLimit);
  if (reply.status != 200 || !reply.body || reply.body->isEmpty()) co_return;
  // Decoded just as a test: the bytes stored below are the service's own, not a re-encoded form.
  if (!Rewards::decode(*reply.body)) co_return;
  platform::Defaults::standard().set(cacheKey, *reply.body);
}
}  // namespace

Rewards Rewards::builtIn() {
  Rewards r;
  // The sentences below spell out the same amounts, so a change here has to be made there too.
  r.baseUSD = 10;
  r.maxUSD = 50;
  r.source = QStringLiteral("builtin");
  r.copy.settingsLine =
      QStringLiteral("Confirmed bugs and ideas we build earn $10 in Quorvane Cash, good toward any Quorvane purchase.");
  r.copy.sheetLine = QStringLiteral(
      "Share an idea we build, or catch a bug we confirm, and $10 in Quorvane Cash lands in your account. A fully "
      "specced idea or a detailed walkthrough earns up to $50.");
  r.copy.confirmBug =
      QStringLiteral("We triage every report. If this bug is confirmed, $10 or more in Quorvane Cash lands at");
  r.copy.confirmIdea = QStringLiteral("We read every idea. If we build it, $10 or more in Quorvane Cash lands at");
  return r;
}

// All or nothing: one missing or mistyped field rejects the whole body, so fetched amounts are not
// mixed with built-in texts.
std::optional<Rewards> Rewards::decode(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument doc = platform::jsonBody(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  const auto base = wholeNumber(o.value("base_usd"));
  const auto max = wholeNumber(o.value("max_usd"));
  const auto source = text(o, "source");
  if (!base || !max || !source || !o.value("copy").isObject()) return std::nullopt;
  const QJsonObject c = o.value("copy").toObject();
  const auto settings = text(c, "settings_line");
  const auto sheet = text(c, "sheet_line");
  const auto bug = text(c, "confirm_bug");
  const auto idea = text(c, "confirm_idea");
  if (!settings || !sheet || !bug || !idea) return std::nullopt;
  return Rewards{*base, *max, *source, Copy{*settings, *sheet, *bug, *idea}};
}

QByteArray Rewards::encode() const {
  const QJsonObject c{{"settings_line", copy.settingsLine},
                      {"sheet_line", copy.sheetLine},
                      {"confirm_bug", copy.confirmBug},
                      {"confirm_idea", copy.confirmIdea}};
  // Doubles hold whole numbers exactly up to 2^53, the same bound wholeNumber() accepts on the way
  // back.
  const QJsonObject o{{"base_usd", double(baseUSD)}, {"max_usd", double(maxUSD)}, {"source", source}, {"copy", c}};
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString rewardsCacheKey() { return QStringLiteral("quorvane.fb.rewards.") + appKey; }

Rewards rewards() {
  const auto data = platform::Defaults::standard().dataIfData(rewardsCacheKey());
  if (data && !data->isEmpty())
    if (auto r = Rewards::decode(*data)) return *r;
  return Rewards::builtIn();
}

QCoro::Task<> refreshRewardsNow() {
  // The empty URL makes fetchRewards() finish at once, so the caller still gets a task to await.
  if (appKey.isEmpty()) return fetchRewards(QUrl(), QString());
  const QUrl url = rewardsURL();
  return fetchRewards(url.isValid() ? url : QUrl(), rewardsCacheKey());
}

// The returned task is dropped on purpose to no harm: a QCoro task starts when called and runs on
// without its handle.
void refreshRewards() { refreshRewardsNow(); }

const QStringList contactEmailDefaultsKeys = {QStringLiteral("quorvane.account.email"),
                                              QStringLiteral("quorvaneAccountEmail"), QStringLiteral("account.email"),
                                              QStringLiteral("signedInEmail")};

QStringList defaultContactKeys() {
  return QStringList{QStringLiteral("feedback.contact.email")} + contactEmailDefaultsKeys;
}

bool plausibleContact(const QString& raw) {
  const QString t = raw.trimmed();
  return t.contains(u'@') && t.contains(u'.') && !t.startsWith(u'@') && !t.contains(u' ');
}

// Gives the first plausible address in key order, or an empty string. Keys passed in replace the
// default list instead of adding to it.
QString resolveContactEmail(platform::Defaults& defaults, const std::optional<QStringList>& keys) {
  // The key-value store shared between a user's computers has no counterpart here.
  for (const QString& key : keys.value_or(defaultContactKeys())) {
    const auto value = defaults.stringIfString(key);
    if (!value) continue;
    QString t = value->trimmed();
    if (plausibleContact(t)) return t;
  }
  return {};
}

void rememberContact(const QString& raw) {
  const QString t = raw.trimmed();
  if (!t.contains(u'@') || !t.contains(u'.') || t.contains(u' ')) return;
  // This key heads defaultContactKeys(), so the default look-up tries it before the account keys.
  platform::Defaults::standard().set(QStringLiteral("feedback.contact.email"), t);
  assignedContactEmail = t;
}

}  // namespace Feedback
