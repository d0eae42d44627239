/*
 * Plays an OAuth server and a JSON-RPC mail gateway from state held in memory. A client registers,
 * gets a code from the authorization route, trades it for tokens, and then calls the gateway with
 * the access token, where it must initialize and confirm a session before using a tool. Each route
 * logs the request first, then lets a queued script delay or replace the answer, and only then
 * applies its own rules. mutex_ guards the records, scripts and account and mail state; released_
 * alone belongs to the base class's wait lock.
 */
#include "MailStandIn.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRandomGenerator>
#include <QTimeZone>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

namespace mailstandin {

namespace {

// The result is URL-safe base64 without padding, 4 characters for 3 bytes: 9 bytes give 12
// characters, 24 give 32. It can stand in a query string unescaped.
std::string randomText(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  for (char& c : raw) c = char(QRandomGenerator::system()->bounded(256));
  return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

QString q(const std::string& s) { return QString::fromStdString(s); }

void page(httplib::Response& res, int status, const std::string& title, const std::string& text) {
  res.status = status;
  // Both texts are escaped, then filled in by a single arg() call, so a "%2" inside the title is
  // not taken for a placeholder.
  const QString t = q(title).toHtmlEscaped(), b = q(text).toHtmlEscaped();
  res.set_content(QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                                 "<body style=\"font-family:sans-serif;margin:3em\"><h1>%1</h1><p>%2</p></body></html>")
                      .arg(t, b)
                      .toStdString(),
                  "text/html");
}

void oauthError(httplib::Response& res, int status, const char* code) {
  res.status = status;
  res.set_content(json({{"error", code}}), "application/json");
}

QJsonObject rpcError(const QJsonValue& id, int code, const QString& message) {
  return QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", QJsonObject{{"code", code}, {"message", message}}}};
}

QJsonObject rpcResult(const QJsonValue& id, const QJsonObject& result) {
  return QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

QJsonObject textResult(const QString& text, bool isError = false) {
  QJsonObject r{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}};
  // A failed tool call is still a JSON-RPC result; only this flag tells it from a success.
  if (isError) r.insert("isError", true);
  return r;
}

std::string bearer(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  // The prefix must match exactly, case included. Anything else yields an empty token, which is
  // never in access_, so the gateway answers 401.
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : std::string();
}

}  // namespace

MailStandIn::MailStandIn() = default;
MailStandIn::~MailStandIn() { stop(); }

// ---- scripting and records

void MailStandIn::script(const std::string& kind, Script s) {
  std::lock_guard lock(mutex_);
  scripts_[kind].push_back(std::move(s));
}

void MailStandIn::clearScripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

void MailStandIn::release() {
  // Uses wake() and not mutex_, because scripted() reads the flag inside waitUntil(). Nothing sets
  // it back to false.
  wake([this] { released_ = true; });
}

int MailStandIn::count(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  return int(std::count_if(log_.begin(), log_.end(), [&](const Recorded& r) {
    // The first four kinds go by path, the rest by RPC method or tool name. One mail_search call
    // therefore counts under "mcp", "tools/call" and "mail_search".
    if (kind == "mcp") return r.path == "/mcp";
    if (kind == "register") return r.path == "/api/auth/mcp/register";
    if (kind == "authorize") return r.path == "/api/auth/mcp/authorize";
    if (kind == "token") return r.path == "/api/auth/mcp/token";
    return r.rpcMethod == kind || r.tool == kind;
  }));
}

std::vector<Recorded> MailStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void MailStandIn::clearRequests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<std::string> MailStandIn::secrets() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

std::string MailStandIn::describe(const Recorded& r) const {
  std::string text = r.method + " " + r.target + " auth=" + r.authorization + " session=" + r.sessionID + " " + r.body;
  // secrets() locks mutex_ itself, so describe() must not be called with it held.
  for (const std::string& s : secrets()) {
    // tokenRoute() records whatever verifier arrives, even an empty one. An empty string is found
    // at every position, so the loop below would insert the mark without end.
    if (s.size() < 4) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at))
      text.replace(at, s.size(), "[redacted]");
  }
  return text;
}

void MailStandIn::log(Recorded r) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(r));
}

