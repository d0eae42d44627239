#pragma once
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class QObject;

// Reading a stack sample: a call tree of the main thread with a sample count on each line.
namespace StallSample {
// The count that starts a line of the tree (after its drawing characters " +!:|"); nothing when
// the first piece is not a whole number that fits.
std::optional<qint64> count(const QString& line);
// The share of the main thread's samples that sat in the event loop's wait for events: a poll
// (poll, __poll, ppoll or __ppoll) reached from QEventLoop::exec through the event dispatcher
// with nothing of ours between; nothing without a readable main-thread header.
std::optional<double> waitingShare(const QString& text);
// The frames of one `eu-stack -1` report, innermost first; nothing when it shows none.
std::optional<QStringList> framesOf(const QByteArray& report);
// Stacks (innermost frame first) merged into one call tree under the header
// "<n> Thread_<tid>: main-thread", one line "<count> <frame>" per node.
QString callTree(const std::vector<QStringList>& stacks, qint64 tid);
}  // namespace StallSample

// A watchdog for the main thread. Every half second it asks the main thread to answer within a
// quarter of a second; each stall is logged with its length, and at most once every ten minutes
// the main thread's stack is sampled for a second with elfutils' eu-stack into the stalls folder,
// marked when the sample came too late to show the cause.
//
// The watch is a plain thread that sleeps in a timed wait. A main thread found waiting in its
// event loop's poll would answer at once, so it is not asked, and every probe would find it so
// until it stops waiting: the watch sleeps until then (the loop wakes it on leaving its wait)
// and asks half a second later. At rest the watch wakes only after the main thread has woken.
// A busy main thread is asked, which costs a second wake of the watch a quarter of a second on
// to judge the answer (the main thread notes when it answered and wakes no one). A probe still
// unanswered at the judgement is a stall in progress: it is sampled, then waited out.
class StallWatch {
 public:
  using LogFn = std::function<void(const QString& tag, const QString& message)>;
  static constexpr int kIntervalMs = 500;
  static constexpr int kAnswerMs = 250;
  static constexpr double kSampleEverySeconds = 600;
  static constexpr int kSampleMs = 1000;
  static constexpr int kKeptSamples = 4;
  static constexpr int kKeptStalls = 50;

  // One per process: it watches the one main thread.
  static StallWatch& shared();
  StallWatch();
  // Stops the watch and waits for its thread and sampler.
  ~StallWatch();

  // Starts once; later calls are ignored with their arguments. Call on the main thread: the watch
  // stops when the application is about to quit. No folder: no samples.
  void start(LogFn log, std::optional<QString> sampleDir);
  // Ends the probes; one waiting for a main thread that no longer answers gives up at once.
  void stop();
  // Stops the watch and waits for its thread and its sampler, whose tool it ends. The quit calls
  // it before main returns: a sampler still running then would read statics the exit is
  // destroying (the shared watch itself is never destroyed).
  void finish();

  // Writes tag and message to the system log, category "stall"; callable from any thread.
  static LogFn systemLog();

  // Removes the oldest entries by name (unlink only: folders stay, links go as links) so that
  // `keep` remain.
  static void prune(const QString& folder, int keep);

  struct Stall {
    QDateTime at;
    double ms;
    qint64 askedNs;  // when the question went out, on the watch's clock
  };
  std::vector<Stall> stalls();

  // Tests: the uptime the ten-minute rate limit reads (CLOCK_MONOTONIC seconds by default), the
  // sampling tool (eu-stack from PATH by default; empty: none), a wait for the running sampler,
  // and a call on the watch's thread each time a probe has found the main thread late (after the
  // sample, if one is due, has begun), so a test can end the stall it made at that point.
  void setUptime(std::function<double()> seconds);
  void setTool(std::optional<QString> path);
  void waitForSampler();
  void setOnLate(std::function<void()> seen);
  // Tests: a call on the watch's thread at each probe's turn, with whether the main thread was
  // asked (it is not while it waits for events).
  void setOnTurn(std::function<void(bool asked)> turn);
  // Tests, before start: the monotonic clock (nanoseconds; CLOCK_MONOTONIC by default) that
  // stamps each question and its answer, and so alone decides whether an answer was late.
  void setClock(std::function<qint64()> nanoseconds);

 private:
  struct Sampler;
  struct Probe;
  void run();
  // Waits up to `ms` for a stop; true when the watch is stopping.
  bool rest(int ms);
  std::shared_ptr<Probe> post();
  // Logs the probe when it was answered late or not yet; true when it was.
  bool judge(Probe& probe);
  std::shared_ptr<Sampler> sampleIfDue();

  // Only used on the watch's thread (and set before it starts).
  double lastSampleAt_ = 0;
  LogFn log_;
  std::optional<QString> sampleDir_;

  // Shared between the watch's thread and other threads, under readMutex_.
  std::mutex readMutex_;
  std::vector<Stall> stalls_;
  std::function<void()> onLate_;
  std::function<void(bool)> onTurn_;

  std::function<double()> uptime_;
  std::function<qint64()> clock_;
  std::optional<std::optional<QString>> tool_;
  std::atomic<bool> stopping_{false};
  std::mutex restMutex_;
  std::condition_variable restWake_;
  bool quitHooked_ = false;  // main thread
  bool loopMarked_ = false;  // set before the thread starts
  std::mutex startMutex_;
  bool running_ = false;  // under startMutex_
  std::thread thread_;
  std::mutex samplerMutex_;
  std::vector<std::thread> samplers_;
  std::unique_ptr<QObject> context_;
};
