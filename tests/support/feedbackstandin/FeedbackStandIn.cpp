/*
 * Serves the feedback endpoints over local HTTP and keeps what arrives in memory for the test to
 * read back. Each handler first passes its request to intercept(), which logs it and may answer
 * from a queued script; otherwise the handler checks the request and gives the built-in answer.
 * Test and server threads share the log, scripts, reports, pictures, reward text and logger under
 * mutex_. The release flag goes through the base class's wait functions instead, so a held answer
 * does not keep mutex_ locked while it waits.
 */
#include "FeedbackStandIn.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace fbstandin {
namespace {
std::string randomHex(int chars) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  // bounded(16) excludes 16, so the index stays within the 16 digits.
  for (int i = 0; i < chars; ++i) s += digits[QRandomGenerator::system()->bounded(16)];
  return s;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

void json(httplib::Response& res, int status, const QJsonObject& o) {
  res.status = status;
  res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

const char* kRewards =
    R"({"base_usd":10,"max_usd":50,"source":"standin","copy":{)"
    R"("settings_line":"Confirmed bugs and ideas we build earn $10 in Quorvane Cash, good toward any Quorvane purchase.",)"
    R"("sheet_line":"Share an idea we build, or catch a bug we confirm, and $10 in Quorvane Cash lands in your account.",)"
    R"("confirm_bug":"We triage every report. If this bug is confirmed, $10 or more in Quorvane Cash lands at",)"
    R"("confirm_idea":"We read every idea. If we build it, $10 or more in Quorvane Cash lands at"}})";
}  // namespace

FeedbackStandIn::FeedbackStandIn(std::string key)
    : key_(key.empty() ? randomHex(40) : std::move(key)), rewards_(kRewards) {}

// Stops here rather than in the base destructor, because the handlers use members that are gone by
// the time that one runs.
FeedbackStandIn::~FeedbackStandIn() { stop(); }

int64_t FeedbackStandIn::nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void FeedbackStandIn::script(const std::string& method, const std::string& path, Script s) {
  std::lock_guard lock(mutex_);
  scripts_[{method, path}].push_back(std::move(s));
}

void FeedbackStandIn::clearScripts() {
  // A request already waiting on a script works from its own copy and still gets that answer.
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

void FeedbackStandIn::release() {
  wake([this] { released_ = true; });
}

void FeedbackStandIn::setLogger(std::function<void(const std::string&)> logger) {
  std::lock_guard lock(mutex_);
  logger_ = std::move(logger);
}

void FeedbackStandIn::setRewards(std::string json) {
  std::lock_guard lock(mutex_);
  rewards_ = std::move(json);
}

int FeedbackStandIn::count(const std::string& method, const std::string& path) const {
  return int(requests(method, path).size());
}

std::vector<Recorded> FeedbackStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<Recorded> FeedbackStandIn::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Recorded> out;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void FeedbackStandIn::clearRequests() {
  // Accepted reports, stored pictures and the code counter stay, so codes keep counting up.
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<std::string> FeedbackStandIn::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::optional<std::pair<std::string, std::string>> FeedbackStandIn::picture(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = pictures_.find(id);
  if (it == pictures_.end()) return std::nullopt;
  return it->second;
}

bool FeedbackStandIn::intercept(const httplib::Request& req, httplib::Response& res, const std::string& scriptPath) {
  Recorded r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  // A header sent more than once keeps its last value.
  for (const auto& [name, value] : req.headers) r.headers[lower(name)] = value;
  r.body = req.body;
  r.arrivalMs = nowMs();
  std::optional<Script> s;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(r));
    auto it = scripts_.find({req.method, scriptPath});
    // Used-up scripts leave an empty queue in the map, and front() on that would be undefined.
    if (it != scripts_.end() && !it->second.empty()) {
      Script& front = it->second.front();
      s = front;
      // The share is taken on arrival, before any delay, so simultaneous requests never use the
      // same one. With times = 2 the first request leaves 1 and the second reaches 0 and removes
      // the script; zero or a negative count never removes it.
      if (front.times > 0 && --front.times == 0) it->second.pop_front();
    }
  }
  if (!s) return false;
  // Waiting happens after mutex_ is released, so the test can see the logged request while its
  // answer is still pending.
  waitStopping(s->delayMs);
  if (s->held) waitUntil([this] { return released_; });
  if (s->status == 0) return false;
  res.status = s->status;
  for (const auto& [name, value] : s->headers) res.set_header(name.c_str(), value);
  if (!s->body.empty()) res.set_content(s->body, s->contentType.c_str());
  return true;
}

void FeedbackStandIn::prepare(httplib::Server& srv) {
  // Idle connections close soon, so stopping never waits on a client's keep-alive.
  srv.set_keep_alive_timeout(1);
  // Each run holds its answers again until the test releases them.
  wake([this] { released_ = false; });

  srv.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
    // A scripted answer ends the request here: the key goes unchecked and the body is not added to
    // reports().
    if (intercept(req, res, "/report")) return;
    if (req.get_header_value("x-fb-key") != key_) return json(res, 401, {{"error", "unknown ingest key"}});
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
    if (!doc.isObject()) return json(res, 400, {{"error", "the report is not a JSON object"}});
    std::string code;
    std::function<void(const std::string&)> logger;
    {
      std::lock_guard lock(mutex_);
      char buf[16];
      // Four digits is a minimum width: 1 gives TW-0001 and 10000 gives TW-10000, which still fits
      // the buffer.
      std::snprintf(buf, sizeof buf, "TW-%04d", nextCode_++);
      code = buf;
      reports_.push_back(req.body);
      logger = logger_;
    }
    // Called on a copy with mutex_ free, so the logger may call back into this object without
    // deadlocking.
    if (logger)
      logger("report " + code + ": " + doc.object().value("intent").toString().toStdString() + ", " +
             std::to_string(doc.object().value("message").toString().size()) + " characters");
    json(res, 201, {{"code", QString::fromStdString(code)}});
  });

  srv.Post("/screenshot", [this](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res, "/screenshot")) return;
    if (req.body.empty()) return json(res, 400, {{"error", "no picture"}});
    const std::string id = randomHex(12);
    std::function<void(const std::string&)> logger;
    {
      std::lock_guard lock(mutex_);
      pictures_[id] = {req.body, req.get_header_value("Content-Type")};
      logger = logger_;
    }
    if (logger) logger("screenshot " + id + ": " + std::to_string(req.body.size()) + " bytes");
    json(res, 201, {{"id", QString::fromStdString(id)}});
  });

  srv.Get(R"(/screenshot/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // One script key covers every id, but the log keeps the full path, so count() needs
    // /screenshot/ followed by the id.
    if (intercept(req, res, "/screenshot/")) return;
    const auto pic = picture(req.matches[1]);
    if (!pic) return json(res, 404, {{"error", "no such picture"}});
    res.status = 200;
    res.set_content(pic->first, pic->second.c_str());
  });

  srv.Get("/rewards", [this](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res, "/rewards")) return;
    if (req.get_param_value("app").empty()) return json(res, 400, {{"error", "which app?"}});
    // Locked only after intercept(), which takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    res.status = 200;
    res.set_content(rewards_, "application/json");
  });
}

}  // namespace fbstandin
