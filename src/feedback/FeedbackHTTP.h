#pragma once
#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <optional>

#include <QCoroTask>

// One request of the hub through Feedback::session(), read the way the hub judges replies: a
// reply that carries an HTTP status is judged by that status (Qt also flags 403, 404, 413 and
// 5xx as errors), and only a reply without one is a transport failure.
namespace FeedbackHTTP {
struct Reply {
  // 0 when no HTTP status arrived (refused, reset, timed out before the headers).
  int status = 0;
  // Nothing when the body could not be read whole or was longer than the limit.
  std::optional<QByteArray> body;
  // The transport failure's description when there is no status.
  QString error;
  // The most bytes of the body held at once while it was read, cut off or not.
  qint64 heldAtMost = 0;
};

// `verb` is "GET" or "POST"; the request's idle time-out is set by the caller.
QCoro::Task<Reply> send(QNetworkRequest request, QByteArray verb, QByteArray body, qint64 limit);
}  // namespace FeedbackHTTP
