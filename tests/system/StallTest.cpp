#include <gtest/gtest.h>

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
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/StallWatch.h"

extern "C" {
// Distinctive frames for the sample to find; kept out of line so they stay on the stack.

// Spins until `ends` has moved past `seen` or two minutes pass; returns whether it moved.
__attribute__((noinline)) bool tidewickBusyMainThread(const std::atomic<int>* ends, int seen) {
  QElapsedTimer t;
  t.start();
  while (ends->load() == seen)
    if (t.elapsed() > 120000) return false;
  return true;
}

// Blocks in a poll of our own on `fd` (a synchronous wait, as a blocking D-Bus call or a keyring
// lookup makes) until it is readable or two minutes pass; returns whether it became readable.
__attribute__((noinline)) bool tidewickBlockedMainThread(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 120000);
  while (r < 0 && errno == EINTR);
  char c;
  const bool ready = r == 1 && ::read(fd, &c, 1) == 1;
  asm volatile("" ::: "memory");  // no tail call: this frame stays above the poll
  return ready;
}

// Spins for `ms` wall-clock milliseconds.
__attribute__((noinline)) void tidewickBusyFor(int ms) {
  QElapsedTimer t;
  t.start();
  volatile unsigned long spin = 0;
  while (t.elapsed() < ms) spin = spin + 1;
}
}

