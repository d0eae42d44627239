#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "support/Spin.h"
#include "system/StallWatch.h"

extern "C" {
// Distinctive frames for the sample to find; kept out of line so they stay on the stack.

// Spins until `late(ctx)` holds or two minutes pass; returns whether it held.
__attribute__((noinline)) bool tidewickBusyMainThread(bool (*late)(void*), void* ctx) {
  QElapsedTimer t;
  t.start();
  while (!late(ctx))
    if (t.elapsed() > 120000) return false;
  return true;
}

// Blocks in a poll of our own on `fd` (a synchronous wait, as a blocking D-Bus call or a keyring
// lookup makes), woken by each byte written to it, until `late(ctx)` holds or two minutes pass;
// returns whether it held.
__attribute__((noinline)) bool tidewickBlockedMainThread(int fd, bool (*late)(void*), void* ctx) {
  QElapsedTimer t;
  t.start();
  bool held = late(ctx);
  while (!held && t.elapsed() < 120000) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, int(120000 - std::min<qint64>(t.elapsed(), 120000)));
    while (r < 0 && errno == EINTR);
    char c;
    if (r == 1) (void)!::read(fd, &c, 1);
    held = late(ctx);
  }
  asm volatile("" ::: "memory");  // no tail call: this frame stays above the poll
  return held;
}
}

namespace {

// Lines written by the watch, from any thread.
struct Lines {
  std::mutex m;
  QStringList lines;
  // Told of each line as it is logged, from the logging thread.
  std::function<void(const QString&)> seen;
  StallWatch::LogFn fn() {
    return [this](const QString& tag, const QString& message) {
      std::lock_guard<std::mutex> lock(m);
      lines << tag + ": " + message;
      if (seen) seen(lines.last());
    };
  }
  QStringList take() {
    std::lock_guard<std::mutex> lock(m);
    return lines;
  }
  // Waits for a line that `re` matches in one wait of the event loop, with nothing else to do on
  // the main thread meanwhile: a sample taken then finds it waiting for events in every snapshot.
  // (Idling in short turns that look at the lines each time showed as work in one snapshot of five
  // under the sanitizers, below the share that makes a sample late.) The limit only bounds a hang.
  bool waitQuietlyFor(const QRegularExpression& re, int limitMs = 120000) {
    QEventLoop loop;
    {
      std::lock_guard<std::mutex> lock(m);
      for (const QString& l : lines)
        if (re.match(l).hasMatch()) return true;
      seen = [&loop, re](const QString& l) {
        if (re.match(l).hasMatch()) QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
      };
    }
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    std::lock_guard<std::mutex> lock(m);
    seen = nullptr;
    for (const QString& l : lines)
      if (re.match(l).hasMatch()) return true;
    return false;
  }
};

// Turns the event loop the way an idle application does (waiting in the loop's own poll).
void idle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Idles until `done` holds; the limit only bounds a hang.
bool idleUntil(const std::function<bool()>& done, int limitMs = 120000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    idle(50);
  }
  return true;
}

qint64 monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// When the test held the main thread, on the watch's clock.
struct Held {
  qint64 fromNs = 0, toNs = 0;
};

// The watch's stall lines of the stall the test made: those whose question was open while the
// main thread was held. Stalls of a loaded machine's own, before or after, are left out. Each
// stall line follows its record, in order.
QStringList linesOf(const Held& held, StallWatch& watch, Lines& out) {
  const std::vector<StallWatch::Stall> stalls = watch.stalls();
  QStringList mine;
  size_t i = 0;
  for (const QString& line : out.take()) {
    if (!line.startsWith("main.stall: the main thread did not answer for ")) continue;
    if (i == stalls.size()) break;  // logged after the records were read
    const StallWatch::Stall& s = stalls[i++];
    if (s.askedNs < held.toNs && s.askedNs + qint64(s.ms * 1e6) > held.fromNs) mine << line;
  }
  return mine;
}

