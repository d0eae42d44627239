#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "feedback/FeedbackComposerWindow.h"
#include "feedback/FeedbackExternalHost.h"
#include "feedback/FeedbackView.h"
#include "support/Spin.h"

namespace FH = FeedbackExternalHost;

namespace {
// Points standard output at a pipe of the test's own for the life of the object. Nothing is
// asserted while it is in place: a report printed into a full pipe would hang the test.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::fflush(stdout);
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
    ::close(fds_[1]);
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
  }
  ~StdoutPipe() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  QByteArray read() {
    QByteArray all;
    char buf[4096];
    ssize_t n;
    while (fds_[0] >= 0 && (n = ::read(fds_[0], buf, sizeof buf)) > 0) all.append(buf, n);
    return all;
  }
  void closeReader() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  // Fills the pipe to the brim without waiting. A duplicate shares the flags of standard
  // output, so they are put back afterwards: a write there would wait for room, as it would on
  // a host's pipe.
  qint64 fill() {
    const int own = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
    const int flags = ::fcntl(own, F_GETFL);
    ::fcntl(own, F_SETFL, flags | O_NONBLOCK);
    qint64 total = 0;
    const QByteArray chunk(4096, 'x');
    for (;;) {
      const ssize_t n = ::write(own, chunk.constData(), size_t(chunk.size()));
      if (n <= 0) break;
      total += n;
    }
    ::fcntl(own, F_SETFL, flags);
    ::close(own);
    return total;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

void closeComposer() {
  if (FeedbackComposerWindow* w = FeedbackComposerWindow::current()) w->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int composers() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<FeedbackComposerWindow*>(w) && w->isVisible()) ++n;
  return n;
}

// Request numbers count from 1 in a process; the tests run in any order, so each counts the
// requests it makes.
int requested = 0;

void compose() {
  FH::compose();
  ++requested;
}
}  // namespace

TEST(FeedbackExternalHost, TwoRequestsOneComposer) {
  StdoutPipe out;
  const int flagsBefore = ::fcntl(STDOUT_FILENO, F_GETFL);
  const int before = requested;
  QElapsedTimer t;
  t.start();
  compose();
  compose();
  const QByteArray lines = out.read();
  const int waiting = FH::waitingCount();
  const bool openEarly = FeedbackComposerWindow::isOpen();
  const bool opened = spinUntil([] { return FeedbackComposerWindow::isOpen(); });
  const qint64 openedAfter = t.elapsed();
  spinUntil([] { return false; }, 300);
  const int flagsAfter = ::fcntl(STDOUT_FILENO, F_GETFL);
  // A reopen while it is open only fronts it: no request.
  FH::ReopenDelegate reopen;
  const bool handled = reopen.applicationShouldHandleReopen(true);
  const QByteArray afterReopen = out.read();
  out.restore();

  const QList<QByteArray> parts = lines.split('\n');
  ASSERT_EQ(parts.size(), 3) << lines.toStdString();
  EXPECT_TRUE(parts[2].isEmpty());
  EXPECT_EQ(QJsonDocument::fromJson(parts[0]).object(), (QJsonObject{{"want", "snapshot"}, {"id", before + 1}}));
  EXPECT_EQ(QJsonDocument::fromJson(parts[1]).object(), (QJsonObject{{"want", "snapshot"}, {"id", before + 2}}));
  EXPECT_FALSE(parts[0].contains(' '));
  EXPECT_EQ(waiting, 2);
  EXPECT_FALSE(openEarly);
  ASSERT_TRUE(opened);
  EXPECT_GE(openedAfter, 2900);
  EXPECT_EQ(composers(), 1);
  EXPECT_FALSE(FeedbackComposerWindow::current()->view()->screenshot());
  EXPECT_EQ(FH::waitingCount(), 0);
  EXPECT_EQ(flagsBefore, flagsAfter);
  EXPECT_FALSE(handled);
  EXPECT_TRUE(afterReopen.isEmpty());
  EXPECT_EQ(composers(), 1);
  closeComposer();
}

TEST(FeedbackExternalHost, AnAnswerEndsARequestOnce) {
  StdoutPipe out;
  FH::ReopenDelegate reopen;
  const int before = requested;
  reopen.applicationShouldHandleReopen(false);  // no composer: composes
  ++requested;
  // Started after the request's own wait of the same length: it fires after that one.
  QObject context;
  bool waitOver = false;
  QTimer::singleShot(FH::kAnswerWaitMs, Qt::PreciseTimer, &context, [&] { waitOver = true; });
  const QByteArray line = out.read();
  const int id = QJsonDocument::fromJson(line.trimmed()).object()["id"].toInt();
  const bool first = FH::resume(id, QByteArray("picture"));
  const bool second = FH::resume(id, QByteArray("another"));
  const bool opened = spinUntil([] { return FeedbackComposerWindow::isOpen(); });
  // The time-out later finds nothing to end.
  spinUntil([&] { return waitOver; });
  out.restore();
  EXPECT_EQ(id, before + 1);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  ASSERT_TRUE(opened);
  EXPECT_EQ(FeedbackComposerWindow::current()->view()->screenshot(), QByteArray("picture"));
  EXPECT_EQ(composers(), 1);
  closeComposer();
}

TEST(FeedbackExternalHost, AClosedOrFullStandardOutputNeitherKillsNorBlocks) {
  {
    StdoutPipe out;
    out.closeReader();
    compose();  // a write here would raise SIGPIPE
    const bool opened = spinUntil([] { return FeedbackComposerWindow::isOpen(); });
    out.restore();
    EXPECT_TRUE(opened);
    closeComposer();
  }
  {
    StdoutPipe out;
    const qint64 filled = out.fill();
    // A write that blocked on the full pipe would never return. Unless compose() returns first,
    // a helper drains the pipe after the patience, so that the test ends and fails.
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    bool drained = false;
    std::thread guard([&] {
      std::unique_lock lock(m);
      if (cv.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return returned; })) return;
      drained = true;
      out.read();
    });
    compose();
    {
      std::lock_guard lock(m);
      returned = true;
    }
    cv.notify_one();
    guard.join();
    const bool opened = spinUntil([] { return FeedbackComposerWindow::isOpen(); });
    const QByteArray got = out.read();
    out.restore();
    EXPECT_GT(filled, 0);
    EXPECT_FALSE(drained) << "compose() waited for room in the pipe";
    EXPECT_TRUE(opened);
    // Nothing was written into the full pipe, not even part of a line.
    EXPECT_EQ(got.size(), filled);
    EXPECT_EQ(got.count('x'), filled);
    closeComposer();
  }
  {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::close(STDOUT_FILENO);
    compose();
    const bool opened = spinUntil([] { return FeedbackComposerWindow::isOpen(); });
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_TRUE(opened);
    closeComposer();
  }
}
