/*
 * Talks HTTP to two servers: the account server, which issues client ids and tokens, and the mail
 * gateway, which answers JSON-RPC calls. Both kinds of request pass through post(), where a
 * coroutine sleeps until a reader object has collected the reply or given up. Gateway calls add a
 * layer that carries the bearer token and the session id, and a session must be opened before a
 * mailbox can be searched or read. That session is state shared by the gateway calls, and a 401
 * drops it. Cancellation and network trouble surface as exceptions, while HTTP statuses are left
 * to each caller to judge.
 */
#include "mail/MailClient.h"

#include <QJsonDocument>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <coroutine>

#include "BuildConfig.h"
#include "core/API.h"
#include "mail/MailError.h"
#include "platform/JsonBody.h"
#include "platform/ReplyBody.h"

namespace {

using MailLink::Tokens;
using MailLink::ToolReply;

// Cookies are dropped in both directions, so nothing one reply sets can travel with a later
// request.
class NoCookies : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Printable ASCII without spaces: the only bytes a token or a session id may put in a header.
bool headerSafe(const QString& s) {
  // The accepted range is 0x21 to 0x7e, so a line break (0x0a) that could start another header is
  // refused, as is an empty string. Passing this test also means toLatin1() loses no character.
  return !s.isEmpty() && s.size() <= 4096 &&
         std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

// An HTTP error status is not a failure here: a complete 404 reply ends as none with status 404.
// In post(), cancelled becomes MailCancelled and the other failures become a transport error.
enum class Failure { none, unreachable, timedOut, tooLarge, cutOff, cancelled };

// The defaults cover unreachable. For the account server they cover cutOff too, so a broken-off
// answer there reads as a connection problem.
QString sentence(Failure f, bool gateway) {
  if (gateway) {
    switch (f) {
      case Failure::timedOut:
        return QStringLiteral("The mail gateway did not answer in time. Tidewick tries again at the next check.");
      case Failure::tooLarge: return QStringLiteral("The mail gateway sent an answer too large to read.");
      case Failure::cutOff:
        return QStringLiteral("The mail gateway's answer broke off. Tidewick tries again at the next check.");
      default: return QStringLiteral("The mail gateway could not be reached. Tidewick tries again at the next check.");
    }
  }
  switch (f) {
    case Failure::timedOut:
      return QStringLiteral("The Quorvane account server did not answer in time. Try again in a moment.");
    case Failure::tooLarge: return QStringLiteral("The Quorvane account server sent an answer too large to read.");
    default:
      return QStringLiteral("The Quorvane account server could not be reached. Check the connection and try again.");
  }
}

// Reads one reply as it arrives, within a size cap, an idle time and an overall deadline, and
// ends early when the JSON-RPC answer is complete or only the status was wanted.
class ReplyReader : public QObject {
 public:
  // Takes charge of the reply: the destructor aborts it if it still runs and schedules its
  // deletion.
  ReplyReader(QNetworkReply* reply, qint64 maxBytes, int deadlineMs, bool rpc, bool headersOnly, MailCancelToken cancel)
      : reply_(reply), maxBytes_(maxBytes), rpc_(rpc), headersOnly_(headersOnly), cancel_(std::move(cancel)) {
    platform::ReplyBody::bound(reply);
    // With headersOnly the wait ends as soon as a status is known, so a body that is slow or never
    // closes costs no time.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
      if (headersOnly_ && status() > 0) finish(Failure::none);
    });
    connect(reply, &QNetworkReply::readyRead, this, &ReplyReader::readable);
    connect(reply, &QNetworkReply::finished, this, &ReplyReader::ended);
    // Without this, a reply deleted along with its network manager would leave the waiting
    // coroutine asleep for good. The QPointer is already null when destroyed is emitted, so
    // finish() skips the header reads.
    connect(reply, &QObject::destroyed, this, [this] { finish(Failure::cancelled); });
    connect(cancel_.get(), &MailCancel::cancelled, this, [this] { finish(Failure::cancelled); });
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] { finish(Failure::timedOut); });
    // This deadline bounds the whole exchange. The transfer timeout set in post() bounds only
    // silence, and a server trickling bytes would never trip it.
    deadline_.start(deadlineMs);
    // A token cancelled before the connect above emits nothing more, so its state has to be asked
    // once.
    if (cancel_->isCancelled()) finish(Failure::cancelled);
  }
  ~ReplyReader() override {
    if (reply_) {
      // Disconnected first, because abort() emits signals at once and they would reach an object
      // that is being destroyed.
      reply_->disconnect(this);
      if (reply_->isRunning()) reply_->abort();
      reply_->deleteLater();
    }
  }

  // Holds one waiter. If the reader finished before the co_await, await_ready() is true and the
  // coroutine never suspends; the result is then read from failure and out.
  struct Awaiter {
    ReplyReader* r;
    bool await_ready() const { return r->done_; }
    void await_suspend(std::coroutine_handle<> h) { r->waiter_ = h; }
    void await_resume() const {}
  };
  Awaiter wait() { return Awaiter{this}; }

  Failure failure = Failure::none;
  MailClient::Reply out;

 private:
  // Zero means no status line has arrived, or the reply is gone.
  int status() const {
    if (!reply_) return 0;
    const QVariant v = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return v.isValid() ? v.toInt() : 0;
  }

  void readable() {
    // A reply Qt itself aborted (its idle limit) is already closed when it reports its end.
    if (done_ || !reply_ || !reply_->isOpen()) return;
    const QByteArray bytes = reply_->readAll();
    // Counted across chunks before anything is stored: with a cap of 100, chunks of 60 and 40
    // pass, while 60 and 41 make 101 and end as tooLarge.
    total_ += bytes.size();
    if (total_ > maxBytes_) return finish(Failure::tooLarge);
    if (rpc_) {
      // A complete JSON-RPC answer ends the wait at once, since a server may hold an event stream
      // open after it.
      if (auto o = events_.feed(bytes)) {
        out.object = o;
        finish(Failure::none);
      }
    } else {
      out.body.append(bytes);
    }
  }

  void ended() {
    if (done_ || !reply_) return;
    // Bytes may still be buffered when the reply ends. Draining them can itself finish the reader,
    // hence the second look at done_.
    readable();
    if (done_) return;
    // Qt numbers connection and proxy errors below ContentAccessDenied and errors made from HTTP
    // statuses from there up. A 404 therefore counts as a whole reply; the two redirect errors lie
    // in the lower range and are excepted by name.
    const QNetworkReply::NetworkError e = reply_->error();
    // The connection failed or broke off after the headers: what came is not a whole reply.
    const bool brokeOff = e != QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied &&
                          e != QNetworkReply::TooManyRedirectsError && e != QNetworkReply::InsecureRedirectError;
    // The reader disconnects before its own aborts, so a cancelled operation seen here is Qt's
    // idle limit and is reported as a timeout.
    if (status() == 0)
      return finish(e == QNetworkReply::OperationCanceledError ? Failure::timedOut : Failure::unreachable);
    if (brokeOff) return finish(e == QNetworkReply::OperationCanceledError ? Failure::timedOut : Failure::cutOff);
    if (rpc_) {
      // An event stream that stops inside an event without a reply was cut, whatever the
      // connection said about its end.
      const bool open = events_.midEvent();
      out.object = events_.finish();
      const bool stream =
          reply_->header(QNetworkRequest::ContentTypeHeader).toString().startsWith(u"text/event-stream");
      // All three conditions are needed: a complete answer wins over a ragged end, and a plain
      // JSON body is not held to the event rule. Without an answer such a body ends as none with
      // an empty object, which the callers handle.
      if (!out.object && open && stream) return finish(Failure::cutOff);
    }
    finish(Failure::none);
  }

  // The first outcome wins. Timer, token and reply signals can all arrive later, and done_ makes
  // them harmless repeats.
  void finish(Failure f) {
    if (done_) return;
    done_ = true;
    failure = f;
    deadline_.stop();
    if (reply_) {
      // The status is kept for failures too, but the session id and retry hint are taken only from
      // a reply that ended well.
      out.status = status();
      if (f == Failure::none) {
        out.sessionID = reply_->rawHeader("Mcp-Session-Id").trimmed();
        // x-retry-after takes precedence. When neither header exists the value is a null
        // QByteArray, which registerClient() tells apart from an empty one.
        out.retryAfter = reply_->hasRawHeader("x-retry-after") ? reply_->rawHeader("x-retry-after")
                                                               : reply_->rawHeader("retry-after");
      }
      // Cut before the abort below, so the abort's own signals do not come back here.
      reply_->disconnect(this);
      // Not from inside the reply's own signal: Qt reports an error twice when a reply is
      // aborted while it is delivering one.
      if (reply_->isRunning()) QMetaObject::invokeMethod(reply_, &QNetworkReply::abort, Qt::QueuedConnection);
    }
    // The handle is swapped out so it can be resumed once only. With this as the context, Qt drops
    // the queued call if the reader is destroyed first.
    if (waiter_) {
      // Resumed from the event loop, never from inside the reply's own signal.
      QMetaObject::invokeMethod(
          this, [h = std::exchange(waiter_, {})] { h.resume(); }, Qt::QueuedConnection);
    }
  }

  QPointer<QNetworkReply> reply_;
  qint64 maxBytes_;
  bool rpc_;
  bool headersOnly_;
  MailCancelToken cancel_;
  QTimer deadline_;
  MailLink::EventReader events_;
  // Kept apart from out.body, because RPC bytes go to events_ and never enter the body.
  qint64 total_ = 0;
  bool done_ = false;
  std::coroutine_handle<> waiter_;
};