// The first live script of a kind, after its delay and, when held, once released.
std::optional<Script> MailStandIn::scripted(const std::string& kind) {
  std::optional<Script> out;
  {
    // The script is copied out and the lock dropped before any waiting, so a delayed or held
    // answer blocks neither other requests nor the test's own calls.
    std::lock_guard lock(mutex_);
    auto& queue = scripts_[kind];
    while (!queue.empty() && queue.front().times == 0) queue.pop_front();
    if (!queue.empty()) {
      out = queue.front();
      // With times 2 the first call leaves 1 and the second removes the script. A negative count
      // is never lowered, so that script stays in front and those queued behind it are not reached
      // until clearScripts().
      if (queue.front().times > 0 && --queue.front().times == 0) queue.pop_front();
    }
  }
  if (out && !waitStopping(out->delayMs) && out->held) waitUntil([this] { return released_; });
  return out;
}

// ---- account server state

std::string MailStandIn::addClient() {
  std::lock_guard lock(mutex_);
  const std::string id = "client-" + randomText(9);
  clients_.insert(id);
  return id;
}

bool MailStandIn::knowsClient(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return clients_.count(id) > 0;
}

void MailStandIn::forgetClients() {
  std::lock_guard lock(mutex_);
  // Tokens already issued stay in access_, and the gateway does not look at clients_, so it goes
  // on accepting them. The authorize and token routes refuse the forgotten client, even with a
  // live refresh token.
  clients_.clear();
}

void MailStandIn::setExpiresIn(std::optional<QJsonValue> v) {
  std::lock_guard lock(mutex_);
  expiresIn_ = std::move(v);
}

void MailStandIn::expireAccessTokens() {
  std::lock_guard lock(mutex_);
  // Refresh tokens are untouched, so a client can still refresh, and the access token it gets then
  // is accepted.
  for (const auto& [token, client] : access_) expired_.insert(token);
}

std::string MailStandIn::currentRefresh() const {
  std::lock_guard lock(mutex_);
  return refresh_.empty() ? std::string() : refresh_.rbegin()->first;
}

void MailStandIn::setDeliver(std::function<void(const std::string&)> deliver) {
  std::lock_guard lock(mutex_);
  deliver_ = std::move(deliver);
}

// The caller must hold mutex_, as tokenRoute() does; locking it here would deadlock. Access tokens
// issued earlier to the same client stay valid.
std::pair<std::string, std::string> MailStandIn::issue(const std::string& client) {
  const std::string access = "qa_" + randomText(24), refresh = "qr_" + randomText(24);
  access_[access] = client;
  refresh_[refresh] = client;
  secrets_.push_back(access);
  secrets_.push_back(refresh);
  return {access, refresh};
}

// ---- gateway state

void MailStandIn::addMail(const std::string& mailbox, Mail mail) {
  std::lock_guard lock(mutex_);
  mail_[mailbox].push_back(std::move(mail));
}

void MailStandIn::clearMail() {
  std::lock_guard lock(mutex_);
  mail_.clear();
}

void MailStandIn::setStructured(bool structured) {
  std::lock_guard lock(mutex_);
  structured_ = structured;
}

void MailStandIn::setMailboxText(const std::string& mailbox, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  // An empty optional removes the fixed text, and search() lists the seeded mail again.
  if (text) mailboxText_[mailbox] = *text;
  else mailboxText_.erase(mailbox);
}

void MailStandIn::setStyle(Style style) {
  std::lock_guard lock(mutex_);
  style_ = style;
}

void MailStandIn::dropSessions() {
  std::lock_guard lock(mutex_);
  // sessionsOpened_ is left alone, so a test can see that the client opened a new session
  // afterwards.
  sessions_.clear();
}

int MailStandIn::sessionsOpened() const {
  std::lock_guard lock(mutex_);
  return sessionsOpened_;
}

std::string MailStandIn::listingTime(long long ms) {
  // Zone and locale are fixed, so the listing does not depend on the settings of the machine
  // running the tests.
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone("America/New_York"));
  return QLocale(QLocale::English, QLocale::UnitedStates)
      .toString(t, QStringLiteral("MMM d, h:mmap"))
      .toLower()
      .toStdString();
}

