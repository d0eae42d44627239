/*
 * Plays the Tidewick web service over HTTP, with its state held in memory. prepare() binds the
 * routes, and each is wrapped so that intercept() logs the request and applies a scripted delay,
 * hold or reply before the route's own handler runs. The handlers and the methods a test calls
 * directly share the same alerts, packages, events and sign-in codes under one mutex. Sign-in
 * takes two steps: a code is issued and stored first, then exchanged for the token by a later
 * request.
 */
#include "StandIn.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>

#include "core/Fixtures.h"
#include "core/Format.h"

namespace standin {

namespace {

// Where this goes into JSON it is cast to double, which holds a millisecond count of this size
// exactly.
qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// URL-safe base64 without padding, so the text can stand in a link's query unescaped. 18 bytes
// give 24 characters and 24 bytes give 32.
std::string randomText(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  for (char& c : raw) c = char(QRandomGenerator::system()->bounded(256));
  return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

void sendJson(httplib::Response& res, int status, const QJsonObject& o) {
  res.status = status;
  res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

void sendError(httplib::Response& res, int status, const char* text) { sendJson(res, status, {{"error", text}}); }

// A body that does not parse and one that is valid JSON but not an object both come back as
// nullopt, so handlers refuse them in one test.
std::optional<QJsonObject> bodyObject(const httplib::Request& req) {
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
  if (!doc.isObject()) return std::nullopt;
  return doc.object();
}

// Only the title is escaped here. The body goes in as markup, so callers must escape whatever text
// they put into it. Both are filled in by one arg call, so a "%2" inside the title is not taken
// for the body's place.
QString html(const QString& title, const QString& body) {
  return QStringLiteral(
             "<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
             "<body style=\"font-family:sans-serif;margin:3em\"><h1>%1</h1>%2</body></html>")
      .arg(title.toHtmlEscaped(), body);
}

// Keeps the ten characters of YYYY-MM-DD, so a full timestamp and a bare day hand the parser the
// same text.
std::optional<QDate> dayOf(const QJsonObject& o, const char* key) {
  return Dates::parseIsoDay(o.value(key).toString().left(10));
}

}  // namespace

// An empty token asks for a random one, made of the fixed prefix and 24 characters.
StandIn::StandIn(std::string token, std::string email)
    : token_(token.empty() ? "tw_demo_" + randomText(18) : std::move(token)), email_(std::move(email)) {
  alerts_ = Fixtures::alertDicts();
  packages_ = Fixtures::packageDicts();
  // The service numbers its events; marking seen sends those numbers back.
  int n = 1;
  for (QJsonObject e : Fixtures::eventDicts()) {
    e["id"] = QString::number(n++);
    events_.append(e);
  }
  // One row for each kind of notice, holding a switch for each channel it can use. The settings
  // route merges its changes into these rows.
  notify_ = QJsonObject{{"alert_fired", QJsonObject{{"email", false}, {"push", true}}},
                        {"page_trouble", QJsonObject{{"email", true}, {"push", false}}},
                        {"package_each", QJsonObject{{"email", false}, {"push", true}}},
                        {"package_review", QJsonObject{{"email", true}}}};
}

// The route handlers capture this object and use its members, so the server is stopped here, while
// those members still exist.
StandIn::~StandIn() { stop(); }

std::string StandIn::apiBase() const { return origin() + "/api/v1"; }

// One script is kept for each pair of method and target, so a second call for the same pair
// replaces the first along with its remaining counts.
void StandIn::script(const std::string& method, const std::string& target, Script s) {
  std::lock_guard lock(mutex_);
  scripts_[{method, target}] = std::move(s);
}

void StandIn::clearScripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

// Lets requests held by a script go on. clearScripts() leaves the flag set, so a held script that
// is hit after this no longer waits.
void StandIn::release() {
  wake([this] { released_ = true; });
}

void StandIn::setDelay(int ms) {
  std::lock_guard lock(mutex_);
  delayMs_ = ms;
}

// A key with a query must equal the whole target, while a key without one matches the path
// whatever the query. "/api/v1/events" matches "/api/v1/events?unseen=1", but
// "/api/v1/events?unseen=1" does not match a plain "/api/v1/events".
bool StandIn::matches(const std::string& key, const httplib::Request& req) const {
  return key.find('?') != std::string::npos ? key == req.target : key == req.path;
}

// Counts by the same rule as matches(). Requests that got a scripted reply are included, as
// intercept() logs before it looks for a script.
int StandIn::count(const std::string& method, const std::string& target) const {
  std::lock_guard lock(mutex_);
  const bool withQuery = target.find('?') != std::string::npos;
  return int(std::count_if(log_.begin(), log_.end(), [&](const Recorded& r) {
    return r.method == method && (withQuery ? r.target == target : r.path == target);
  }));
}

std::vector<Recorded> StandIn::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void StandIn::clearRequests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Adds an event as if the service had noticed something, and returns its id so the test can follow
// it. The id comes from the counter that new alerts and packages also draw on.
std::string StandIn::fireEvent(const std::string& alertID, const std::string& summary, const std::string& kind,
                               std::optional<bool> push) {
  std::lock_guard lock(mutex_);
  const std::string id = std::to_string(nextID_++);
  QJsonObject e{{"id", QString::fromStdString(id)},
                {"alert_id", QString::fromStdString(alertID)},
                {"kind", QString::fromStdString(kind)},
                {"summary", QString::fromStdString(summary)},
                {"ts", double(nowMs())}};
  // An event for an unknown alert id is still added, only without a title.
  for (const auto& a : alerts_)
    if (a.value("id").toString().toStdString() == alertID) e["title"] = a.value("title");
  // The field is left out when the caller gives no value, so a client can tell "not said" from
  // false.
  if (push) e["push"] = *push;
  events_.append(e);
  return id;
}

// Only sets a flag; the token is handed out by the next poll. The poll looks at expiry first, so
// approving a code that has expired does not sign anyone in. The map is keyed by device code,
// hence the walk to find a user code.
bool StandIn::approveDevice(const std::string& userCode) {
  std::lock_guard lock(mutex_);
  for (auto& [code, d] : devices_)
    if (d.userCode == userCode) return d.approved = true;
  return false;
}

// Makes the next poll answer 200 with status "expired". A code that has really outlived its ten
// minutes gets a 410 instead, so a test can try both answers.
bool StandIn::expireDevice(const std::string& userCode) {
  std::lock_guard lock(mutex_);
  for (auto& [code, d] : devices_)
    if (d.userCode == userCode) return d.expired = true;
  return false;
}

// Remembers the challenge under a fresh code, which the token route later checks against the app's
// verifier. It takes the lock itself, so a handler must call it without holding the lock.
std::string StandIn::issueSignInCode(const std::string& challenge) {
  std::lock_guard lock(mutex_);
  const std::string code = randomText(24);
  signInCodes_[code] = challenge;
  return code;
}

// Applies to device codes handed out from now on. The interval is only told to the client; the
// poll route does not measure how often it is asked.
void StandIn::setDeviceInterval(int seconds) {
  std::lock_guard lock(mutex_);
  deviceInterval_ = seconds;
}

// Returns a copy taken under the lock, so later requests do not change what the caller holds. An
// unknown id gives an empty object.
QJsonObject StandIn::alert(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& a : alerts_)
    if (a.value("id").toString().toStdString() == id) return a;
  return {};
}

QJsonObject StandIn::package(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : packages_)
    if (p.value("id").toString().toStdString() == id) return p;
  return {};
}

// Goes through the events and looks each id up in the seen list, so a seen id that belongs to no
// event does not lower the count.
int StandIn::unseenCount() const {
  std::lock_guard lock(mutex_);
  return int(std::count_if(events_.begin(), events_.end(), [&](const QJsonObject& e) {
    return std::find(seen_.begin(), seen_.end(), e.value("id").toString().toStdString()) == seen_.end();
  }));
}

// On false the 401 has already been written, so a handler only has to return.
bool StandIn::authorized(const httplib::Request& req, httplib::Response& res) const {
  if (req.get_header_value("Authorization") == "Bearer " + token_) return true;
  sendError(res, 401, "Sign in again.");
  return false;
}

QJsonObject StandIn::notifyMap() const { return notify_; }

// The daily sorting, worked out from the packages as they stand (caller holds the lock).
QJsonObject StandIn::review() const {
  const QDate today = QDate::currentDate();
  QJsonArray arrived, todayList, late, onTheWay, returnsClosing, bought;
  for (const QJsonObject& p : packages_) {
    const QString status = p.value("status").toString();
    if (status == "received" || status == "archived") continue;
    const bool delivered = status == "delivered" || p.contains("delivered_at");
    if (delivered) {
      // Arrivals are listed for two days, 172,800,000 ms. A delivered package without a delivery
      // time reads as 0, the epoch, and so counts as long past and is left out.
      if (nowMs() - qint64(p.value("delivered_at").toDouble()) < 2 * 86400000LL) arrived.append(p);
    } else if (auto eta = dayOf(p, "eta")) {
      // With an expected day the status no longer matters: a package still marked "ordered" but
      // due tomorrow is on the way, not bought.
      if (*eta == today) todayList.append(p);
      else if (*eta < today) late.append(p);
      else onTheWay.append(p);
    } else if (status == "ordered") {
      bought.append(p);
    } else {
      onTheWay.append(p);
    }
    // Stands apart from the sorting above, so a package can be both in arrived and here. Both ends
    // count: a return due today or in seven days is listed, one due in eight is not.
    if (auto by = dayOf(p, "return_by"); by && *by >= today && today.daysTo(*by) <= 7) returnsClosing.append(p);
  }
  return QJsonObject{{"date", Dates::isoDay(today)},
                     {"arrived", arrived},
                     {"today", todayList},
                     {"late", late},
                     {"on_the_way", onTheWay},
                     {"returns_closing", returnsClosing},
                     {"bought", bought},
                     {"quiet", QJsonArray{}}};
}

// True means a scripted reply has been written and the route's handler must not run. False lets
// the handler answer, perhaps after a wait.
bool StandIn::intercept(const httplib::Request& req, httplib::Response& res) {
  Recorded r{req.method,
             req.target,
             req.path,
             req.get_header_value("Authorization"),
             req.get_header_value("User-Agent"),
             req.get_header_value("Content-Type"),
             req.body};
  // Copied out of the map so that the waits below run without the lock. Otherwise one held request
  // would block every other one that needs the lock.
  std::optional<Script> scripted;
  int delay = 0;
  {
    std::lock_guard lock(mutex_);
    // Logged before any wait, so a test can see that a request has arrived while it is still being
    // held.
    log_.push_back(std::move(r));
    delay = delayMs_;
    for (auto& [key, sc] : scripts_) {
      if (key.first != req.method || !matches(key.second, req) || sc.times == 0) continue;
      // A skipped request also ends the search, so it gets the route's ordinary answer even if
      // another script would match. With skip 1 and times 2, the first request is answered
      // normally, the second and third by the script, and the fourth normally again.
      if (sc.skip > 0) {
        --sc.skip;
        break;
      }
      // A negative count is never used up, so such a script answers until it is replaced or
      // cleared. One that has reached 0 stays in the map but is passed over above.
      if (sc.times > 0) --sc.times;
      scripted = sc;
      break;
    }
  }
  // The general delay and the script's own add up: 100 and 200 make a wait of 300 ms.
  waitStopping(delay + (scripted ? scripted->delayMs : 0));
  if (scripted && scripted->held) waitUntil([this] { return released_; });
  // A script with status 0 only slows or holds the request; the real handler still gives the
  // answer.
  if (!scripted || scripted->status == 0) return false;
  res.status = scripted->status;
  for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
  if (!scripted->body.empty()) res.set_content(scripted->body, "application/json");
  return true;
}

// httplib takes the first registered pattern that matches, so the catch-all routes must stay at
// the end; placed earlier they would answer for every route after them.
void StandIn::prepare(httplib::Server& s) {
  using httplib::Request;
  using httplib::Response;

  // Every route first logs the request and applies what the test scripted.
  using Handler = std::function<void(const Request&, Response&)>;
  // The handler is captured by value because the server keeps the returned function long after
  // prepare() has returned. The helpers below can capture by reference, as they are used only
  // within this call.
  auto wrap = [this](Handler h) {
    return [this, h](const Request& req, Response& res) {
      if (!intercept(req, res)) h(req, res);
    };
  };
  auto get = [&](const char* pattern, Handler h) { s.Get(pattern, wrap(std::move(h))); };
  auto post = [&](const char* pattern, Handler h) { s.Post(pattern, wrap(std::move(h))); };
  auto patch = [&](const char* pattern, Handler h) { s.Patch(pattern, wrap(std::move(h))); };

  // ---- sign-in

  get("/api/v1/auth/methods", [](const Request&, Response& res) {
    sendJson(res, 200, {{"quorvane", true}, {"device", true}, {"token", true}});
  });

  get("/auth/quorvane/start", [this](const Request& req, Response& res) {
    const std::string challenge = req.get_param_value("challenge");
    // The challenge is a SHA-256 hash in unpadded base64: 32 bytes are 256 bits, which at 6 bits a
    // character take 43 characters.
    if (challenge.size() != 43) {
      res.status = 400;
      res.set_content(html("Sign-in failed", "<p>The sign-in link is incomplete.</p>").toStdString(), "text/html");
      return;
    }
    const std::string code = issueSignInCode(challenge);
    const QString back = QStringLiteral("tidewick://auth?code=") + QString::fromStdString(code);
    // The redirect leads to the app's own link scheme. The page sent with it carries the same
    // link, for a browser that shows the page instead of following.
    res.status = 302;
    res.set_header("Location", back.toStdString());
    res.set_content(
        html("Signed in", QStringLiteral("<p>Signed in as %1.</p><p><a href=\"%2\">Return to Tidewick</a></p>")
                              .arg(QString::fromStdString(email_).toHtmlEscaped(), back))
            .toStdString(),
        "text/html");
  });

  // Exchanges a code for the token. The verifier is hashed and encoded the way the challenge was,
  // and the two must be equal, so a code alone is not enough. A missing or malformed body leaves
  // the code empty, and it is then refused as not valid.
  post("/api/v1/auth/app/token", [this](const Request& req, Response& res) {
    const auto body = bodyObject(req);
    const std::string code = body ? body->value("code").toString().toStdString() : std::string();
    const QByteArray verifier = body ? body->value("verifier").toString().toUtf8() : QByteArray();
    std::lock_guard lock(mutex_);
    auto it = signInCodes_.find(code);
    if (it == signInCodes_.end()) return sendError(res, 400, "That sign-in code is not valid.");
    const std::string expected = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                                     .toStdString();
    // A wrong verifier leaves the code in place, so a later request with the right one still
    // succeeds. Only a match uses the code up.
    if (expected != it->second) return sendError(res, 400, "That sign-in code does not match this app.");
    signInCodes_.erase(it);
    sendJson(res, 200, {{"api_token", QString::fromStdString(token_)}, {"email", QString::fromStdString(email_)}});
  });

  post("/api/v1/auth/device", [this](const Request& req, Response& res) {
    const auto body = bodyObject(req);
    if (!body || !body->value("client").isString()) return sendError(res, 400, "Say which app is asking.");
    std::lock_guard lock(mutex_);
    const std::string deviceCode = randomText(24);
    // Twenty consonants, so a code does not spell a word by chance. The size less one leaves out
    // the terminating zero, giving indexes 0 to 19.
    static const char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
    std::string userCode;
    // Nine places with a dash at the fifth make two groups of four, as in "BCDF-GHJK".
    for (int i = 0; i < 9; ++i)
      userCode += i == 4 ? '-' : kLetters[QRandomGenerator::system()->bounded(int(sizeof kLetters - 1))];
    // Both flags start out false. The 600,000 ms are the 600 seconds reported to the client as
    // expires_in.
    devices_[deviceCode] = Device{userCode, false, false, nowMs() + 600000};
    sendJson(res, 200,
             {{"device_code", QString::fromStdString(deviceCode)},
              {"user_code", QString::fromStdString(userCode)},
              {"verify_url", QString::fromStdString(origin() + "/device?user_code=" + userCode)},
              {"interval", deviceInterval_},
              {"expires_in", 600}});
  });

  get("/device", [this](const Request& req, Response& res) {
    const std::string userCode = req.get_param_value("user_code");
    // Opening the page is itself the approval; there is no button to press. The lock is not taken
    // here because approveDevice() takes it.
    const bool ok = approveDevice(userCode);
    res.status = ok ? 200 : 404;
    res.set_content(html(ok ? "Approved" : "Unknown code", ok ? "<p>Tidewick is signed in. You can close this page.</p>"
                                                              : "<p>That code is not known.</p>")
                        .toStdString(),
                    "text/html");
  });

  post("/api/v1/auth/device/poll", [this](const Request& req, Response& res) {
    const auto body = bodyObject(req);
    const std::string code = body ? body->value("device_code").toString().toStdString() : std::string();
    std::lock_guard lock(mutex_);
    auto it = devices_.find(code);
    // Covers codes that were never issued, codes past their time, and codes already exchanged,
    // since approval removes the entry below.
    if (it == devices_.end() || nowMs() > it->second.expiresAtMs) return sendError(res, 410, "That code has expired.");
    if (it->second.expired) return sendJson(res, 200, {{"status", "expired"}});
    if (!it->second.approved) return sendJson(res, 200, {{"status", "pending"}});
    // The token is handed out once for each device code; polling again with the same code gets the
    // 410 above.
    devices_.erase(it);
    sendJson(res, 200,
             {{"status", "approved"},
              {"api_token", QString::fromStdString(token_)},
              {"email", QString::fromStdString(email_)}});
  });

  // ---- account

  get("/api/v1/me", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    std::lock_guard lock(mutex_);
    // The counts take in everything stored, archived alerts and received packages too, so they can
    // be higher than what the lists show.
    sendJson(res, 200,
             {{"email", QString::fromStdString(email_)},
              {"name", "Demo"},
              {"settings", QJsonObject{{"notify", notify_}}},
              {"counts", QJsonObject{{"alerts", int(alerts_.size())}, {"packages", int(packages_.size())}}}});
  });

