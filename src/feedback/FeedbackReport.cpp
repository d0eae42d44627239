/*
 * Builds a feedback report, sends it and judges the answer. sendOutcome() leads: it makes the JSON
 * body, saves it to the outbox, posts it, and only when the outcome is sent removes the file and
 * records the submission. A refused or failed report therefore keeps its file. judgeReport()
 * decides from the status and the body alone, without touching the network or the disk. The other
 * functions gather the system details that go into the body.
 */
#include "feedback/FeedbackReport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QUuid>

#include "feedback/FeedbackClock.h"
#include "feedback/FeedbackHTTP.h"
#include "feedback/FeedbackOutbox.h"
#include "platform/Defaults.h"
#include "platform/JsonBody.h"
#include "platform/OutsideText.h"

namespace Feedback {
namespace {
// Trimmed because kernel files end with a newline. An unreadable file or text that is no whole
// number gives nothing, so it cannot be mistaken for a real 0.
std::optional<qint64> readNumber(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  bool ok = false;
  const qint64 n = f.read(64).trimmed().toLongLong(&ok);
  return ok ? std::optional<qint64>(n) : std::nullopt;
}

QString readWord(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(f.read(64).trimmed());
}

// The first `count` user-perceived characters.
QString graphemes(const QString& text, int count) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int seen = 0;
  while (seen < count) {
    // A text with fewer characters than asked for runs out of boundaries and comes back whole. A
    // letter with a combining accent counts as one character, so the cut never separates them.
    if (finder.toNextBoundary() < 0) return text;
    ++seen;
  }
  return text.left(finder.position());
}

// The service's texts are shown: made fit to show as every text from outside is.
QString shownText(const QString& text) { return platform::outsideText(text, text.size()); }

// A missing key, a value that is no string and a text of blanks all give an empty string, which
// judgeReport() treats as no text.
QString trimmedText(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? shownText(v.toString()).trimmed() : QString();
}
}  // namespace

QString osDescription() {
  return QSysInfo::prettyProductName() + QStringLiteral(", Linux ") + QSysInfo::kernelVersion();
}

