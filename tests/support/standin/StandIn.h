#pragma once
#include "HttpStandIn.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A local stand-in of the Tidewick web service: the JSON API under /api/v1, the browser
// sign-in start page, the device-code page, the package-sources list and the alert pages,
// with in-memory state seeded from the demo data and one accepted token. Tests script it.
namespace standin {

struct Recorded {
  std::string method;
  std::string target;  // path and query as sent, still percent-encoded
  std::string path;    // decoded path
  std::string authorization;
  std::string userAgent;
  std::string contentType;
  std::string body;
};

// A scripted answer: replaces the stand-in's own reply when status is set, and waits
// delayMs first either way. times < 0 means every matching request. The first `skip` matching
// requests get the stand-in's own answer and do not count against `times`. A held answer waits
// until the test calls release(): a test that needs one request to end after another makes
// that order itself rather than hoping a delay outlasts the other request.
struct Script {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers{};
  int delayMs = 0;
  int times = -1;
  int skip = 0;
  bool held = false;
};

class StandIn : public HttpStandIn {
 public:
  // An empty token makes a random one.
  explicit StandIn(std::string token = {}, std::string email = "demo@example.com");
  ~StandIn() override;

  std::string apiBase() const;  // origin + "/api/v1"
  const std::string& token() const { return token_; }
  const std::string& email() const { return email_; }

  // A target with "?" matches a request's raw path and query exactly; without one it matches
  // the decoded path whatever the query.
  void script(const std::string& method, const std::string& target, Script s);
  void clearScripts();
  // Lets every held answer go, now and later.
  void release();
  // Every request waits this long before it is answered.
  void setDelay(int ms);
  int count(const std::string& method, const std::string& target) const;
  std::vector<Recorded> requests() const;
  void clearRequests();

  // State hooks.
  // Adds an unseen event for the alert and returns its id.
  std::string fireEvent(const std::string& alertID, const std::string& summary, const std::string& kind = "triggered",
                        std::optional<bool> push = std::nullopt);
  // Approves or expires a device code by its user code; false when there is none.
  bool approveDevice(const std::string& userCode);
  bool expireDevice(const std::string& userCode);
  // The code the start page would hand the browser for this PKCE challenge.
  std::string issueSignInCode(const std::string& challenge);
  void setDeviceInterval(int seconds);
  QJsonObject alert(const std::string& id) const;
  QJsonObject package(const std::string& id) const;
  int unseenCount() const;

 private:
  struct Device {
    std::string userCode;
    bool approved = false;
    bool expired = false;
    qint64 expiresAtMs = 0;
  };

  void prepare(httplib::Server& server) override;
  bool authorized(const httplib::Request& req, httplib::Response& res) const;
  bool matches(const std::string& key, const httplib::Request& req) const;
  // Logs the request and answers it when a script says so; true when it answered.
  bool intercept(const httplib::Request& req, httplib::Response& res);
  QJsonObject review() const;
  QJsonObject notifyMap() const;

  std::string token_;
  std::string email_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Script> scripts_;
  int delayMs_ = 0;
  bool released_ = false;  // under the wait lock
  std::vector<Recorded> log_;
  QList<QJsonObject> alerts_;
  QList<QJsonObject> packages_;
  QList<QJsonObject> events_;
  std::vector<std::string> seen_;
  QJsonObject notify_;
  std::map<std::string, std::string> signInCodes_;  // code -> challenge
  std::map<std::string, Device> devices_;           // device code -> state
  std::vector<std::string> ingested_;               // external ids
  int nextID_ = 100;
  int deviceInterval_ = 2;
};

}  // namespace standin
