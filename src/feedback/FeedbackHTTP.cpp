#include "feedback/FeedbackHTTP.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <memory>

#include <QCoroNetworkReply>

#include "feedback/Feedback.h"
#include "platform/ReplyBody.h"

namespace FeedbackHTTP {
namespace {
// Errors Qt derives from the HTTP status; the others mean the transfer itself broke.
bool fromStatus(QNetworkReply::NetworkError e) {
  return e == QNetworkReply::NoError || (e >= 201 && e <= 299) || (e >= 401 && e <= 499);
}
}  // namespace

QCoro::Task<Reply> send(QNetworkRequest request, QByteArray verb, QByteArray body, qint64 limit) {
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  platform::ReplyBody::askPlain(request);
  QNetworkAccessManager& nam = Feedback::session();
  QNetworkReply* reply = verb == "GET" ? nam.get(request) : nam.sendCustomRequest(request, verb, body);
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });

  // A body past the limit is not read on: the reply is cut off and counts as unreadable.
  auto* received = new platform::ReplyBody(reply, limit);

  co_await reply;

  Reply out;
  out.heldAtMost = received->heldAtMost();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid()) out.status = status.toInt();
  if (out.status == 0) {
    out.error = reply->errorString();
    co_return out;
  }
  const QByteArray data = received->take();
  out.heldAtMost = received->heldAtMost();
  if (!received->over() && fromStatus(reply->error())) out.body = data;
  co_return out;
}

}  // namespace FeedbackHTTP