// ---- routes

void MailStandIn::prepare(httplib::Server& server) {
  server.Post("/api/auth/mcp/register",
              [this](const httplib::Request& req, httplib::Response& res) { registerRoute(req, res); });
  server.Get("/api/auth/mcp/authorize",
             [this](const httplib::Request& req, httplib::Response& res) { authorizeRoute(req, res); });
  server.Post("/api/auth/mcp/token",
              [this](const httplib::Request& req, httplib::Response& res) { tokenRoute(req, res); });
  server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { mcp(req, res); });
}

namespace {

// A header that was not sent is recorded as an empty string. The RPC fields stay unset here; mcp()
// fills them once it has parsed the body.
Recorded record(const httplib::Request& req) {
  Recorded r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.authorization = req.get_header_value("Authorization");
  r.sessionID = req.get_header_value("Mcp-Session-Id");
  r.protocolVersion = req.get_header_value("MCP-Protocol-Version");
  r.accept = req.get_header_value("Accept");
  r.contentType = req.get_header_value("Content-Type");
  r.body = req.body;
  return r;
}

bool applyScript(const std::optional<Script>& s, httplib::Response& res) {
  // A script with status 0 only delays: false tells the route to go on with its own answer.
  if (!s || s->status == 0) return false;
  res.status = s->status;
  for (const auto& [name, value] : s->headers) res.set_header(name.c_str(), value);
  res.set_content(s->body, s->contentType.c_str());
  return true;
}

}  // namespace

void MailStandIn::registerRoute(const httplib::Request& req, httplib::Response& res) {
  // Logged before the script is applied, so a test can count a request while its answer is still
  // delayed or held.
  log(record(req));
  if (applyScript(scripted("register"), res)) return;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
  const QJsonObject o = doc.object();
  const QJsonArray redirects = o.value("redirect_uris").toArray();
  // A body that is not JSON gives an empty object and fails here too. The auth method must be sent
  // as "none", since clients get no secret and prove themselves with PKCE.
  if (!doc.isObject() || o.value("client_name").toString().isEmpty() || redirects.isEmpty() ||
      o.value("token_endpoint_auth_method").toString() != "none") {
    res.status = 400;
    res.set_content(json({{"error", "invalid_client_metadata"}}), "application/json");
    return;
  }
  const std::string id = addClient();
  res.status = 201;
  res.set_content(json({{"client_id", q(id)}, {"client_name", o.value("client_name")}, {"redirect_uris", redirects}}),
                  "application/json");
}

void MailStandIn::authorizeRoute(const httplib::Request& req, httplib::Response& res) {
  log(record(req));
  if (applyScript(scripted("authorize"), res)) return;
  // The target holds only path and query; the made-up host turns it into a full URL that QUrl can
  // split.
  const QUrlQuery query(QUrl(q("http://x" + req.target)));
  auto param = [&](const char* name) { return query.queryItemValue(name, QUrl::FullyDecoded).toStdString(); };
  const std::string client = param("client_id"), redirect = param("redirect_uri"), state = param("state");
  if (param("response_type") != "code" || param("code_challenge_method") != "S256" || param("code_challenge").empty() ||
      redirect != "tidewick://mail-oauth" || state.empty()) {
    page(res, 400, "Sign-in refused", "The sign-in request is incomplete.");
    return;
  }
  std::function<void(const std::string&)> deliver;
  std::string code;
  {
    // The code is stored and deliver_ copied under the lock, but the callback runs after it is
    // released. A callback that called back into this object would otherwise deadlock.
    std::lock_guard lock(mutex_);
    if (!clients_.count(client)) {
      res.status = 400;
      page(res, 400, "Unknown application", "This application is not registered.");
      return;
    }
    code = "qc_" + randomText(18);
    // tokenRoute() compares client, challenge, redirect and resource with the exchange, so the
    // client must send the same redirect_uri and resource both times.
    codes_[code] = Code{client, param("code_challenge"), redirect, param("resource"), false};
    secrets_.push_back(code);
    deliver = deliver_;
  }
  // The state is the client's own text and needs encoding; the code consists of URL-safe
  // characters only.
  const std::string callback = redirect + "?code=" + code + "&state=" + QUrl::toPercentEncoding(q(state)).toStdString();
  if (deliver) {
    deliver(callback);
    page(res, 200, "Signed in", "Tidewick has your sign-in. You can close this tab.");
    return;
  }
  res.set_redirect(callback, 302);
}