// An id of 0 makes a notification: the id member is left out, and JSON-RPC then expects no answer.
// Empty params are left out as well.
QJsonObject message(int id, const QString& method, const QJsonObject& params) {
  QJsonObject m{{"jsonrpc", "2.0"}, {"method", method}};
  if (id > 0) m.insert("id", id);
  if (!params.isEmpty()) m.insert("params", params);
  return m;
}

QString shortVersion() {
  const QString v = QString::fromUtf8(TIDEWICK_VERSION).trimmed();
  return v.isEmpty() ? QStringLiteral("0") : v;
}

// The messages and headers are built outside the coroutines: GCC 12 cannot compile braced
// lists of string literals inside a coroutine body.
QJsonObject initializeMessage() {
  const QJsonObject params{
      {"protocolVersion", MailLink::kProtocolVersion},
      {"capabilities", QJsonObject{}},
      {"clientInfo", QJsonObject{{"name", MailLink::kClientInfoName}, {"version", shortVersion()}}}};
  return message(1, QStringLiteral("initialize"), params);
}

// Sent with headersOnly by initialize(), since a notification has no answer to wait for.
QJsonObject initializedNotice() { return message(0, QStringLiteral("notifications/initialized"), {}); }

// The id is 2 for the first search and 3 for the resend in a new session; the opening message uses
// 1 and a full read uses 4.
QJsonObject searchMessage(int id, const QDateTime& now, const QString& mailbox) {
  const QJsonObject args{{"query", MailLink::query(now)}, {"account", mailbox}, {"limit", 25}};
  return message(id, QStringLiteral("tools/call"), QJsonObject{{"name", "mail_search"}, {"arguments", args}});
}

