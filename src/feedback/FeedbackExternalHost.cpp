/*
 * Asks the host process for a snapshot with a JSON line on standard output, then opens the
 * composer with whatever came back. Each request sits in a table under its number until resume()
 * takes it out, called with an answer or by the request's own timer with nothing. The table and
 * the counter have no lock, so requests and answers must stay on one thread.
 */
#include "feedback/FeedbackExternalHost.h"

#include <poll.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>

#include <QCoroFuture>

#include "feedback/FeedbackComposerWindow.h"

namespace FeedbackExternalHost {
namespace {
// Both members are shared pointers, so the suspended coroutine can still read the result after
// resume() has erased the table entry.
struct Waiting {
  std::shared_ptr<QPromise<void>> promise;
  std::shared_ptr<std::optional<QByteArray>> result;
};

int& nextID() {
  static int id = 0;
  return id;
}

std::map<int, Waiting>& waiting() {
  static std::map<int, Waiting> w;
  return w;
}

ReopenDelegate*& installedDelegate() {
  static ReopenDelegate* d = nullptr;
  return d;
}

QCoro::Task<> composeTask() {
  const std::optional<QByteArray> snapshot = co_await requestSnapshot();
  FeedbackComposerWindow::present(FeedbackIntent::idea, snapshot);
}
}  // namespace

bool writeLine(const QByteArray& line) {
  // A host that closed its end must not end this process.
  static const bool ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  Q_UNUSED(ignored);
  // One look without waiting; the descriptor is the host's too, so its flags stay as they are.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  // With a zero time-out, poll() returns 0 when there is no room right now; the line is then
  // dropped instead of waited for.
  if (::poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT) || (out.revents & (POLLERR | POLLHUP | POLLNVAL)))
    return false;
  // Under PIPE_BUF, one write goes out whole or not at all.
  ssize_t n;
  do {
    n = ::write(STDOUT_FILENO, line.constData(), size_t(line.size()));
  } while (n < 0 && errno == EINTR);
  return n == line.size();
}

QCoro::Task<std::optional<QByteArray>> requestSnapshot() {
  const int id = ++nextID();
  Waiting w{std::make_shared<QPromise<void>>(), std::make_shared<std::optional<QByteArray>>()};
  QFuture<void> done = w.promise->future();
  w.promise->start();
  waiting()[id] = w;
  const QJsonObject request{{"want", QStringLiteral("snapshot")}, {"id", id}};
  const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
  // A line that was too long or was not written does not end the request here: it stays in the
  // table until the timer ends it with nothing.
  if (line.size() < PIPE_BUF) writeLine(line);
  QTimer::singleShot(kAnswerWaitMs, Qt::PreciseTimer, QCoreApplication::instance(), [id] { resume(id, std::nullopt); });
  auto wait = qCoro(done);
  co_await wait.waitForFinished();
  co_return *w.result;
}

bool resume(int id, std::optional<QByteArray> snapshot) {
  auto it = waiting().find(id);
  if (it == waiting().end()) return false;
  Waiting w = it->second;
  // Erased before finish(), so the timer firing after an answer, or a second answer, finds no
  // entry and the promise is finished only once.
  waiting().erase(it);
  *w.result = std::move(snapshot);
  w.promise->finish();
  return true;
}

int waitingCount() { return int(waiting().size()); }

void compose() { composeTask(); }

bool ReopenDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  Q_UNUSED(hasVisibleWindows);
  // A composer that is already open is presented at once, without a new request to the host.
  if (FeedbackComposerWindow::isOpen()) FeedbackComposerWindow::present(FeedbackIntent::idea, std::nullopt);
  else compose();
  return false;
}

void ReopenDelegate::install(ReopenDelegate* delegate) { installedDelegate() = delegate; }
ReopenDelegate* ReopenDelegate::installed() { return installedDelegate(); }
}  // namespace FeedbackExternalHost
