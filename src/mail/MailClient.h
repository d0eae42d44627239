#pragma once
#include <QNetworkAccessManager>
#include <QObject>

#include "mail/MailFetching.h"
#include "mail/MailLink.h"

class QNetworkReply;

// The connector's client of the Quorvane account server (registration, code exchange,
// refresh) and of the mail gateway (JSON-RPC over HTTP, replies as JSON or event streams).
// Lives on the main thread with its own network access: no cookies, no cache, no redirect to
// another origin, and tokens only ever sent to the two configured origins.
class MailClient : public QObject, public MailFetching {
  Q_OBJECT
 public:
  // Largest reply read: a search (at most 100 rows are read of it), a message's full text (its
  // first 8000 characters are searched), any other gateway reply, an account-server reply.
  static constexpr qint64 kMaxSearchBytes = 1024LL * 1024;
  static constexpr qint64 kMaxReadBytes = 512LL * 1024;
  static constexpr qint64 kMaxSessionBytes = 64LL * 1024;
  static constexpr qint64 kMaxAccountBytes = 64LL * 1024;
  // The gateway: 20 s without a byte, 60 s in all. The account server: 60 s.
  static constexpr int kGatewayIdleMs = 20000;
  static constexpr int kGatewayDeadlineMs = 60000;
  static constexpr int kAccountMs = 60000;

  explicit MailClient(MailLink::Endpoints endpoints, QObject* parent = nullptr);
  ~MailClient() override;

  const MailLink::Endpoints& endpoints() const { return endpoints_; }
  std::optional<QString> mcpSession() const { return mcpSession_; }
  bool initialized() const { return initialized_; }
  // Tests shorten the time limits.
  void setTimeouts(int gatewayIdleMs, int gatewayDeadlineMs, int accountMs);

  // A new client id.
  QCoro::Task<QString> registerClient(MailCancelToken cancel);
  QCoro::Task<MailLink::Tokens> exchange(QString code, QString verifier, QString clientID, MailCancelToken cancel);

  QCoro::Task<MailLink::Tokens> refresh(MailLink::Tokens tokens, MailCancelToken cancel) override;
  QCoro::Task<MailLink::ToolReply> recent(QString access, QString mailbox, QDateTime now,
                                          MailCancelToken cancel) override;
  QCoro::Task<std::optional<QString>> read(QString access, QString mailbox, QString id,
                                           MailCancelToken cancel) override;

  // One finished HTTP exchange.
  struct Reply {
    int status = 0;                     // 0: no HTTP answer came
    QByteArray body;                    // account server replies
    std::optional<QJsonObject> object;  // gateway replies: the JSON-RPC object
    QByteArray sessionID;
    QByteArray retryAfter;  // "x-retry-after", else "retry-after"
  };

 private:
  struct Limits {
    qint64 maxBytes;
    int idleMs;
    int deadlineMs;
    bool rpc;          // read the body as JSON-RPC, answering at the first event with a reply
    bool headersOnly;  // the status is all that is wanted
  };
  enum class Server { account, gateway };

  QCoro::Task<Reply> post(QUrl url, QByteArray body, QByteArray contentType,
                          QList<QPair<QByteArray, QByteArray>> headers, Limits limits, Server server,
                          MailCancelToken cancel);
  QCoro::Task<MailLink::Tokens> token(MailLink::Pairs pairs, QString clientID, std::optional<QString> oldRefresh,
                                      MailCancelToken cancel);
  QCoro::Task<> initialize(QString access, MailCancelToken cancel);
  QCoro::Task<Reply> rpc(QString access, QJsonObject message, qint64 maxBytes, MailCancelToken cancel,
                         bool headersOnly = false);
  void reset();

  MailLink::Endpoints endpoints_;
  QNetworkAccessManager* nam_;
  std::optional<QString> mcpSession_;
  bool initialized_ = false;
  int gatewayIdleMs_ = kGatewayIdleMs;
  int gatewayDeadlineMs_ = kGatewayDeadlineMs;
  int accountMs_ = kAccountMs;
};