void MailStandIn::tokenRoute(const httplib::Request& req, httplib::Response& res) {
  log(record(req));
  if (applyScript(scripted("token"), res)) return;
  const QUrlQuery form(q(req.body));
  auto param = [&](const char* name) { return form.queryItemValue(name, QUrl::FullyDecoded).toStdString(); };
  const std::string grant = param("grant_type"), client = param("client_id");
  // Held to the end, so checking a grant and using it up are one step: of two simultaneous calls
  // with the same refresh token, only one succeeds.
  std::lock_guard lock(mutex_);
  if (!clients_.count(client)) return oauthError(res, 401, "invalid_client");
  std::pair<std::string, std::string> issued;
  if (grant == "authorization_code") {
    auto it = codes_.find(param("code"));
    const std::string verifier = param("code_verifier");
    // Recorded before the checks, so the verifier of a refused exchange is redacted as well.
    secrets_.push_back(verifier);
    // PKCE S256: the unpadded URL-safe base64 of the verifier's SHA-256, 43 characters for 32
    // bytes, must equal the challenge kept with the code.
    const std::string digest = QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                                   .toStdString();
    if (it == codes_.end() || it->second.used || it->second.client != client ||
        it->second.redirect != param("redirect_uri") || it->second.resource != param("resource") ||
        digest != it->second.challenge)
      return oauthError(res, 400, "invalid_grant");
    // Set only after every check has passed, so a wrong verifier does not use up the code, while a
    // second successful exchange is impossible.
    it->second.used = true;
    issued = issue(client);
  } else if (grant == "refresh_token") {
    auto it = refresh_.find(param("refresh_token"));
    if (it == refresh_.end() || it->second != client) return oauthError(res, 400, "invalid_grant");
    refresh_.erase(it);  // rotation: a refresh token works once
    issued = issue(client);
  } else {
    return oauthError(res, 400, "unsupported_grant_type");
  }
  QJsonObject o{{"access_token", q(issued.first)}, {"token_type", "Bearer"}, {"refresh_token", q(issued.second)}};
  o.insert("expires_in", expiresIn_ ? *expiresIn_ : QJsonValue(3600));
  // An optional holding an undefined value leaves the field out of the reply, unlike an empty
  // optional, which gives 3600.
  if (expiresIn_ && expiresIn_->isUndefined()) o.remove("expires_in");
  res.status = 200;
  res.set_content(json(o), "application/json");
}

// ---- gateway

void MailStandIn::answer(httplib::Response& res, int status, const QJsonObject& object,
                         const std::map<std::string, std::string>& headers) {
  res.status = status;
  for (const auto& [name, value] : headers) res.set_header(name.c_str(), value);
  // A copy, since the stream is written after this function returns; a later setStyle() affects
  // only later replies.
  Style style;
  {
    std::lock_guard lock(mutex_);
    style = style_;
  }
  if (!style.events) {
    res.set_content(json(object), "application/json");
    return;
  }
  const std::string nl = style.crlf ? "\r\n" : "\n";
  std::string text;
  if (style.progressFirst)
    text +=
        "event: message" + nl + "data: " + json({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}) + nl + nl;
  // A line starting with a colon is a comment in an event stream, which a reader must skip.
  if (style.padBytes) text += ": " + std::string(style.padBytes, 'x') + nl + nl;
  const std::string reply = json(object);
  text += "event: message" + nl;
  if (style.splitData) {
    // A reader joins data lines with a newline, which JSON allows after a comma between members:
    // {"id":1,"jsonrpc":"2.0"} becomes {"id":1, and "jsonrpc":"2.0"}. Without a comma, npos + 1
    // wraps to 0, so the first line is empty and the second holds the whole reply.
    const size_t comma = reply.find(',');
    text += "data: " + reply.substr(0, comma + 1) + nl + "data: " + reply.substr(comma + 1) + nl + nl;
  } else {
    text += "data: " + reply + nl + nl;
  }
  // The provider runs after answer() has returned, so it shares ownership of the text.
  auto shared = std::make_shared<std::string>(std::move(text));
  res.set_chunked_content_provider("text/event-stream", [this, shared, style](size_t offset, httplib::DataSink& sink) {
    const std::string& t = *shared;
    // Half of the whole text, padding and progress event included. With 300 bytes and chunkBytes
    // 64, a cut stream sends 64, 64 and 22 bytes and then drops.
    const size_t end = style.cutMidway ? t.size() / 2 : t.size();
    if (offset >= end) {
      if (style.cutMidway) return false;
      if (style.keepOpen) {
        while (!waitStopping(100))
          if (!sink.is_writable()) break;
        return false;
      }
      // Sends the closing chunk, so the client sees a complete body. The false returns above leave
      // it out.
      sink.done();
      return true;
    }
    if (style.trickleMs && waitStopping(style.trickleMs)) return false;
    const size_t n = style.chunkBytes > 0 ? std::min<size_t>(size_t(style.chunkBytes), end - offset) : end - offset;
    return sink.write(t.data() + offset, n);
  });
}

