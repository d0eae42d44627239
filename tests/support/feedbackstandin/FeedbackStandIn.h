#pragma once
#include "HttpStandIn.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A local stand-in of the Tarnby feedback service: POST /report (checks "x-fb-key", answers
// 201 with a "code"), POST /screenshot (answers {"id"}), GET /screenshot/<id>, GET
// /rewards?app=. Tests script answers per path and read back what arrived and when.
namespace fbstandin {

struct Recorded {
  std::string method;
  std::string path;                            // decoded path
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int64_t arrivalMs = 0;  // steady clock, when the request had been read
};

// One scripted answer. A status of 0 leaves the answer to the stand-in after the delay.
// `times` answers are given (then the next script of the path takes over); < 0: for ever.
// A held answer waits, after its delay, until the test calls release() (or stops the stand-in):
// a stall that lasts exactly as long as the test needs it, whatever the machine's load.
struct Script {
  Script() = default;
  Script(int status, std::string body = {}, std::string contentType = "application/json", int delayMs = 0,
         int times = 1)
      : status(status), body(std::move(body)), contentType(std::move(contentType)), delayMs(delayMs), times(times) {}
  int status = 0;
  std::string body;
  std::string contentType = "application/json";
  int delayMs = 0;
  int times = 1;
  std::map<std::string, std::string> headers;  // e.g. a redirect's Location
  bool held = false;
};

class FeedbackStandIn : public HttpStandIn {
 public:
  // An empty key makes a random one of 40 lower-case hex characters.
  explicit FeedbackStandIn(std::string key = {});
  ~FeedbackStandIn() override;

  const std::string& key() const { return key_; }

  // Appends a script for a method and path ("/report", "/screenshot", "/rewards",
  // "/screenshot/" for every stored picture).
  void script(const std::string& method, const std::string& path, Script s);
  void clearScripts();
  // Lets every held answer go, those held now and those to come.
  void release();
  // Called (on a server thread) with one line for each report accepted and picture stored.
  void setLogger(std::function<void(const std::string&)> logger);
  // The reward record GET /rewards answers with.
  void setRewards(std::string json);

  int count(const std::string& method, const std::string& path) const;
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const std::string& method, const std::string& path) const;
  void clearRequests();
  // Report bodies accepted with a code, in order.
  std::vector<std::string> reports() const;
  // A stored picture: bytes and content type.
  std::optional<std::pair<std::string, std::string>> picture(const std::string& id) const;

  static int64_t nowMs();

 private:
  void prepare(httplib::Server& server) override;
  // Records the request, waits a scripted delay, and answers when a script says so.
  bool intercept(const httplib::Request& req, httplib::Response& res, const std::string& scriptPath);

  std::string key_;
  bool released_ = false;  // under the wait lock

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::deque<Script>> scripts_;
  std::vector<Recorded> log_;
  std::vector<std::string> reports_;
  std::map<std::string, std::pair<std::string, std::string>> pictures_;
  std::string rewards_;
  std::function<void(const std::string&)> logger_;
  int nextCode_ = 1;
};

}  // namespace fbstandin
