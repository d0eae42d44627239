#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <optional>

#include <QCoroTask>

#include "feedback/Feedback.h"
#include "feedback/FeedbackClock.h"

namespace Feedback {

// What became of a report: a reference code, a refusal meant for the user, or a failure.
struct SendOutcome {
  enum class Kind { sent, refused, failed };
  Kind kind = Kind::failed;
  QString text;  // the code of sent, the service's sentence of refused

  static SendOutcome sent(QString code) { return {Kind::sent, std::move(code)}; }
  static SendOutcome refused(QString text) { return {Kind::refused, std::move(text)}; }
  static SendOutcome failed() { return {Kind::failed, {}}; }
  bool operator==(const SendOutcome&) const = default;
};

// A refusal is shown in at most this many user-perceived characters.
constexpr int kRefusalLength = 300;

// The diagnostic bundle of a report, with the time it is built.
QVariantMap bundle(const std::optional<QString>& screenshotError, const QDateTime& now);
// The ten-key body of a report.
QByteArray reportBody(FeedbackIntent intent, const QString& message, const QString& contact,
                      const QString& screenshotURL, const std::optional<QString>& screenshotError,
                      const QDateTime& now);

// The whole send: body, outbox copy, POST, and the outbox copy removed once the service took it.
QCoro::Task<SendOutcome> sendOutcome(FeedbackIntent intent, QString message, QString contact, QString screenshotURL,
                                     std::optional<QString> screenshotError, FeedbackClock clock = {});
// One POST of a body to the report endpoint and the reading of the reply.
QCoro::Task<SendOutcome> postOutcome(QByteArray body, std::optional<QString> token);
// Reads a reply the way postOutcome does (status 0: no HTTP reply).
SendOutcome judgeReport(int status, const std::optional<QByteArray>& body);

// "<pretty name>, Linux <kernel>".
QString osDescription();
// 3 when a thermal zone is at a critical trip, 2 at a hot one, 1 at a passive one, else 0;
// unreadable zones count as 0. `root` is /sys/class/thermal outside tests.
int thermalState(const QString& root = QStringLiteral("/sys/class/thermal"));

}  // namespace Feedback

// When the idea nudge last saw a submission. Nothing in this application reads it.
namespace IdeaNudge {
QString key(const QString& name);
void recordSubmission(const QDateTime& now);
}  // namespace IdeaNudge