// The highest level reached in any zone: 0 none, 1 passive, 2 hot, 3 critical. Temperatures and
// trips are compared as read, both in the kernel's thousandths of a degree. A zone at 85000 with a
// passive trip at 80000 and a critical one at 100000 gives 1.
int thermalState(const QString& root) {
  int state = 0;
  const QDir dir(root);
  for (const QString& zone : dir.entryList({QStringLiteral("thermal_zone*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString base = root + QLatin1Char('/') + zone + QLatin1Char('/');
    const auto temp = readNumber(base + QStringLiteral("temp"));
    if (!temp) continue;
    for (int i = 0; i < 64; ++i) {
      const QString type = readWord(base + QStringLiteral("trip_point_%1_type").arg(i));
      // Trips are numbered from 0, so the first one without a type ends the list; 64 is only an
      // upper bound.
      if (type.isEmpty()) break;
      const auto trip = readNumber(base + QStringLiteral("trip_point_%1_temp").arg(i));
      // A trip at or below zero degrees is a disabled one.
      if (!trip || *trip <= 0 || *temp < *trip) continue;
      if (type == u"critical") state = std::max(state, 3);
      else if (type == u"hot") state = std::max(state, 2);
      else if (type == u"passive") state = std::max(state, 1);
    }
  }
  return state;
}

QVariantMap bundle(const std::optional<QString>& screenshotError, const QDateTime& now) {
  QVariantMap b;
  b.insert(QStringLiteral("app_version"), versionLabel());
  b.insert(QStringLiteral("ts"), now.toUTC().toString(Qt::ISODate));
  if (screenshotError) b.insert(QStringLiteral("screenshot_upload"), QStringLiteral("failed: ") + *screenshotError);
  b.insert(QStringLiteral("os"), osDescription());
  b.insert(QStringLiteral("thermal"), thermalState());
  b.insert(QStringLiteral("channel"), distributionChannel());
  // The code and its reason go in together or not at all; an unset or empty code adds neither key.
  if (!b.contains(QStringLiteral("diag_code")) && composerDiagCode && !composerDiagCode->isEmpty()) {
    b.insert(QStringLiteral("diag_code"), *composerDiagCode);
    b.insert(QStringLiteral("diag_reason"), QStringLiteral("user-report"));
  }
  return b;
}

QByteArray reportBody(FeedbackIntent intent, const QString& message, const QString& contact,
                      const QString& screenshotURL, const std::optional<QString>& screenshotError,
                      const QDateTime& now) {
  const QJsonObject body{
      {"app_key", appKey},
      {"version", version()},
      // The wire value the service reads for every desktop client; "os" in the bundle says Linux.
      {"platform", QStringLiteral("macos")},
      {"product", productName()},
      {"intent", FeedbackIntents::rawValue(intent)},
      {"message", message},
      {"contact", contact},
      {"screenshot_url", screenshotURL},
      {"bundle", QJsonObject::fromVariantMap(bundle(screenshotError, now))},
      {"client_report_id", QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
  };
  return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

SendOutcome judgeReport(int status, const std::optional<QByteArray>& body) {
  if (status == 0) return SendOutcome::failed();
  // Stays empty when the body is missing or is no JSON object. Both branches below then fail, so
  // even a 200 without a readable body does not count as sent.
  std::optional<QJsonObject> reply;
  if (body) {
    const QJsonDocument doc = platform::jsonBody(*body);
    if (doc.isObject()) reply = doc.object();
  }
  // A 403 counts as a refusal only with a non-empty "refusal" string and a text to show, "message"
  // before "error". Any other 403, such as a bare one from a proxy, is a failure. The "refusal"
  // value itself is only tested, not shown.
  if (status == 403) {
    if (!reply) return SendOutcome::failed();
    const QJsonValue refusal = reply->value("refusal");
    if (!refusal.isString() || refusal.toString().isEmpty()) return SendOutcome::failed();
    QString text = trimmedText(*reply, "message");
    if (text.isEmpty()) text = trimmedText(*reply, "error");
    if (text.isEmpty()) return SendOutcome::failed();
    return SendOutcome::refused(graphemes(text, kRefusalLength));
  }
  if (status >= 200 && status <= 299) {
    if (!reply) return SendOutcome::failed();
    const QJsonValue code = reply->value("code");
    // The code must be there as a string, but an empty string still counts as sent.
    if (!code.isString()) return SendOutcome::failed();
    return SendOutcome::sent(shownText(code.toString()));
  }
  return SendOutcome::failed();
}

QCoro::Task<SendOutcome> postOutcome(QByteArray body, std::optional<QString> token) {
  const QUrl url = endpoint();
  if (!url.isValid() || url.isEmpty()) co_return SendOutcome::failed();
  QNetworkRequest request(url);
  request.setTransferTimeout(timeouts().reportMs);
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("x-fb-key", ingestKey.toUtf8());
  // sendOutcome() passes no token, so its requests carry no Authorization header.
  if (token && !token->isEmpty()) request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
  const QByteArray verb = "POST";
  const FeedbackHTTP::Reply reply = co_await FeedbackHTTP::send(request, verb, body, kReplyLimit);
  co_return judgeReport(reply.status, reply.body);
}

QCoro::Task<SendOutcome> sendOutcome(FeedbackIntent intent, QString message, QString contact, QString screenshotURL,
                                     std::optional<QString> screenshotError, FeedbackClock clock) {
  // Without keys or a service there is nobody to send to: no file, no request.
  if (!canSend()) co_return SendOutcome::failed();
  // Built once, because each call to reportBody() makes a new client_report_id: the saved file and
  // the posted request must hold the same bytes to share one id.
  const QByteArray body = reportBody(intent, message, contact, screenshotURL, screenshotError, clock.wallNow());
  if (body.isEmpty()) co_return SendOutcome::failed();
  // Saved before the request starts, so a crash or quit while it is under way leaves the report on
  // disk. When saving fails, the report is still posted, and remove() later has no path and
  // returns at once.
  const std::optional<QString> saved = co_await FeedbackOutbox::save(body, clock.wallNow());
  const std::optional<QString> noToken;
  const SendOutcome outcome = co_await postOutcome(body, noToken);
  // Only an acknowledged report loses its file and counts as a submission; after a refusal or a
  // failure neither happens.
  if (outcome.kind == SendOutcome::Kind::sent) {
    co_await FeedbackOutbox::remove(saved);
    IdeaNudge::recordSubmission(clock.wallNow());
  }
  co_return outcome;
}

}  // namespace Feedback

namespace IdeaNudge {
// The app key is part of the name, so values stored under different app keys stay apart.
QString key(const QString& name) { return QStringLiteral("quorvane.fbnudge.") + Feedback::appKey + u'.' + name; }

void recordSubmission(const QDateTime& now) {
  auto& d = platform::Defaults::standard();
  // Stored as seconds in a double that keeps the milliseconds: 1500 ms becomes 1.5. Code that
  // reads the value must expect this unit.
  d.set(key(QStringLiteral("lastSubmitAt")), double(now.toMSecsSinceEpoch()) / 1000.0);
  // A submission also sets the count of dismissals back to zero, stored as a double like the time
  // above.
  d.set(key(QStringLiteral("dismissals")), 0.0);
}
}  // namespace IdeaNudge