void MailStandIn::mcp(const httplib::Request& req, httplib::Response& res) {
  Recorded r = record(req);
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
  const QJsonObject msg = doc.object();
  r.rpcMethod = msg.value("method").toString().toStdString();
  // Only a numeric id is recorded, but replies echo the id as it came, whatever its type.
  if (msg.value("id").isDouble()) r.rpcID = msg.value("id").toInt();
  const QJsonObject params = msg.value("params").toObject();
  if (r.rpcMethod == "tools/call") {
    r.tool = params.value("name").toString().toStdString();
    r.arguments = params.value("arguments").toObject();
  }
  // Scripts for a tool call are looked up by tool name, those for other calls by RPC method.
  const std::string kind = r.tool.empty() ? r.rpcMethod : r.tool;
  log(r);
  // When this script replaces the answer, the script queued for the call's own kind is not used
  // up. When it only delays, that one still applies and the delays add up. Both come before the
  // token check, so a scripted answer needs no valid token.
  if (applyScript(scripted("mcp"), res)) return;
  // A scripted JSON object goes out in the current style, so a scripted reply can be streamed.
  if (const std::optional<Script> s = scripted(kind); s && s->status) {
    const QJsonDocument body = QJsonDocument::fromJson(QByteArray::fromStdString(s->body));
    if (body.isObject() && s->contentType == "application/json")
      return answer(res, s->status, body.object(), s->headers);
    applyScript(s, res);
    return;
  }

  const QJsonValue id = msg.value("id");
  const std::string token = bearer(req), session = req.get_header_value("Mcp-Session-Id");
  {
    // The refusals in this block and in the session block below are written straight into res:
    // answer() locks mutex_, which is already held here.
    std::lock_guard lock(mutex_);
    if (!access_.count(token) || expired_.count(token)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      res.set_content(json({{"error", "invalid_token"}}), "application/json");
      return;
    }
  }
  // Comes after the token check, so a malformed body with a bad token gets 401, not 400. A JSON
  // array, and so a batch, is refused here too.
  if (!doc.isObject() || msg.value("jsonrpc").toString() != "2.0")
    return answer(res, 400, rpcError(id, -32700, "Parse error"), {});
  if (r.rpcMethod == "initialize") {
    const std::string sessionID = randomText(12);
    {
      std::lock_guard lock(mutex_);
      // A new session starts unconfirmed. The client must return its id in the header and send
      // notifications/initialized before anything else is accepted.
      sessions_[sessionID] = Session{};
      ++sessionsOpened_;
    }
    return answer(res, 200,
                  rpcResult(id, QJsonObject{{"protocolVersion", "2025-06-18"},
                                            {"capabilities", QJsonObject{{"tools", QJsonObject{}}}},
                                            {"serverInfo", QJsonObject{{"name", "quorvane-mail-standin"}}}}),
                  {{"Mcp-Session-Id", sessionID}});
  }
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) {
      res.status = 404;
      res.set_content(json(rpcError(id, -32001, "Session not found")), "application/json");
      return;
    }
    if (r.rpcMethod == "notifications/initialized") {
      it->second.confirmed = true;
      res.status = 202;
      return;
    }
    if (!it->second.confirmed) {
      res.status = 400;
      res.set_content(json(rpcError(id, -32600, "Session not initialized")), "application/json");
      return;
    }
  }
  // From here on errors travel with HTTP 200, so a client has to look into the body to notice
  // them.
  if (r.rpcMethod != "tools/call") return answer(res, 200, rpcError(id, -32601, "Method not found"), {});
  const QJsonObject args = params.value("arguments").toObject();
  if (r.tool == "mail_search") return answer(res, 200, rpcResult(id, search(args)), {});
  if (r.tool == "mail_read") return answer(res, 200, rpcResult(id, readMail(args)), {});
  answer(res, 200, rpcError(id, -32602, "Unknown tool: " + q(r.tool)), {});
}