// Stalls of the main thread that the test makes and the watch ends: the main thread spins, or
// blocks in a poll of its own, until the watch has found it late and waits for its answer. With
// `afterSample`, the end waits for the sample the watch began, so the whole sample shows the
// stall. Made before the watch starts and kept while it runs, so that a late finding of a loaded
// machine's own just before a stall (its answer now waits for the stall too) ends it as well.
class Stall {
 public:
  Stall(StallWatch& watch, bool afterSample) : watch_(watch), st_(std::make_shared<State>()) {
    // The state outlives this object in the call, which the watch's thread may be making now.
    watch.setOnLate([st = st_, &watch, afterSample] {
      {
        // Told before its record is kept: the number of records is this stall's place.
        std::lock_guard<std::mutex> lock(st->m);
        st->told.push_back(watch.stalls().size());
      }
      if (afterSample) watch.waitForSampler();
      ++st->ends;
      char c = 1;
      (void)!::write(st->fds[1], &c, 1);
    });
  }
  ~Stall() { watch_.setOnLate({}); }
  bool busy() {
    return hold([this] { return tidewickBusyMainThread(&Stall::late, this); });
  }
  bool blocked() {
    return hold([this] { return tidewickBlockedMainThread(st_->fds[0], &Stall::late, this); });
  }
  // When the main thread was last held.
  Held held() const { return held_; }
  QStringList lines(Lines& out) { return linesOf(held_, watch_, out); }
  // How often the watch told that the stall record at `place` was late.
  int toldOf(size_t place) {
    std::lock_guard<std::mutex> lock(st_->m);
    return int(std::count(st_->told.begin(), st_->told.end(), place));
  }

 private:
  struct State {
    State() {
      if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~State() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    int fds[2];
    std::atomic<int> ends{0};
    std::mutex m;
    std::vector<size_t> told;
  };
  // Whether a probe found late still waits for its answer: told of, not yet recorded.
  static bool late(void* self) {
    auto* s = static_cast<Stall*>(self);
    return size_t(s->st_->ends.load()) > s->watch_.stalls().size();
  }
  bool hold(const std::function<bool()>& stall) {
    held_.fromNs = monotonicNs();
    const bool ended = stall();
    held_.toNs = monotonicNs();
    return ended;
  }
  StallWatch& watch_;
  std::shared_ptr<State> st_;
  Held held_;
};

int stallMs(const QString& line) {
  static const QRegularExpression re("did not answer for (\\d+) ms");
  const auto m = re.match(line);
  return m.hasMatch() ? m.captured(1).toInt() : -1;
}

TEST(StallWatch, ABusyMainThreadIsLoggedOnceWithItsLength) {
  Lines out;
  StallWatch watch;
  Stall stall(watch, false);
  watch.start(out.fn(), std::nullopt);
  watch.start([](const QString&, const QString&) { FAIL() << "a second start is ignored"; }, QString("/tmp/x"));
  // The first probe is posted half a second after the start, so it finds the thread spinning.
  QElapsedTimer since;
  since.start();
  ASSERT_TRUE(stall.busy()) << "the watch never found the main thread late";
  EXPECT_TRUE(watch.stalls().empty()) << "read while the watch still waits for this thread";
  ASSERT_TRUE(idleUntil([&] { return !stall.lines(out).isEmpty(); }));
  const qint64 upper = since.elapsed();
  const QStringList lines = stall.lines(out);
  ASSERT_EQ(lines.size(), 1) << out.take().join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("main.stall: the main thread did not answer for "));
  EXPECT_GE(stallMs(lines[0]), 250);
  EXPECT_LE(stallMs(lines[0]), upper) << "the length of this stall alone";
  EXPECT_FALSE(lines[0].contains("sampled to")) << "no folder, no sample";
  // The one late probe was told of once: its record is the first.
  EXPECT_EQ(stall.toldOf(0), 1);
}

