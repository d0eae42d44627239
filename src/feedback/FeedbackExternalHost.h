#pragma once
#include <QByteArray>
#include <optional>

#include <QCoroTask>

// The hub as the feedback window of a host process that launched the application and reads
// its standard output: it asks the host for a snapshot with one JSON line and opens the
// composer with whatever came within 3 s. This application reads no answers and does not use
// the mode; it is kept whole for a host that does.
namespace FeedbackExternalHost {
constexpr int kAnswerWaitMs = 3000;

// Asks for a snapshot, then presents the composer with it.
void compose();
QCoro::Task<std::optional<QByteArray>> requestSnapshot();
// Answers a waiting request; false when it had already ended. Each request ends once.
bool resume(int id, std::optional<QByteArray> snapshot);
// Requests not yet answered.
int waitingCount();
// Writes one line on standard output without ever blocking or dying: nothing is written when
// the reader is not taking more (or is gone). True when the whole line went out.
bool writeLine(const QByteArray& line);

// Handles a reopen of the application (a relaunch forwarded by the single-instance socket).
class ReopenDelegate {
 public:
  virtual ~ReopenDelegate() = default;
  // Fronts an open composer, else composes; answers false: nothing else is to be done.
  virtual bool applicationShouldHandleReopen(bool hasVisibleWindows);

  // The delegate the application asks first; none is installed in this application.
  static void install(ReopenDelegate* delegate);
  static ReopenDelegate* installed();
};
}  // namespace FeedbackExternalHost
