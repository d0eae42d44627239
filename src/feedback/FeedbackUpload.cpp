/*
 * Turns picture bytes into a stored picture's address, or into a reason why there is none, with at
 * most two POSTs. uploadScreenshotResult has the picture prepared through FeedbackQueue, then
 * hands it to postScreenshot, which sorts the reply into an address or an error kind. That kind
 * decides whether a second POST follows and with which bytes. Failures travel as values inside
 * UploadResult, so a caller branches on ok().
 */
#include "feedback/FeedbackUpload.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <chrono>
#include <functional>

#include <QTimer>

#include <QCoroTimer>

#include "feedback/Feedback.h"
#include "feedback/FeedbackHTTP.h"
#include "feedback/FeedbackImage.h"
#include "feedback/FeedbackQueue.h"
#include "platform/JsonBody.h"

namespace Feedback {
namespace {
// The pause before a second try; a precise timer, which never runs early.
QCoro::Task<> retryGap() {
  // The timer lives in the coroutine's frame, so it outlasts the suspension and goes away once the
  // wait is over.
  QTimer gap;
  gap.setTimerType(Qt::PreciseTimer);
  gap.setSingleShot(true);
  gap.start(timeouts().retryGapMs);
  co_await &gap;
}

UploadResult failure(ScreenshotUploadError::Kind kind, int status = 0, QString message = {}) {
  return UploadResult{ScreenshotUploadError{kind, status, std::move(message)}};
}

// Off the main thread: a large photo takes longer to shrink than a frame lasts.
QCoro::Task<std::optional<QByteArray>> prepareOnQueue(QByteArray bytes, std::optional<int> edge,
                                                      std::optional<qint64> limit) {
  // The captures are copies, so the work on the queue never reaches into this coroutine's frame.
  std::function<std::optional<QByteArray>()> work = [bytes, edge, limit] {
    return preparedScreenshot(bytes, edge, limit);
  };
  // The outer optional tells whether the run gave a result at all, the inner one whether
  // preparedScreenshot made a picture. Either one empty reaches the caller as nullopt.
  const std::optional<std::optional<QByteArray>> result = co_await FeedbackQueue::run(std::move(work));
  if (!result) co_return std::nullopt;
  co_return *result;
}
}  // namespace

QString ScreenshotUploadError::summary() const {
  switch (kind) {
    case Kind::httpStatus: return QStringLiteral("HTTP ") + QString::number(status);
    case Kind::network: return QStringLiteral("network error (") + message + QStringLiteral(")");
    case Kind::appKeyMissing: return QStringLiteral("Feedback.appKey is not set");
    case Kind::noScreenshotID: return QStringLiteral("the hub answered without a screenshot id");
  }
  return {};
}

QCoro::Task<UploadResult> postScreenshot(QByteArray bytes, QString contentType) {
  const QUrl url = screenshotEndpoint();
  if (!url.isValid() || url.isEmpty())
    co_return failure(ScreenshotUploadError::Kind::network, 0, QStringLiteral("no feedback service is configured"));
  QNetworkRequest request(url);
  request.setTransferTimeout(timeouts().screenshotMs);
  request.setRawHeader("Content-Type", contentType.toUtf8());
  request.setRawHeader("X-App", appKey.toUtf8());
  request.setRawHeader("X-Purpose", "debug");
  request.setRawHeader("X-App-Version", versionLabel().toUtf8());
  const QByteArray verb = "POST";
  const FeedbackHTTP::Reply reply = co_await FeedbackHTTP::send(request, verb, bytes, kReplyLimit);
  // Status 0 means no HTTP answer came. It is tested before the range check, which would otherwise
  // report it as "HTTP 0".
  if (reply.status == 0) co_return failure(ScreenshotUploadError::Kind::network, 0, reply.error);
  if (reply.status < 200 || reply.status > 299)
    co_return failure(ScreenshotUploadError::Kind::httpStatus, reply.status);
  if (reply.body) {
    const QJsonDocument doc = platform::jsonBody(*reply.body);
    // A body that is not a JSON object leaves an undefined value here, which fails isString() and
    // ends as noScreenshotID.
    const QJsonValue id = doc.isObject() ? doc.object().value("id") : QJsonValue();
    if (id.isString() && !id.toString().isEmpty()) {
      // The id is escaped so that it stays one path segment: "a/b" becomes /screenshot/a%2Fb under
      // the origin.
      const QUrl address = origin().resolved(
          QUrl(QStringLiteral("/screenshot/") + QString::fromLatin1(QUrl::toPercentEncoding(id.toString()))));
      co_return UploadResult{address.toString(QUrl::FullyEncoded)};
    }
  }
  co_return failure(ScreenshotUploadError::Kind::noScreenshotID);
}

// GCC 12 mishandles temporaries inside co_await and co_return co_await: every awaited call
// here takes named values and its result lands in a named variable.
QCoro::Task<UploadResult> uploadScreenshotResult(QByteArray bytes, QString contentType) {
  if (appKey.isEmpty()) co_return failure(ScreenshotUploadError::Kind::appKeyMissing);
  const std::optional<int> noEdge;
  const std::optional<qint64> noLimit;
  const std::optional<QByteArray> prepared = co_await prepareOnQueue(bytes, noEdge, noLimit);
  // A picture that could not be prepared is sent as it came, under the caller's content type.
  const QByteArray toSend = prepared ? *prepared : bytes;
  const QString jpeg = QStringLiteral("image/jpeg");
  const QString type = prepared && *prepared != bytes ? jpeg : contentType;

  const UploadResult first = co_await postScreenshot(toSend, type);
  if (first.ok()) co_return first;
  const ScreenshotUploadError e = first.error();
  using Kind = ScreenshotUploadError::Kind;
  // A 503 or a lost connection may pass, so it is tried again; a 400 or 404 is returned at once.
  bool retry = e.kind == Kind::network || e.kind == Kind::noScreenshotID ||
               (e.kind == Kind::httpStatus && (e.status == 408 || e.status == 429 || e.status >= 500));
  // Too large: the same bytes would meet the same answer, so a smaller picture goes out at once,
  // without the pause. If none can be made, the first bytes get the ordinary second try.
  if (e.kind == Kind::httpStatus && e.status == 413) {
    const std::optional<int> edge = 800;
    const std::optional<qint64> limit = 500000;
    // Works from the caller's bytes, not from toSend, so the picture is not shrunk from an already
    // shrunk copy.
    const std::optional<QByteArray> smaller = co_await prepareOnQueue(bytes, edge, limit);
    if (smaller) {
      const QByteArray& smallerBytes = *smaller;
      const UploadResult second = co_await postScreenshot(smallerBytes, jpeg);
      co_return second;
    }
    retry = true;
  }
  if (!retry) co_return first;
  co_await retryGap();
  const UploadResult second = co_await postScreenshot(toSend, type);
  co_return second;
}

}  // namespace Feedback