// Whether an answer was late is judged on the watch's clock alone. Here every answer comes a set
// time after its question, however this machine runs: a tenth of a second is no stall, three
// tenths are, each logged with that length.
TEST(StallWatch, AnAnswerWithinAQuarterSecondIsNoStall) {
  for (const int answerMs : {100, 300}) {
    SCOPED_TRACE(answerMs);
    Lines out;
    StallWatch watch;
    // Moves on at every reading: the question, its answer, and the rest after an answer in time.
    auto reads = std::make_shared<std::atomic<qint64>>(0);
    watch.setClock([reads, answerMs] { return reads->fetch_add(1) * qint64(answerMs) * 1000000; });
    watch.start(out.fn(), std::nullopt);
    // Three questions asked: the two before were judged.
    // Turning the loop without waiting in it, so that every probe asks.
    ASSERT_TRUE(spinUntil([&] { return reads->load() >= 9; }));
    const QStringList lines = out.take();
    if (answerMs < StallWatch::kAnswerMs) {
      EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
      EXPECT_TRUE(watch.stalls().empty());
    } else {
      ASSERT_GE(lines.size(), 2) << lines.join('\n').toStdString();
      for (const QString& line : lines) EXPECT_EQ(line, "main.stall: the main thread did not answer for 300 ms");
    }
    watch.stop();
  }
}

// At rest the application waits in its event loop, and a probe then neither asks nor wakes the
// main thread; once the main thread is busy, the probes ask again.
TEST(StallWatch, AMainThreadWaitingForEventsIsNotAskedAndTheWatchSleepsUntilItWakes) {
  Lines out;
  std::mutex m;
  std::vector<bool> turns;
  QEventLoop loop;
  bool quitOnNotAsked = true;
  StallWatch watch;  // ends first: its thread calls into the above
  watch.setOnTurn([&](bool asked) {
    std::lock_guard<std::mutex> lock(m);
    turns.push_back(asked);
    if (!asked && quitOnNotAsked) {
      quitOnNotAsked = false;
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    }
  });
  watch.start(out.fn(), std::nullopt);
  // One wait of the loop with nothing else to do: the watch finds it waiting and does not ask.
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  loop.exec();
  size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_FALSE(quitOnNotAsked) << "no turn found the loop waiting";
    before = turns.size();
  }
  // Another wait of 2.6 s, which only its own timer ends: a watch that looked every half
  // second would turn four or five times; one that sleeps until the loop wakes turns once, when
  // the loop is back in its wait after the quit above (and once more if something else of this
  // process woke the loop meanwhile).
  QEventLoop quiet;
  QTimer::singleShot(2600, &quiet, &QEventLoop::quit);
  quiet.exec();
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_LE(turns.size() - before, 2u);
    for (size_t i = before; i < turns.size(); ++i) EXPECT_FALSE(turns[i]);
  }
  auto askedOnce = [&] {
    std::lock_guard<std::mutex> lock(m);
    return std::find(turns.begin() + before, turns.end(), true) != turns.end();
  };
  EXPECT_TRUE(spinUntil(askedOnce));  // never waiting in the loop: the probes ask
}

TEST(StallWatch, AWatchAsleepUntilTheLoopWakesEndsWhenStoppedFromAnotherThread) {
  Lines out;
  auto watch = std::make_unique<StallWatch>();
  std::mutex m;
  std::condition_variable cv;
  int notAsked = 0;
  watch->setOnTurn([&](bool asked) {
    std::lock_guard<std::mutex> lock(m);
    if (!asked) ++notAsked;
    cv.notify_all();
  });
  watch->start(out.fn(), std::nullopt);
  // The loop waits with nothing to do; once the watch has found it waiting (and goes to sleep
  // or is about to), another thread ends the watch and only then wakes the loop.
  QEventLoop loop;
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return notAsked > 0; });
    }
    watch.reset();
    ended = true;
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_TRUE(ended.load()) << "the watch did not end while the loop waited";
  stopper.join();  // the loop has woken now, which frees a watch that slept on
}