QJsonObject readMessage(const QString& mailbox, const QString& id) {
  return message(4, QStringLiteral("tools/call"),
                 QJsonObject{{"name", "mail_read"}, {"arguments", QJsonObject{{"account", mailbox}, {"id", id}}}});
}

QList<QPair<QByteArray, QByteArray>> gatewayHeaders(const QString& access, const std::optional<QString>& session) {
  QList<QPair<QByteArray, QByteArray>> headers = {
      {"Authorization", "Bearer " + access.toLatin1()},
      {"Accept", "application/json, text/event-stream"},
      {"MCP-Protocol-Version", MailLink::kProtocolVersion},
  };
  // Absent on the opening request, because initialize() clears the session before it.
  if (session) headers.append({"Mcp-Session-Id", session->toLatin1()});
  return headers;
}

}  // namespace

MailClient::MailClient(MailLink::Endpoints endpoints, QObject* parent)
    : QObject(parent), endpoints_(std::move(endpoints)), nam_(new QNetworkAccessManager(this)) {
  nam_->setCookieJar(new NoCookies(nam_));
  // Tokens go to the configured origins only: a redirect elsewhere is not followed.
  nam_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

MailClient::~MailClient() = default;

// Applies to requests started afterwards. accountMs serves as both the idle limit and the overall
// deadline of account calls.
void MailClient::setTimeouts(int gatewayIdleMs, int gatewayDeadlineMs, int accountMs) {
  gatewayIdleMs_ = gatewayIdleMs;
  gatewayDeadlineMs_ = gatewayDeadlineMs;
  accountMs_ = accountMs;
}

// Both fields go together: the next search or read then opens a new session, and its opening
// request carries no old id.
void MailClient::reset() {
  initialized_ = false;
  mcpSession_.reset();
}

QCoro::Task<MailClient::Reply> MailClient::post(QUrl url, QByteArray body, QByteArray contentType,
                                                QList<QPair<QByteArray, QByteArray>> headers, Limits limits,
                                                Server server, MailCancelToken cancel) {
  const bool gateway = server == Server::gateway;
  // A cancelled call sends nothing at all.
  if (cancel->isCancelled()) throw MailCancelled();
  if (!url.isValid()) throw APIError::transport(sentence(Failure::unreachable, gateway));
  QNetworkRequest request(url);
  // The idle limit: Qt aborts the transfer when no bytes move for this long.
  request.setTransferTimeout(limits.idleMs);
  request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  // Manual turns off Qt's automatic handling, so neither cookies nor cached credentials are added
  // to what the caller passed in.
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  platform::ReplyBody::askPlain(request);

  // The client may be destroyed during the wait, so self is tested before anything else
  // afterwards. The reader lives in the coroutine frame, and an abandoned frame takes its request
  // down with it.
  QPointer<MailClient> self(this);
  auto reader = std::make_unique<ReplyReader>(nam_->post(request, body), limits.maxBytes, limits.deadlineMs, limits.rpc,
                                              limits.headersOnly, cancel);
  co_await reader->wait();
  // The token is asked again because it may be cancelled after the reader finished but before the
  // queued resume ran.
  if (!self || reader->failure == Failure::cancelled || cancel->isCancelled()) throw MailCancelled();
  if (reader->failure != Failure::none) throw APIError::transport(sentence(reader->failure, gateway));
  co_return reader->out;
}

// ---- account server

QCoro::Task<QString> MailClient::registerClient(MailCancelToken cancel) {
  const QByteArray body = QJsonDocument(MailLink::registration()).toJson(QJsonDocument::Compact);
  const Reply r =
      co_await post(endpoints_.registerURL(), body, QByteArrayLiteral("application/json"), {},
                    Limits{kMaxAccountBytes, accountMs_, accountMs_, false, false}, Server::account, cancel);
  // A success status alone is not enough: a 200 without a non-empty string client_id falls through
  // to the error at the end.
  if (r.status >= 200 && r.status <= 299) {
    const QJsonDocument doc = platform::jsonBody(r.body);
    const QJsonValue id = doc.object().value(QStringLiteral("client_id"));
    if (doc.isObject() && id.isString() && !id.toString().isEmpty()) co_return id.toString();
  }
  if (r.status == 429) {
    const std::optional<QString> header =
        r.retryAfter.isNull() ? std::nullopt : std::optional<QString>(QString::fromLatin1(r.retryAfter));
    throw APIError::transport(
        QStringLiteral("The Quorvane account server is busy. Try again %1.").arg(MailLink::retryPhrase(header)));
  }
  throw APIError::transport(QStringLiteral("Registering Tidewick with Quorvane failed (%1).").arg(r.status));
}

// Shared by exchange() and refresh(), which differ in the form fields and in the refresh token to
// fall back on.
QCoro::Task<Tokens> MailClient::token(MailLink::Pairs pairs, QString clientID, std::optional<QString> oldRefresh,
                                      MailCancelToken cancel) {
  const Reply r = co_await post(
      endpoints_.tokenURL(), MailLink::form(pairs), QByteArrayLiteral("application/x-www-form-urlencoded"), {},
      Limits{kMaxAccountBytes, accountMs_, accountMs_, false, false}, Server::account, cancel);
  const QJsonDocument doc = platform::jsonBody(r.body);
  const QJsonObject o = doc.object();
  if (r.status >= 200 && r.status <= 299 && doc.isObject() && o.value(QStringLiteral("access_token")).isString()) {
    // A lifetime that is no number, negative or absurd must not make a date out of range.
    const QJsonValue e = o.value(QStringLiteral("expires_in"));
    // A missing or quoted expires_in gives 3600 seconds, -5 becomes 0 and 1e12 becomes 31536000,
    // one year. A lifetime of 0 yields tokens already due for refresh.
    double lifetime = e.isDouble() ? e.toDouble() : 3600.0;
    if (!std::isfinite(lifetime)) lifetime = 3600.0;
    lifetime = std::clamp(lifetime, 0.0, 365.0 * 86400.0);
    const QJsonValue refresh = o.value(QStringLiteral("refresh_token"));
    // A server may leave out the refresh token when it does not replace it. The old one is then
    // carried over, or the next refresh would have nothing to send.
    co_return Tokens{clientID, o.value(QStringLiteral("access_token")).toString(),
                     refresh.isString() ? std::optional<QString>(refresh.toString()) : oldRefresh,
                     QDateTime::currentDateTimeUtc().addMSecs(qint64(lifetime * 1000.0))};
  }
  // Reached by a 2xx without a usable access token too. The two MailError kinds make the watcher
  // forget the sign-in, whereas the transport error leaves the stored tokens alone, so a passing
  // outage does not disconnect anyone.
  const std::optional<QString> code = MailLink::oauthError(r.body);
  if (code == u"invalid_grant") throw MailError(MailError::Kind::invalidGrant);
  if (code == u"invalid_client" || code == u"unauthorized_client") throw MailError(MailError::Kind::invalidClient);
  throw APIError::transport(QStringLiteral("The Quorvane account server answered %1.").arg(r.status));
}

QCoro::Task<Tokens> MailClient::exchange(QString code, QString verifier, QString clientID, MailCancelToken cancel) {
  MailLink::Pairs pairs;
  pairs << qMakePair(QStringLiteral("grant_type"), QStringLiteral("authorization_code"))
        << qMakePair(QStringLiteral("code"), code)
        << qMakePair(QStringLiteral("redirect_uri"), QString::fromLatin1(MailLink::kRedirectURI))
        << qMakePair(QStringLiteral("client_id"), clientID) << qMakePair(QStringLiteral("code_verifier"), verifier)
        << qMakePair(QStringLiteral("resource"), endpoints_.gatewayEndpoint().toString());
  // No earlier refresh token exists at a first sign-in, so nothing is carried over.
  co_return co_await token(pairs, clientID, std::nullopt, cancel);
}

QCoro::Task<Tokens> MailClient::refresh(Tokens tokens, MailCancelToken cancel) {
  // Thrown before any request is made; the watcher treats it as the end of the connection, like a
  // refused grant.
  if (!tokens.refresh) throw APIError::signedOut();
  MailLink::Pairs pairs;
  pairs << qMakePair(QStringLiteral("grant_type"), QStringLiteral("refresh_token"))
        << qMakePair(QStringLiteral("refresh_token"), *tokens.refresh)
        << qMakePair(QStringLiteral("client_id"), tokens.clientID)
        << qMakePair(QStringLiteral("resource"), endpoints_.gatewayEndpoint().toString());
  co_return co_await token(pairs, tokens.clientID, tokens.refresh, cancel);
}

// ---- gateway

QCoro::Task<MailClient::Reply> MailClient::rpc(QString access, QJsonObject msg, qint64 maxBytes, MailCancelToken cancel,
                                               bool headersOnly) {
  // Checked before the token is placed in a header, so a damaged stored token leads to a clear
  // message and no request.
  if (!headerSafe(access))
    throw APIError::transport(
        QStringLiteral("The email sign-in holds a token Tidewick cannot send. Disconnect and connect email again."));
  const auto headers = gatewayHeaders(access, mcpSession_);
  QPointer<MailClient> self(this);
  Reply r =
      co_await post(endpoints_.gatewayEndpoint(), QJsonDocument(msg).toJson(QJsonDocument::Compact),
                    QByteArrayLiteral("application/json"), headers,
                    Limits{maxBytes, gatewayIdleMs_, gatewayDeadlineMs_, true, headersOnly}, Server::gateway, cancel);
  if (!self) throw MailCancelled();
  const QString session = QString::fromLatin1(r.sessionID);
  // A reply without the header gives an empty string, which fails the test and leaves the current
  // session in place.
  if (headerSafe(session)) mcpSession_ = session;
  co_return r;
}

QCoro::Task<> MailClient::initialize(QString access, MailCancelToken cancel) {
  // The opening request must not carry the id of an earlier session.
  reset();
  QPointer<MailClient> self(this);
  try {
    const Reply opened = co_await rpc(access, initializeMessage(), kMaxSessionBytes, cancel);
    if (opened.status == 401) throw MailError(MailError::Kind::gatewayUnauthorized);
    const QJsonValue result = opened.object ? opened.object->value(QStringLiteral("result")) : QJsonValue();
    const bool ok = opened.status >= 200 && opened.status <= 299 && opened.object &&
                    !opened.object->contains(QStringLiteral("error")) && result.isObject() &&
                    result.toObject().value(QStringLiteral("protocolVersion")).isString();
    if (!ok)
      throw APIError::transport(QStringLiteral("The mail gateway did not start a session (%1).").arg(opened.status));
    // This second call already carries the session id that rpc() took from the opening reply, so
    // the order of the two cannot change.
    const Reply confirmed = co_await rpc(access, initializedNotice(), kMaxSessionBytes, cancel, true);
    if (confirmed.status < 200 || confirmed.status > 299)
      throw APIError::transport(
          QStringLiteral("The mail gateway did not accept the session (%1).").arg(confirmed.status));
    // Set only after both steps succeeded, so a half-open session is never taken for a usable one.
    initialized_ = true;
  } catch (...) {
    // The client may be gone when the exception arrives, and its members must not be touched then.
    if (self) reset();
    throw;
  }
}

QCoro::Task<ToolReply> MailClient::recent(QString access, QString mailbox, QDateTime now, MailCancelToken cancel) {
  QPointer<MailClient> self(this);
  if (!initialized_) co_await initialize(access, cancel);
  Reply r = co_await rpc(access, searchMessage(2, now, mailbox), kMaxSearchBytes, cancel);
  // Tried once: if the new session also gets a 400 or 404, that reply is handled below like any
  // other.
  if (r.status == 400 || r.status == 404) {
    // The gateway lost the session: one new session and one resend.
    reset();
    co_await initialize(access, cancel);
    r = co_await rpc(access, searchMessage(3, now, mailbox), kMaxSearchBytes, cancel);
  }
  if (!self) throw MailCancelled();
  if (r.status == 401) {
    // The session was opened with the refused token. Dropping it makes the caller's retry, after
    // its token refresh, open a new one.
    reset();
    throw MailError(MailError::Kind::gatewayUnauthorized);
  }
  // Returned, not thrown, so the watcher records it as this mailbox's failure and goes on to the
  // next.
  if (!r.object) co_return ToolReply::makeFailed(QStringLiteral("the gateway answered %1 with no reply").arg(r.status));
  co_return MailLink::toolReply(*r.object, now);
}

// Empty means there was no text to use, while a held-back or failed call throws. The watcher
// leaves the mail unmarked in both cases and so may ask for it again at the next check; only the
// exception is logged.
QCoro::Task<std::optional<QString>> MailClient::read(QString access, QString mailbox, QString id,
                                                     MailCancelToken cancel) {
  QPointer<MailClient> self(this);
  if (!initialized_) co_await initialize(access, cancel);
  const Reply r = co_await rpc(access, readMessage(mailbox, id), kMaxReadBytes, cancel);
  if (!self) throw MailCancelled();
  if (r.status == 401) {
    reset();
    throw MailError(MailError::Kind::gatewayUnauthorized);
  }
  if (!r.object) co_return std::nullopt;
  const ToolReply reply = MailLink::toolReply(*r.object, QDateTime::currentDateTimeUtc());
  switch (reply.kind) {
    case ToolReply::Kind::heldBack:
    // The text comes from the gateway and may end up in the log, so it goes through scrub() with
    // the access token first.
    case ToolReply::Kind::failed: throw APIError::transport(MailLink::scrub(reply.text, {access}));
    // A full read is expected as plain text, so structured hits carry no body to search.
    case ToolReply::Kind::structured: co_return std::nullopt;
    case ToolReply::Kind::text: co_return reply.text.isEmpty() ? std::nullopt : std::optional<QString>(reply.text);
  }
  co_return std::nullopt;
}
