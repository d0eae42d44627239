#pragma once
#include "HttpStandIn.h"

#include <QJsonObject>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A local stand-in of the Quorvane account server (dynamic registration, an authorization page
// that redirects to the callback, the token endpoint with PKCE S256 and refresh rotation) and
// of the mail gateway (JSON-RPC at /mcp: bearer tokens, sessions, mail_search and mail_read
// over seeded mailboxes), on one loopback port. Tests script every call.
namespace mailstandin {

// One request as it arrived. describe() prints it with every token redacted.
struct Recorded {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
  std::string authorization;
  std::string sessionID;
  std::string protocolVersion;
  std::string accept;
  std::string contentType;
  std::string body;
  std::string rpcMethod;  // gateway calls
  std::string tool;       // tools/call
  std::optional<int> rpcID;
  QJsonObject arguments;
};

// A scripted answer for the next `times` calls of one kind (times < 0: every call). With a
// status it replaces the stand-in's answer; either way it waits delayMs first. A held answer
// then waits until the test calls release() (or stops the stand-in): a stall that lasts exactly
// as long as the test needs it, whatever the machine's load.
struct Script {
  int status = 0;
  std::string body;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
  int delayMs = 0;
  int times = 1;
  bool held = false;
};

// How gateway replies are written.
struct Style {
  bool events = false;         // an event stream, else one JSON object
  bool crlf = false;           // lines end in CR LF
  bool progressFirst = false;  // a notification event before the reply
  bool splitData = false;      // the reply's JSON over two data lines
  int chunkBytes = 0;          // written in pieces of this size (0: at once)
  int trickleMs = 0;           // a pause before each piece
  bool keepOpen = false;       // the stream stays open after the reply
  bool cutMidway = false;      // the connection closes halfway through the reply
  size_t padBytes = 0;         // a comment of this size before the reply
};

struct Mail {
  std::string id;
  std::string from;
  std::string subject;
  std::string snippet;
  std::string body;
  long long receivedMs = 0;
};

class MailStandIn : public HttpStandIn {
 public:
  MailStandIn();
  ~MailStandIn() override;
  // origin(): both servers.

  // Kinds for script() and count(): "register", "authorize", "token", and the gateway's
  // "initialize", "notifications/initialized", "mail_search", "mail_read", or "mcp" for every
  // gateway call before it is read.
  void script(const std::string& kind, Script s);
  void clearScripts();
  // Lets every held answer go, those held now and those to come.
  void release();
  int count(const std::string& kind) const;
  std::vector<Recorded> requests() const;
  void clearRequests();
  // Every token, code and verifier the stand-in issued or saw, for redaction.
  std::vector<std::string> secrets() const;
  std::string describe(const Recorded& r) const;

  // Account server.
  std::string addClient();
  bool knowsClient(const std::string& id) const;
  void forgetClients();
  // The expires_in of issued tokens, as JSON (a number, a string, ...); absent: 3600.
  void setExpiresIn(std::optional<QJsonValue> v);
  // Every access token issued so far stops being accepted by the gateway.
  void expireAccessTokens();
  std::string currentRefresh() const;
  // The authorization page hands the callback to `deliver` (and shows a page) instead of
  // redirecting the browser to it.
  void setDeliver(std::function<void(const std::string& callbackURL)> deliver);

  // Gateway.
  void addMail(const std::string& mailbox, Mail mail);
  void clearMail();
  void setStructured(bool structured);
  // A fixed search text for one mailbox (e.g. a refusal), instead of its listing.
  void setMailboxText(const std::string& mailbox, std::optional<std::string> text);
  void setStyle(Style style);
  // Every open session is forgotten: the next call with one gets 404.
  void dropSessions();
  int sessionsOpened() const;

  // The listing time of a mail: New York time, "Oct 23, 8:03pm".
  static std::string listingTime(long long ms);

 private:
  void prepare(httplib::Server& server) override;
  void log(Recorded r);
  std::optional<Script> scripted(const std::string& kind);
  void answer(httplib::Response& res, int status, const QJsonObject& object,
              const std::map<std::string, std::string>& headers);
  void mcp(const httplib::Request& req, httplib::Response& res);
  void registerRoute(const httplib::Request& req, httplib::Response& res);
  void authorizeRoute(const httplib::Request& req, httplib::Response& res);
  void tokenRoute(const httplib::Request& req, httplib::Response& res);
  QJsonObject search(const QJsonObject& args);
  QJsonObject readMail(const QJsonObject& args);
  std::pair<std::string, std::string> issue(const std::string& client);

  struct Code {
    std::string client, challenge, redirect, resource;
    bool used = false;
  };
  struct Session {
    bool confirmed = false;
  };

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Script>> scripts_;
  std::vector<Recorded> log_;
  std::set<std::string> clients_;
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> access_;   // access token -> client
  std::map<std::string, std::string> refresh_;  // live refresh token -> client
  std::set<std::string> expired_;
  std::vector<std::string> secrets_;
  std::optional<QJsonValue> expiresIn_;
  std::function<void(const std::string&)> deliver_;
  std::map<std::string, std::vector<Mail>> mail_;
  std::map<std::string, std::string> mailboxText_;
  std::map<std::string, Session> sessions_;
  int sessionsOpened_ = 0;
  bool structured_ = false;
  Style style_;
  bool released_ = false;  // under the wait lock
};

}  // namespace mailstandin