TEST(StallWatch, AProbeWaitingForAMainThreadThatNeverAnswersEndsWithTheWatch) {
  auto watch = std::make_unique<StallWatch>();
  std::mutex m;
  std::condition_variable cv;
  bool late = false;
  watch->setOnLate([&] {
    std::lock_guard<std::mutex> lock(m);
    late = true;
    cv.notify_all();
  });
  watch->start({}, std::nullopt);
  // The main thread stops answering (as after the loop has ended): its answer is never run.
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return late; }));
  }
  // The probe now waits for an answer that never comes; the watch ends anyway (the limit only
  // bounds a hang: without the give-up it would wait forever).
  QElapsedTimer t;
  t.start();
  watch.reset();
  EXPECT_LT(t.elapsed(), kPatienceMs);
}

TEST(StallWatch, PruningKeepsTheNewestByNameAndNeverFollowsALink) {
  QTemporaryDir dir;
  QTemporaryDir outside;
  QFile target(outside.filePath("precious.txt"));
  ASSERT_TRUE(target.open(QIODevice::WriteOnly));
  target.write("keep me");
  target.close();
  // Seven entries: a link to a file elsewhere, five files, a folder with content.
  for (const char* name : {"stall-2026-01-01-000001.txt", "stall-2026-01-02-000001.txt", "stall-2026-01-05-000001.txt",
                           "stall-2026-01-06-000001.txt", "stall-2026-01-07-000001.txt"}) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(QDir(dir.path()).mkpath("stall-2026-01-03-folder/inner"));
  ASSERT_TRUE(QFile::link(target.fileName(), dir.filePath("stall-2026-01-00-link.txt")));
  StallWatch::prune(dir.path(), 4);
  const QStringList left =
      QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
  EXPECT_EQ(left, QStringList({"stall-2026-01-03-folder", "stall-2026-01-05-000001.txt", "stall-2026-01-06-000001.txt",
                               "stall-2026-01-07-000001.txt"}))
      << left.join(", ").toStdString();
  EXPECT_TRUE(QFile::exists(dir.filePath("stall-2026-01-03-folder/inner")));
  EXPECT_TRUE(QFile::exists(target.fileName()));
  // The folder itself as a link is never pruned through.
  QTemporaryDir base;
  ASSERT_TRUE(QFile::link(dir.path(), base.filePath("stalls")));
  StallWatch::prune(base.filePath("stalls"), 0);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(), 4);
}