QJsonObject MailStandIn::search(const QJsonObject& args) {
  const std::string box = args.value("account").toString().toStdString();
  const QString query = args.value("query").toString();
  // The query counts in seconds, mails in milliseconds: after:1700000000 becomes 1700000000000,
  // and only later mail matches. A missing or unreadable number gives 0, and then a mail whose
  // receivedMs was left at 0 is not listed.
  const long long after = query.startsWith("after:") ? query.mid(6).toLongLong() * 1000 : 0;
  // A missing limit means 25; 0 is raised to 1 and 500 lowered to 100.
  const int limit = std::clamp(args.value("limit").toInt(25), 1, 100);
  std::lock_guard lock(mutex_);
  if (auto it = mailboxText_.find(box); it != mailboxText_.end()) return textResult(q(it->second));
  std::vector<Mail> found;
  // An unknown mailbox gets an empty entry here, so the search answers "No matches." instead of
  // failing.
  for (const Mail& m : mail_[box])
    if (m.receivedMs > after) found.push_back(m);
  // Newest first, and sorted before the cut, so the limit drops the oldest.
  std::sort(found.begin(), found.end(), [](const Mail& a, const Mail& b) { return a.receivedMs > b.receivedMs; });
  if (int(found.size()) > limit) found.resize(size_t(limit));
  QStringList listing;
  QJsonArray rows;
  for (const Mail& m : found) {
    listing << QStringLiteral("- %1 | %2 | %3").arg(q(listingTime(m.receivedMs)), q(m.from), q(m.subject))
            << "  " + q(m.snippet) << QStringLiteral("  [%1 id %2]").arg(q(box), q(m.id));
    // JSON numbers are doubles here, which hold millisecond times of this size exactly.
    rows.append(QJsonObject{{"mailbox", q(box)},
                            {"id", q(m.id)},
                            {"received_ms", double(m.receivedMs)},
                            {"from", q(m.from)},
                            {"subject", q(m.subject)},
                            {"snippet", q(m.snippet)}});
  }
  QJsonObject result = textResult(found.empty() ? QStringLiteral("No matches.") : listing.join('\n'));
  if (structured_) result.insert("structuredContent", QJsonObject{{"messages", rows}});
  return result;
}

QJsonObject MailStandIn::readMail(const QJsonObject& args) {
  const std::string box = args.value("account").toString().toStdString();
  const std::string id = args.value("id").toString().toStdString();
  std::lock_guard lock(mutex_);
  for (const Mail& m : mail_[box]) {
    if (m.id != id) continue;
    // Given in UTC, while the search listing shows New York time, so the two can name different
    // days for one mail.
    const QString date = QDateTime::fromMSecsSinceEpoch(m.receivedMs, Qt::UTC).toString(Qt::RFC2822Date);
    return textResult(QStringLiteral("From: %1\nTo: %2\nDate: %3\nSubject: %4\n\n%5")
                          .arg(q(m.from), q(box), date, q(m.subject), q(m.body)));
  }
  // Also the answer for an unknown mailbox: a tool error inside a normal result, not a JSON-RPC
  // error.
  return textResult(QStringLiteral("No message with that id in this mailbox."), true);
}

}  // namespace mailstandin
