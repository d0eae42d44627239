#pragma once
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <exception>
#include <optional>

#include <QCoroTask>

// The reply of one service call: its status and top-level JSON object (empty for a 204 and for
// JSON of another shape; a body that is not JSON fails the call).
struct APIResponse {
  int status = 0;
  QJsonObject json;
};

// What a service call can fail with; description() is the sentence shown to the user.
class APIError : public std::exception {
 public:
  enum class Kind { Http, NotFound, Transport, SignedOut };

  static APIError http(int status, const QString& message) { return APIError(Kind::Http, status, message); }
  static APIError notFound(const QString& path) { return APIError(Kind::NotFound, 404, path); }
  static APIError transport(const QString& message) { return APIError(Kind::Transport, 0, message); }
  static APIError signedOut() { return APIError(Kind::SignedOut, 401, {}); }

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  // The message of http and transport, the path of notFound.
  QString payload() const { return payload_; }
  QString description() const;
  const char* what() const noexcept override;

 private:
  APIError(Kind k, int status, const QString& payload);
  Kind kind_;
  int status_;
  QString payload_;
  mutable QByteArray what_;
};

// The one way the application talks to the Tidewick web service's JSON API.
class APIClient : public QObject {
  Q_OBJECT
 public:
  // The base comes from Settings::apiBase when it is a usable address, else defaultBase().
  explicit APIClient(QObject* parent = nullptr);
  explicit APIClient(const QUrl& base, QObject* parent = nullptr);

  // The service's web origin (build configuration), e.g. https://tidewick.app.
  static QUrl webOrigin();
  // The web origin's host, as sentences name the service.
  static QString hostName();
  // The web origin followed by "/api/v1".
  static QUrl defaultBase();
  // True for https addresses, and for http on a loopback address; never with user info.
  static bool isAllowedBase(const QUrl& url);
  // One path segment with every reserved character percent-encoded ("a/b" stays one segment).
  static QString segment(const QString& id);
  static QString alertActionPath(const QString& alertID, const QString& action);
  static QString packagePath(const QString& packageID);

  QUrl base() const { return base_; }
  void setBase(const QUrl& base) { base_ = base; }
  std::optional<QString> token() const { return token_; }
  void setToken(std::optional<QString> token) { token_ = std::move(token); }
  // How long a request may go without data, and how long it may take in all.
  void setTimeouts(int idleMs, int totalMs) {
    idleMs_ = idleMs;
    totalMs_ = totalMs;
  }

  // The most a reply body may hold. A page of events is the one reply that grows with the
  // account's history; everything else is a few records. Larger bodies are cut off while they
  // arrive, so a runaway or hostile reply never sits whole in memory.
  static constexpr qint64 kReplyCap = 4LL * 1024 * 1024;
  static constexpr qint64 kEventsPageCap = 16LL * 1024 * 1024;
  void setReplyCaps(qint64 reply, qint64 eventsPage) {
    replyCap_ = reply;
    eventsPageCap_ = eventsPage;
  }

  // One request: method, path (beginning with "/", may carry a query), optional JSON body,
  // whether to send the token (a 401 then ends the sign-in), and statuses that count as
  // success besides 2xx. Throws APIError.
  QCoro::Task<APIResponse> call(QString method, QString path, std::optional<QJsonObject> body, bool auth,
                                QSet<int> acceptStatuses);

  static QString userAgent();

 private:
  QUrl base_;
  std::optional<QString> token_;
  QNetworkAccessManager* nam_;
  int idleMs_ = 25000;
  int totalMs_ = 60000;
  qint64 replyCap_ = kReplyCap;
  qint64 eventsPageCap_ = kEventsPageCap;
};
