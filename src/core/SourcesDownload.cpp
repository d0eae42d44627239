#include "core/SourcesDownload.h"

#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "core/API.h"
#include "core/Records.h"
#include "platform/ReplyBody.h"

namespace SourcesDownload {

QCoro::Task<std::optional<QJsonValue>> fetch(QNetworkAccessManager& nam, QUrl url, int timeoutMs, qint64 maxBytes) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, APIClient::userAgent());
  request.setRawHeader("Accept", "application/json");
  platform::ReplyBody::askPlain(request);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  QNetworkReply* reply = nam.get(request);
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });
  // A body announced or arriving larger than the limit is cut off at once.
  auto* received = new platform::ReplyBody(reply, maxBytes);
  // A whole deadline, not an idle one: a server dripping one byte at a time cannot hold it.
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply, [reply] { reply->abort(); });
  deadline.start(timeoutMs);
  co_await reply;
  deadline.stop();

  const QByteArray body = received->take();
  if (received->over() || reply->error() != QNetworkReply::NoError) co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return std::nullopt;
  QJsonParseError error{};
  // Read as the service's replies are: one number no double holds costs only its own value.
  const QJsonDocument doc = J::parse(body, &error);
  if (error.error != QJsonParseError::NoError) co_return std::nullopt;
  if (doc.isArray()) co_return QJsonValue(doc.array());
  if (doc.isObject()) co_return QJsonValue(doc.object());
  co_return std::nullopt;
}

}  // namespace SourcesDownload