TEST(StallSample, CountsAndWaitingShares) {
  struct Count {
    QString line;
    std::optional<qint64> expected;
  };
  const std::vector<Count> counts = {
      {"    + 2553 QEventLoop::exec()", 2553},
      {"+ ! : | 12 poll", 12},
      {"    7 Thread_42: main-thread", 7},
      {"main 12", std::nullopt},
      {"    + -3 poll", std::nullopt},
      {"    + 99999999999999999999 poll", std::nullopt},
      {"", std::nullopt},
  };
  for (const Count& c : counts) EXPECT_EQ(StallSample::count(c.line), c.expected) << c.line.toStdString();

  // A main-thread call tree: each line a depth, a count and a frame.
  struct Line {
    int depth;
    qint64 n;
    QString frame;
  };
  auto tree = [](qint64 total, const std::vector<Line>& lines, QString next = {}) {
    QString t = QStringLiteral("Call graph:\n    %1 Thread_7: main-thread\n").arg(total);
    for (const Line& l : lines)
      t += QStringLiteral("    +%1%2 %3\n").arg(QString(1 + 2 * l.depth, ' ')).arg(l.n).arg(l.frame);
    return t + next;
  };
  // The loop as an idle application runs it, down to the dispatcher (depth 4).
  auto loop = [](qint64 n, const QString& dispatcher =
                               "QEventDispatcherGlib::processEvents(QFlags<QEventLoop::ProcessEventsFlag>)") {
    return std::vector<Line>{{0, n, "main"},
                             {1, n, "QCoreApplication::exec()"},
                             {2, n, "QEventLoop::exec(QFlags<QEventLoop::ProcessEventsFlag>)"},
                             {3, n, "QEventLoop::processEvents(QFlags<QEventLoop::ProcessEventsFlag>)"},
                             {4, n, dispatcher}};
  };
  auto with = [](std::vector<Line> base, std::vector<Line> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const std::vector<Line> glibWait = {
      {5, 0, "g_main_context_iteration"}, {6, 0, "g_main_context_iterate.constprop.0"}, {7, 0, "??"}, {8, 0, "g_poll"}};
  auto glib = [&](qint64 n, const QString& wait = "__poll") {
    std::vector<Line> l = glibWait;
    for (Line& x : l) x.n = n;
    l.push_back({9, n, wait});
    return l;
  };
  struct Share {
    const char* what;
    QString text;
    std::optional<double> expected;
  };
  const std::vector<Share> shares = {
      {"950 of 1000 in glib's wait", tree(1000, with(with(loop(950), glib(950)), {{0, 50, "work"}})), 0.95},
      {"exactly 900, in Qt's own dispatcher",
       tree(1000, with(loop(900, "QEventDispatcherUNIX::processEvents(QFlags<QEventLoop::ProcessEventsFlag>)"),
                       {{5, 900, "qt_safe_poll(pollfd*, unsigned long, timespec const*)"}, {6, 900, "ppoll"}})),
       0.9},
      {"poll and ppoll add up",
       tree(100, with(loop(90), {{5, 90, "g_main_context_iteration"},
                                 {6, 40, "ppoll"},
                                 {6, 30, "__ppoll"},
                                 {6, 20, "??"},
                                 {7, 20, "poll"}})),
       0.9},
      {"a sanitizer's poll interceptor between glib and the poll",
       tree(100, with(loop(100), {{5, 100, "g_main_context_iteration"},
                                  {6, 100, "??"},
                                  {7, 100, "__interceptor_poll"},
                                  {8, 100, "__poll"}})),
       1.0},
      {"the wait marker the watch reads, between glib and the poll",
       tree(100, with(loop(100), {{5, 100, "g_main_context_iteration"},
                                  {6, 100, "??"},
                                  {7, 100, "tidewick_loop_poll"},
                                  {8, 100, "g_poll"},
                                  {9, 100, "__poll"}})),
       1.0},
      {"a name that merely contains poll",
       tree(100, with(loop(98), {{5, 90, "g_poll"}, {5, 5, "__poll_nocancel"}, {5, 3, "poll_for_event"}})), 0.0},
      {"a keyring's synchronous lookup runs glib's loop below a frame of ours",
       tree(100, with(loop(100), {{5, 100, "g_main_context_iteration"},
                                  {6, 100, "??"},
                                  {7, 100, "QCoreApplication::notifyInternal2(QObject*, QEvent*)"},
                                  {8, 100, "platform::Keychain::read(QString const&)"},
                                  {9, 100, "secret_password_lookup_sync"},
                                  {10, 100, "g_main_loop_run"},
                                  {11, 100, "g_main_context_iterate.constprop.0"},
                                  {12, 100, "g_poll"},
                                  {13, 100, "__poll"}})),
       0.0},
      {"a blocking D-Bus call waits in libdbus",
       tree(100, with(loop(100), {{5, 100, "QDBusConnection::call(QDBusMessage const&, QDBus::CallMode, int) const"},
                                  {6, 100, "??"},
                                  {7, 100, "_dbus_poll"},
                                  {8, 100, "poll"}})),
       0.0},
      {"a poll of ours with no loop above it",
       tree(100, {{0, 100, "main"}, {1, 100, "tidewickBlockedMainThread"}, {2, 100, "__poll"}}), 0.0},
      {"the dispatcher turned by our own code, not by the loop",
       tree(100, with({{0, 100, "main"},
                       {1, 100, "spinUntil(std::function<bool ()> const&, int)"},
                       {2, 100, "QCoreApplication::processEvents(QFlags<QEventLoop::ProcessEventsFlag>, int)"},
                       {3, 100, "QEventDispatcherGlib::processEvents(QFlags<QEventLoop::ProcessEventsFlag>)"}},
                      glib(100))),
       0.0},
      {"the next thread's lines do not count",
       tree(100, with(loop(10), glib(10)), "    80 Thread_8: worker\n    +   80 poll\n"), 0.1},
      {"no main-thread header", QString("    + 100 poll\n"), std::nullopt},
      {"a header that is not a number", QString("    main-thread\n    + 10 poll\n"), std::nullopt},
      {"a header count of 0", tree(0, {}), std::nullopt},
      {"an overflowing header", QString("    99999999999999999999 Thread_7: main-thread\n"), std::nullopt},
      {"an unreadable line is skipped",
       tree(10, with(loop(10), glib(5))) + "    +" + QString(19, ' ') + "99999999999999999999 __poll\n", 0.5},
  };
  for (const Share& s : shares) {
    const auto got = StallSample::waitingShare(s.text);
    ASSERT_EQ(got.has_value(), s.expected.has_value()) << s.what;
    if (got) {
      EXPECT_NEAR(*got, *s.expected, 1e-9) << s.what;
    }
  }
}

TEST(StallSample, SnapshotsMergeIntoOneCallTree) {
  const QByteArray report =
      "TID 7:\n#0  0x00007f191f11a230 __poll\n#1  0x00007f191df1d98e\n#2  0x00007f191df1daac g_main_context_iteration\n"
      "#3  0x00007f191e9ac4b2 QEventLoop::exec(QFlags<QEventLoop::ProcessEventsFlag>)\n#4  0x000055ea945a91df main\n";
  const auto frames = StallSample::framesOf(report);
  ASSERT_TRUE(frames);
  EXPECT_EQ(*frames, QStringList({"__poll", "??", "g_main_context_iteration",
                                  "QEventLoop::exec(QFlags<QEventLoop::ProcessEventsFlag>)", "main"}));
  EXPECT_FALSE(StallSample::framesOf("eu-stack: dwfl_linux_proc_attach pid 7: Operation not permitted\n"));

  const QString tree = StallSample::callTree({*frames, *frames, QStringList({"work", "main"})}, 7);
  EXPECT_TRUE(tree.startsWith("    3 Thread_7: main-thread\n")) << tree.toStdString();
  EXPECT_TRUE(tree.contains("    + 3 main\n")) << tree.toStdString();
  EXPECT_TRUE(tree.contains("    +         2 __poll\n")) << tree.toStdString();
  EXPECT_NEAR(*StallSample::waitingShare(tree), 2.0 / 3.0, 1e-9);
}

class Sampling : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable("eu-stack").isEmpty())
      FAIL() << "eu-stack is missing: scripts/setup installs the elfutils package";
  }
  // Stalls the main thread (spinning, or blocked in a poll of its own) until the watch has found
  // it late and the sample it began is written, then idles until the stall is logged.
  // Returns the stall lines of this stall (a loaded machine's own stalls are left out).
  QStringList stallAndSample(Stall& stall, StallWatch& watch, Lines& out, bool blocked = false) {
    EXPECT_TRUE(blocked ? stall.blocked() : stall.busy()) << "the watch never found the main thread late";
    EXPECT_TRUE(idleUntil([&] { return !stall.lines(out).isEmpty(); }));
    watch.waitForSampler();
    return stall.lines(out);
  }
  // The one sample this run wrote (older files are named for the year 2000).
  QString sampleText() {
    QStringList files = QDir(dir.path()).entryList({"stall-*.txt"}, QDir::Files);
    files.removeIf([](const QString& f) { return f.startsWith("stall-2000-"); });
    if (files.size() != 1) return {};
    QFile f(dir.filePath(files[0]));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QTemporaryDir dir;
};