namespace {

// Lines written by the watch, from any thread.
struct Lines {
  std::mutex m;
  QStringList lines;
  StallWatch::LogFn fn() {
    return [this](const QString& tag, const QString& message) {
      std::lock_guard<std::mutex> lock(m);
      lines << tag + ": " + message;
    };
  }
  QStringList take() {
    std::lock_guard<std::mutex> lock(m);
    return lines;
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

// A stall of the main thread that the test makes and the watch ends: the main thread spins, or
// blocks in a poll of its own, until the watch has found it late. With `afterSample`, the end
// waits for the sample the watch began, so the whole sample shows the stall.
class Stall {
 public:
  Stall(StallWatch& watch, bool afterSample) : watch_(watch) {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    watch.setOnLate([this, &watch, afterSample] {
      if (afterSample) watch.waitForSampler();
      ++ends_;
      char c = 1;
      (void)!::write(fds_[1], &c, 1);
    });
  }
  ~Stall() {
    watch_.setOnLate({});
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool busy() { return tidewickBusyMainThread(&ends_, ends_.load()); }
  bool blocked() { return tidewickBlockedMainThread(fds_[0]); }
  int ends() const { return ends_; }

 private:
  StallWatch& watch_;
  int fds_[2];
  std::atomic<int> ends_{0};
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
  ASSERT_TRUE(idleUntil([&] { return !out.take().isEmpty(); }));
  const qint64 upper = since.elapsed();
  QStringList lines = out.take();
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("main.stall: the main thread did not answer for "));
  EXPECT_GE(stallMs(lines[0]), 250);
  EXPECT_LE(stallMs(lines[0]), upper) << "the length of this stall alone";
  EXPECT_FALSE(lines[0].contains("sampled to")) << "no folder, no sample";
  // A tenth of a second is no stall.
  tidewickBusyFor(100);
  idle(700);
  EXPECT_EQ(out.take().size(), 1);
  EXPECT_EQ(watch.stalls().size(), 1u);
  EXPECT_EQ(stall.ends(), 1);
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
  EXPECT_LT(t.elapsed(), 60000);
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
  const QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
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
    for (const Line& l : lines) t += QStringLiteral("    +%1%2 %3\n").arg(QString(1 + 2 * l.depth, ' ')).arg(l.n).arg(l.frame);
    return t + next;
  };
  // The loop as an idle application runs it, down to the dispatcher (depth 4).
  auto loop = [](qint64 n, const QString& dispatcher = "QEventDispatcherGlib::processEvents(QFlags<QEventLoop::ProcessEventsFlag>)") {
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
  const std::vector<Line> glibWait = {{5, 0, "g_main_context_iteration"}, {6, 0, "g_main_context_iterate.constprop.0"},
                                      {7, 0, "??"}, {8, 0, "g_poll"}};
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
      {"a poll of ours with no loop above it", tree(100, {{0, 100, "main"}, {1, 100, "tidewickBlockedMainThread"}, {2, 100, "__poll"}}), 0.0},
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
      {"an unreadable line is skipped", tree(10, with(loop(10), glib(5))) + "    +" + QString(19, ' ') + "99999999999999999999 __poll\n", 0.5},
  };
  for (const Share& s : shares) {
    const auto got = StallSample::waitingShare(s.text);
    ASSERT_EQ(got.has_value(), s.expected.has_value()) << s.what;
    if (got) EXPECT_NEAR(*got, *s.expected, 1e-9) << s.what;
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
  QStringList stallAndSample(StallWatch& watch, Lines& out, bool blocked = false) {
    Stall stall(watch, true);
    const int before = out.take().size();
    EXPECT_TRUE(blocked ? stall.blocked() : stall.busy()) << "the watch never found the main thread late";
    EXPECT_TRUE(idleUntil([&] { return out.take().size() > before; }));
    watch.waitForSampler();
    return out.take();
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
  watch.start(out.fn(), dir.path());
  const QStringList lines = stallAndSample(watch, out);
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
  const QStringList more = stallAndSample(watch, out);
  ASSERT_EQ(more.size(), 2);
  EXPECT_FALSE(more[1].contains("sampled to"));
}

TEST_F(Sampling, AMainThreadBlockedInAPollOfOursIsNotWaitingForEvents) {
  Lines out;
  StallWatch watch;
  watch.setUptime([] { return 1200.0; });
  watch.start(out.fn(), dir.path());
  // Blocked for the whole sample in a synchronous poll: idle-looking, yet the stall itself.
  const QStringList lines = stallAndSample(watch, out, true);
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
    // Arguments: -1 -p <pid>. The wait for the main thread's poll is bounded well inside the
    // watch's own limit for one snapshot.
    script.write(QString("#!/bin/sh\n"
                         "if mkdir '%1/held' 2>/dev/null; then\n"
                         "  read -r _ < '%2'\n"
                         "  i=0\n"
                         "  while [ $i -lt 100 ]; do\n"
                         "    case \"$(cat /proc/$3/task/$3/wchan 2>/dev/null)\" in *poll*) break ;; esac\n"
                         "    sleep 0.01; i=$((i + 1))\n"
                         "  done\n"
                         "fi\n"
                         "exec '%3' \"$@\"\n")
                     .arg(tools.path(), go, QStandardPaths::findExecutable("eu-stack"))
                     .toUtf8());
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  }
  Lines out;
  StallWatch watch;
  watch.setUptime([] { return 1200.0; });
  watch.setTool(tool);
  watch.start(out.fn(), dir.path());
  {
    Stall stall(watch, false);
    ASSERT_TRUE(stall.blocked()) << "the watch never found the main thread late";
  }
  // Back in the loop: let the held snapshot go, then idle until the sample is judged.
  ASSERT_TRUE(idleUntil([&] {
    const int fd = ::open(QFile::encodeName(go).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // the tool has not opened its end yet
    const bool sent = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return sent;
  }));
  ASSERT_TRUE(idleUntil([&] { return out.take().size() >= 2; })) << out.take().join('\n').toStdString() << "\nsample:\n" << sampleText().toStdString();
  watch.waitForSampler();
  const QStringList lines = out.take();
  ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
  // The stall line (once the main thread answered) and the verdict (once the tool ended) come
  // from different threads, in either order.
  const qsizetype late = lines[0].startsWith("main.stall: sample late: ") ? 0 : 1;
  EXPECT_TRUE(lines[1 - late].contains("sampled to")) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[late].startsWith("main.stall: sample late: ")) << lines[late].toStdString();
  EXPECT_TRUE(lines[late].contains("% of main-thread samples were waiting for the next event, cause NOT MEASURED (" + dir.path()));
  const QString text = sampleText();
  EXPECT_TRUE(text.startsWith("SAMPLE LATE: ")) << text.toStdString();
  EXPECT_TRUE(text.contains("of main-thread samples show the thread idle. The stack below does not name the stall.\n\n"));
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
    watch.start(out.fn(), dir.path());
    const QStringList lines = stallAndSample(watch, out);
    ASSERT_EQ(lines.size(), 1) << variant;
    EXPECT_FALSE(lines[0].contains("sampled to")) << variant;
    EXPECT_TRUE(sampleText().isEmpty()) << variant;
  }
  // A tool that refuses (prints nothing and fails): the stall line alone, no file.
  Lines out;
  StallWatch watch;
  watch.setUptime([] { return 1200.0; });
  watch.setTool(QString("/bin/false"));
  watch.start(out.fn(), dir.path());
  const QStringList lines = stallAndSample(watch, out);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_FALSE(lines[0].contains("sampled to"));
  EXPECT_TRUE(sampleText().isEmpty());
}

}  // namespace
