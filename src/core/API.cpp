#include "core/API.h"

#include <QJsonDocument>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <memory>

#include <QCoroNetworkReply>
#include <algorithm>

#include "BuildConfig.h"
#include "core/Format.h"
#include "core/Records.h"
#include "platform/Loopback.h"
#include "platform/OutsideText.h"
#include "platform/ReplyBody.h"
#include "platform/Settings.h"

namespace {

// Keeps no cookie: every call stands on its bearer token alone.
class NoCookies : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

const QString kUnreachable = QStringLiteral("Tidewick could not be reached. Check the connection and try again.");
const QString kUnreadable =
    QStringLiteral("The service's answer could not be read. Check the connection and try again.");

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() &&
         a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

// The connection failed or was cut after the headers came (or a move was refused, below): the
// body is incomplete, so the status means nothing.
bool brokeOff(QNetworkReply::NetworkError e) {
  return e != QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied;
}

// A move the client does not follow (to another origin, to another scheme such as file: or data:,
// round in a loop) never reached the service, whatever the move's own body says.
bool movedAway(int status) { return status >= 300 && status <= 399 && status != 304; }

bool eventsPage(const QString& method, const QString& path) {
  return method == u"GET" && (path == u"/events" || path.startsWith(u"/events?"));
}

}  // namespace

APIError::APIError(Kind k, int status, const QString& payload) : kind_(k), status_(status), payload_(payload) {}

QString APIError::description() const {
  switch (kind_) {
    case Kind::Http:
    case Kind::Transport: return payload_;
    case Kind::NotFound: return QStringLiteral("That is not available on the server yet.");
    case Kind::SignedOut: return QStringLiteral("Your sign-in has ended. Sign in again in Settings.");
  }
  return payload_;
}

const char* APIError::what() const noexcept {
  what_ = description().toUtf8();
  return what_.constData();
}

bool APIClient::isAllowedBase(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == u"https") return true;
  if (scheme != u"http") return false;
  return platform::isLoopbackOrigin(url);
}

QUrl APIClient::webOrigin() {
  static const QUrl origin = [] {
    QUrl u(QString::fromUtf8(TIDEWICK_WEB_ORIGIN), QUrl::StrictMode);
    if (!isAllowedBase(u)) u = QUrl(QStringLiteral("https://tidewick.app"));
    u.setPath({});
    u.setQuery(QString());
    u.setFragment(QString());
    return u;
  }();
  return origin;
}

QString APIClient::hostName() { return webOrigin().host(); }

QUrl APIClient::defaultBase() {
  static const QUrl base(webOrigin().toString() + QStringLiteral("/api/v1"));
  return base;
}

QString APIClient::segment(const QString& id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); }

QString APIClient::alertActionPath(const QString& alertID, const QString& action) {
  return QStringLiteral("/alerts/") + segment(alertID) + u'/' + segment(action);
}

QString APIClient::packagePath(const QString& packageID) { return QStringLiteral("/packages/") + segment(packageID); }

QString APIClient::userAgent() { return QStringLiteral("Tidewick-Mac/") + AppInfo::version(); }

APIClient::APIClient(QObject* parent) : APIClient(defaultBase(), parent) {
  const QString stored = Settings::apiBase.value();
  if (!stored.isEmpty()) {
    const QUrl u(stored, QUrl::StrictMode);
    if (isAllowedBase(u)) base_ = u;
  }
}

APIClient::APIClient(const QUrl& base, QObject* parent)
    : QObject(parent), base_(isAllowedBase(base) ? base : defaultBase()), nam_(new QNetworkAccessManager(this)) {
  nam_->setCookieJar(new NoCookies(nam_));
  // A redirect to another origin is not followed, so the token never leaves the service's host.
  nam_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

QCoro::Task<APIResponse> APIClient::call(QString method, QString path, std::optional<QJsonObject> body, bool auth,
                                         QSet<int> acceptStatuses) {
  const QUrl url(base_.toString() + path, QUrl::StrictMode);
  if (!url.isValid() || !sameOrigin(url, base_)) throw APIError::transport(QStringLiteral("Bad address: ") + path);

  QNetworkRequest request(url);
  request.setTransferTimeout(idleMs_);
  request.setRawHeader("Accept", "application/json");
  platform::ReplyBody::askPlain(request);
  request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  if (auth) {
    if (!token_) throw APIError::signedOut();
    request.setRawHeader("Authorization", "Bearer " + token_->toUtf8());
  }
  QByteArray payload;
  if (body) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
  }

  QNetworkReply* reply =
      body || method != u"GET" ? nam_->sendCustomRequest(request, method.toLatin1(), payload) : nam_->get(request);
  QPointer<QNetworkReply> guard(reply);
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, reply, [reply] { reply->abort(); });
  limit.start(totalMs_);
  const qint64 cap = eventsPage(method, path) ? eventsPageCap_ : replyCap_;
  // Announced or arriving, a body over the cap is cut off at once.
  auto* received = new platform::ReplyBody(reply, cap);
  co_await reply;
  limit.stop();
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply, [](QNetworkReply* r) { r->deleteLater(); });
  const QByteArray bytes = received->take();
  const bool tooLarge = received->over();

  const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const int status = statusAttr.toInt();
  if (!statusAttr.isValid() || movedAway(status) || (!tooLarge && brokeOff(reply->error())))
    throw APIError::transport(kUnreachable);
  QJsonParseError parsed{};
  const QJsonDocument doc = tooLarge ? QJsonDocument() : J::parse(bytes, &parsed);
  const QJsonObject json = doc.isObject() ? doc.object() : QJsonObject();

  const bool success = (status >= 200 && status <= 299) || acceptStatuses.contains(status);
  // A body cut off for its size, or one that is not JSON at all (a captive portal's page, a cut
  // or empty body, nesting past the parser's depth) is a failed call, never an empty success
  // that would empty the lists. Only a 204 has no body to read.
  if (success && status != 204 && (tooLarge || parsed.error != QJsonParseError::NoError))
    throw APIError::http(status, kUnreadable);
  if (success) co_return APIResponse{status, json};
  if (status == 404) throw APIError::notFound(path);
  if (status == 401 && auth) throw APIError::signedOut();
  const auto text = J::str(json, QStringLiteral("error"));
  throw APIError::http(status,
                       text ? platform::outsideText(*text) : QStringLiteral("The server answered %1.").arg(status));
}