  patch("/api/v1/me/settings", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    const auto body = bodyObject(req);
    if (!body || !body->value("notify").isObject()) return sendError(res, 400, "Nothing to change.");
    std::lock_guard lock(mutex_);
    const QJsonObject change = body->value("notify").toObject();
    for (auto t = change.begin(); t != change.end(); ++t) {
      if (!t->isObject()) return sendError(res, 400, "Settings must be on or off.");
      // Starts from a copy of the stored row, so switches the request does not name keep their
      // value: sending only email for alert_fired leaves push as it was. A kind not known yet
      // starts from an empty row.
      QJsonObject row = notify_.value(t.key()).toObject();
      const QJsonObject cells = t->toObject();
      for (auto c = cells.begin(); c != cells.end(); ++c) {
        if (!c->isBool()) return sendError(res, 400, "Settings must be on or off.");
        row[c.key()] = *c;
      }
      notify_[t.key()] = row;
    }
    sendJson(res, 200, {{"settings", QJsonObject{{"notify", notify_}}}});
  });

  // ---- alerts

  get("/api/v1/alerts", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    const QString filter = QString::fromStdString(req.get_param_value("status"));
    std::lock_guard lock(mutex_);
    QJsonArray out;
    for (const auto& a : alerts_) {
      const QString status = a.value("status").toString();
      // Without a filter archived alerts are left out; "all" brings them in, and any other word
      // must equal the status.
      if (filter.isEmpty() ? status != "archived" : (filter == "all" || status == filter)) out.append(a);
    }
    sendJson(res, 200, {{"alerts", out}});
  });

  post("/api/v1/alerts", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    const auto body = bodyObject(req);
    if (!body || !body->value("type").isString() || !body->value("title").isString() ||
        !body->value("conditions").isObject())
      return sendError(res, 400, "That alert is missing its type, title or conditions.");
    std::lock_guard lock(mutex_);
    // The url is optional and added only if it is text. The first check is set one minute ahead,
    // though the alert then repeats every 60 minutes.
    QJsonObject a{{"id", QStringLiteral("a%1").arg(nextID_++)},
                  {"type", body->value("type")},
                  {"title", body->value("title")},
                  {"status", "active"},
                  {"frequency_min", 60},
                  {"conditions", body->value("conditions")},
                  {"last_value", QJsonObject{}},
                  {"next_check_at", double(nowMs() + 60000)},
                  {"trigger_count", 0}};
    if (body->value("url").isString()) a["url"] = body->value("url");
    alerts_.append(a);
    sendJson(res, 201, {{"alert", a}});
  });

  post(R"(/api/v1/alerts/([^/]+)/([^/]+))", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    const QString id = QString::fromStdString(req.matches[1]);
    const std::string action = req.matches[2];
    std::lock_guard lock(mutex_);
    // Walks by reference, so the changes land in the stored alert. The action is looked at only
    // once the alert is found: an unknown id gives 404 whatever the action.
    for (auto& a : alerts_) {
      if (a.value("id").toString() != id) continue;
      if (action == "check") {
        a["last_checked_at"] = double(nowMs());
        // Minutes become milliseconds: a frequency of 30 sets the next check 1,800,000 ms ahead.
        // An alert without a frequency counts as 60 minutes.
        a["next_check_at"] = double(nowMs() + qint64(a.value("frequency_min").toDouble(60)) * 60000);
      } else if (action == "pause") {
        a["status"] = "paused";
      } else if (action == "resume") {
        a["status"] = "active";
      } else {
        return sendError(res, 400, "That action is not known.");
      }
      return sendJson(res, 200, {{"alert", a}});
    }
    sendError(res, 404, "No such alert.");
  });

  post("/api/v1/parse", [](const Request& req, Response& res) {
    const auto body = bodyObject(req);
    const QString text = body ? body->value("text").toString().trimmed() : QString();
    if (text.isEmpty()) return sendError(res, 400, "Say what to watch.");
    // Plain rules stand in for real understanding. The type starts as "custom", a link makes it
    // "change", and a price or else the word "stock" overrides that, while the url found earlier
    // stays in the answer.
    QJsonObject spec{{"type", "custom"}, {"title", text.left(60)}, {"query", text}};
    const auto url = QRegularExpression(R"(https?://\S+)").match(text);
    if (url.hasMatch()) {
      spec["url"] = url.captured(0);
      spec["type"] = "change";
    }
    const auto price = QRegularExpression(R"(\$\s?([0-9][0-9,]*(?:\.[0-9]+)?))").match(text);
    if (price.hasMatch()) {
      spec["type"] = "price";
      // Commas are dropped before the conversion, so "$1,299.50" gives 1299.5.
      spec["target_price"] = price.captured(1).remove(',').toDouble();
    } else if (text.contains("stock", Qt::CaseInsensitive)) {
      spec["type"] = "restock";
    }
    sendJson(res, 200, {{"spec", spec}});
  });

  // ---- events

  get("/api/v1/events", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    const bool unseen = req.get_param_value("unseen") == "1";
    const std::string sinceText = req.get_param_value("since");
    const double since = sinceText.empty() ? 0 : QString::fromStdString(sinceText).toDouble();
    std::lock_guard lock(mutex_);
    QJsonArray out;
    for (const auto& e : events_) {
      const bool isSeen = std::find(seen_.begin(), seen_.end(), e.value("id").toString().toStdString()) != seen_.end();
      if (unseen && isSeen) continue;
      // Only events strictly before the given time are dropped; one stamped with exactly that
      // millisecond is sent.
      if (!sinceText.empty() && e.value("ts").toDouble() < since) continue;
      out.append(e);
    }
    sendJson(res, 200, {{"events", out}, {"now", double(nowMs())}});
  });

  post("/api/v1/events/seen", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    const auto body = bodyObject(req);
    if (!body || !body->value("event_ids").isArray()) return sendError(res, 400, "Say which events were seen.");
    std::lock_guard lock(mutex_);
    int marked = 0;
    for (const QJsonValue& v : body->value("event_ids").toArray()) {
      // Events carry their ids as text, but here they must come back as numbers: 7 is stored as
      // "7", while the string "7" is passed over.
      if (!v.isDouble()) continue;
      const std::string id = std::to_string(qint64(v.toDouble()));
      // An id counts once, so sending 7 twice marks one, and sending it again later marks none.
      if (std::find(seen_.begin(), seen_.end(), id) == seen_.end()) {
        seen_.push_back(id);
        ++marked;
      }
    }
    sendJson(res, 200, {{"marked", marked}});
  });

  // ---- packages

  get("/api/v1/packages/review", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    std::lock_guard lock(mutex_);
    sendJson(res, 200, review());
  });

  get("/api/v1/packages", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    const QString filter = QString::fromStdString(req.get_param_value("status"));
    std::lock_guard lock(mutex_);
    QJsonArray out;
    // As the service answers: "active" is what has not arrived yet, and ended packages are none of it.
    static const QStringList ended = {"delivered", "received", "archived", "returned"};
    for (const auto& p : packages_) {
      const QString status = p.value("status").toString();
      // Unlike the alerts route, no filter here means every package, archived ones included.
      const bool keep =
          filter.isEmpty() || filter == "all" || (filter == "active" ? !ended.contains(status) : status == filter);
      if (keep) out.append(p);
    }
    sendJson(res, 200, {{"packages", out}});
  });

  post("/api/v1/packages", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    const auto body = bodyObject(req);
    const QString tracking = body ? body->value("tracking_number").toString().trimmed() : QString();
    const QString text = body ? body->value("text").toString().trimmed() : QString();
    if (tracking.isEmpty() && text.isEmpty()) return sendError(res, 400, "Paste a tracking number or an order e-mail.");
    std::lock_guard lock(mutex_);
    QJsonObject p{{"id", QStringLiteral("p%1").arg(nextID_++)},
                  {"status", "ordered"},
                  {"source", "manual"},
                  {"updated_at", double(nowMs())}};
    // A tracking number wins over the text when both are sent; the text is then not kept.
    if (!tracking.isEmpty()) {
      p["tracking_number"] = tracking;
      p["title"] = QStringLiteral("Package ") + tracking;
    } else {
      p["title"] = text.left(60);
    }
    packages_.append(p);
    sendJson(res, 201, {{"package", p}});
  });

  post("/api/v1/packages/ingest", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    const auto body = bodyObject(req);
    if (!body) return sendError(res, 400, "Send the text as JSON.");
    // All of these must be present as text, though only from, text and external_id are used below.
    for (const char* key : {"from", "subject", "text", "source", "external_id"})
      if (!body->value(key).isString()) return sendError(res, 400, "A field of the text is missing.");
    if (!body->value("received_at").isDouble()) return sendError(res, 400, "A field of the text is missing.");
    const std::string external = body->value("external_id").toString().toStdString();
    std::lock_guard lock(mutex_);
    // A text sent a second time answers "ignored" with 200 and adds nothing. The check and the
    // insertion happen under one lock, so two copies arriving together still make one package.
    if (std::find(ingested_.begin(), ingested_.end(), external) != ingested_.end())
      return sendJson(res, 200, {{"result", "ignored"}});
    ingested_.push_back(external);
    QJsonObject p{{"id", QStringLiteral("p%1").arg(nextID_++)},
                  {"title", body->value("text").toString().left(60)},
                  {"merchant", body->value("from")},
                  {"status", "shipped"},
                  {"source", "messages"},
                  {"updated_at", double(nowMs())}};
    packages_.append(p);
    sendJson(res, 200, {{"result", "added"}, {"package", p}});
  });

  patch(R"(/api/v1/packages/([^/]+))", [this](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    const QString id = QString::fromStdString(req.matches[1]);
    const auto body = bodyObject(req);
    if (!body || !body->value("status").isString()) return sendError(res, 400, "Say which status to set.");
    std::lock_guard lock(mutex_);
    for (auto& p : packages_) {
      if (p.value("id").toString() != id) continue;
      // The status is stored as sent, and review() and the list filter go by it from the next
      // request on.
      p["status"] = body->value("status");
      p["updated_at"] = double(nowMs());
      return sendJson(res, 200, {{"package", p}});
    }
    sendError(res, 404, "No such package.");
  });

  // ---- web origin

  get("/data/package-sources.json", [](const Request&, Response& res) {
    const QJsonObject list{
        {"carriers", QJsonArray{QJsonObject{{"name", "UPS"}, {"sms_senders", QJsonArray{"69877", "UPSINFO"}}},
                                QJsonObject{{"name", "FedEx"}, {"sms_senders", QJsonArray{"46339"}}},
                                QJsonObject{{"name", "USPS"}, {"sms_senders", QJsonArray{"28777"}}},
                                QJsonObject{{"name", "Sample Courier"}, {"sms_senders", QJsonArray{"55501"}}}}},
        {"stores", QJsonArray{QJsonObject{{"name", "Amazon (US)"}, {"senders", QJsonArray{"262966"}}}}}};
    sendJson(res, 200, list);
  });

  get("/app/", [](const Request&, Response& res) {
    // A browser does not send the part of an address after "#", so the page's script has to show
    // the route.
    res.set_content(html("Tidewick",
                         "<p>Your alerts and packages.</p><p id=\"route\"></p>"
                         "<script>document.getElementById('route').textContent=location.hash;</script>")
                        .toStdString(),
                    "text/html");
  });

  // These go through wrap as well, so requests to unknown paths are logged, and a script can
  // answer for a path that has no route of its own.
  const Handler missing = [](const Request&, Response& res) { sendError(res, 404, "Not found."); };
  get(".*", missing);
  post(".*", missing);
  patch(".*", missing);
  s.Put(".*", wrap(missing));
  s.Delete(".*", wrap(missing));
}

}  // namespace standin