TEST_F(Sampling, ABlockedMainThreadIsNamedInTheSample) {
  // Seven older samples: the four newest stay beside the new one.
  for (int day = 1; day <= 7; ++day) {
    QFile old(dir.filePath(QString("stall-2000-01-%1-000000.txt").arg(day, 2, 10, QChar('0'))));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  }
  Lines out;
  StallWatch watch;
  // Twenty minutes after boot: a sample is due.
  watch.setUptime([] { return 1200.0; });
  Stall stall(watch, true);
  watch.start(out.fn(), dir.path());
  const QStringList lines = stallAndSample(stall, watch, out);
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].contains("; sampled to " + dir.path() + "/stall-")) << lines[0].toStdString();
  const QString text = sampleText();
  EXPECT_TRUE(text.contains("Thread_" + QString::number(getpid()) + ": main-thread")) << text.toStdString();
  EXPECT_TRUE(text.contains(" tidewickBusyMainThread\n")) << text.toStdString();
  EXPECT_FALSE(text.startsWith("SAMPLE LATE")) << text.toStdString();
  ASSERT_TRUE(StallSample::waitingShare(text));
  EXPECT_LT(*StallSample::waitingShare(text), 0.5);
  const QStringList kept = QDir(dir.path()).entryList({"stall-2000-*"}, QDir::Files, QDir::Name);
  EXPECT_EQ(kept, QStringList({"stall-2000-01-04-000000.txt", "stall-2000-01-05-000000.txt",
                               "stall-2000-01-06-000000.txt", "stall-2000-01-07-000000.txt"}));

  // A second stall within ten minutes is logged without a sample.
  const QStringList more = stallAndSample(stall, watch, out);
  ASSERT_EQ(more.size(), 1) << out.take().join('\n').toStdString();
  EXPECT_FALSE(more[0].contains("sampled to"));
}

TEST_F(Sampling, AMainThreadBlockedInAPollOfOursIsNotWaitingForEvents) {
  Lines out;
  StallWatch watch;
  watch.setUptime([] { return 1200.0; });
  Stall stall(watch, true);
  watch.start(out.fn(), dir.path());
  // Blocked for the whole sample in a synchronous poll: idle-looking, yet the stall itself.
  const QStringList lines = stallAndSample(stall, watch, out, true);
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].contains("; sampled to " + dir.path() + "/stall-")) << lines[0].toStdString();
  const QString text = sampleText();
  EXPECT_FALSE(text.startsWith("SAMPLE LATE")) << text.toStdString();
  EXPECT_TRUE(text.contains(" tidewickBlockedMainThread\n")) << text.toStdString();
  ASSERT_TRUE(StallSample::waitingShare(text)) << text.toStdString();
  EXPECT_EQ(*StallSample::waitingShare(text), 0.0) << text.toStdString();
}

TEST_F(Sampling, ASampleThatFindsTheMainThreadWaitingIsMarkedLate) {
  // The tool's first snapshot is held until the stall is over and the main thread is back in its
  // event loop's wait: the sample comes too late to show the cause.
  QTemporaryDir tools;
  const QString go = tools.filePath("go");
  ASSERT_EQ(::mkfifo(QFile::encodeName(go).constData(), 0600), 0);
  const QString tool = tools.filePath("held-eu-stack");
  {
    QFile script(tool);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // Arguments: -1 -p <pid>. Every snapshot is taken while the main thread waits in its loop's
    // poll: it wakes twice a second to answer the watch's probe, and on a loaded machine a
    // snapshot can land on that answer, which would make the sample look less idle than it is.
    // The tries stay well inside the watch's own limit for one snapshot.
    script.write(QString("#!/bin/sh\n"
                         "if mkdir '%1/held' 2>/dev/null; then read -r _ < '%2'; fi\n"
                         "n=0\n"
                         "while :; do\n"
                         "  i=0\n"
                         "  while [ $i -lt 50 ]; do\n"
                         "    case \"$(cat /proc/$3/task/$3/wchan 2>/dev/null)\" in *poll*) break ;; esac\n"
                         "    sleep 0.01; i=$((i + 1))\n"
                         "  done\n"
                         "  out=$('%3' \"$@\"); rc=$?\n"
                         "  n=$((n + 1))\n"
                         "  case \"$(printf '%s\\n' \"$out\" | grep -m1 '^#0 ')\" in *poll*) break ;; esac\n"
                         "  [ $n -ge 5 ] && break\n"
                         "done\n"
                         "printf '%s\\n' \"$out\"\n"
                         "exit $rc\n")
                     .arg(tools.path(), go, QStandardPaths::findExecutable("eu-stack"))
                     .toUtf8());
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  }
  Lines out;
  StallWatch watch;
  watch.setUptime([] { return 1200.0; });
  watch.setTool(tool);
  Stall stall(watch, false);
  watch.start(out.fn(), dir.path());
  ASSERT_TRUE(stall.blocked()) << "the watch never found the main thread late";
  const Held held = stall.held();
  // Back in the loop: let the held snapshot go, then idle until the sample is judged.
  ASSERT_TRUE(idleUntil([&] {
    const int fd = ::open(QFile::encodeName(go).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // the tool has not opened its end yet
    const bool sent = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return sent;
  }));
  // The stall line (once the main thread answered) and the verdict (once the tool ended) come
  // from different threads, in either order.
  const QRegularExpression verdict("^main.stall: sample late: ");
  auto verdicts = [&] { return out.take().filter(verdict); };
  ASSERT_TRUE(out.waitQuietlyFor(verdict)) << out.take().join('\n').toStdString() << "\nsample:\n"
                                           << sampleText().toStdString();
  ASSERT_TRUE(idleUntil([&] { return !linesOf(held, watch, out).isEmpty(); })) << out.take().join('\n').toStdString();
  watch.waitForSampler();
  const QStringList lines = linesOf(held, watch, out), late = verdicts();
  ASSERT_EQ(lines.size(), 1) << out.take().join('\n').toStdString();
  ASSERT_EQ(late.size(), 1) << out.take().join('\n').toStdString();
  EXPECT_TRUE(lines[0].contains("sampled to")) << lines[0].toStdString();
  EXPECT_TRUE(
      late[0].contains("% of main-thread samples were waiting for the next event, cause NOT MEASURED (" + dir.path()))
      << late[0].toStdString();
  const QString text = sampleText();
  EXPECT_TRUE(text.startsWith("SAMPLE LATE: ")) << text.toStdString();
  EXPECT_TRUE(
      text.contains("of main-thread samples show the thread idle. The stack below does not name the stall.\n\n"));
}

TEST_F(Sampling, NoSampleInTheFirstTenMinutesOrWithoutTheTool) {
  for (int variant = 0; variant < 2; ++variant) {
    Lines out;
    StallWatch watch;
    if (variant == 0) watch.setUptime([] { return 300.0; });
    else {
      watch.setUptime([] { return 1200.0; });
      watch.setTool(QString());
    }
    Stall stall(watch, true);
    watch.start(out.fn(), dir.path());
    const QStringList lines = stallAndSample(stall, watch, out);
    ASSERT_EQ(lines.size(), 1) << variant << out.take().join('\n').toStdString();
    EXPECT_FALSE(lines[0].contains("sampled to")) << variant;
    EXPECT_TRUE(sampleText().isEmpty()) << variant;
  }
  // A tool that refuses (prints nothing and fails): the stall line alone, no file.
  Lines out;
  StallWatch watch;
  watch.setUptime([] { return 1200.0; });
  watch.setTool(QString("/bin/false"));
  Stall stall(watch, true);
  watch.start(out.fn(), dir.path());
  const QStringList lines = stallAndSample(stall, watch, out);
  ASSERT_EQ(lines.size(), 1) << out.take().join('\n').toStdString();
  EXPECT_FALSE(lines[0].contains("sampled to"));
  EXPECT_TRUE(sampleText().isEmpty());
}

}  // namespace
