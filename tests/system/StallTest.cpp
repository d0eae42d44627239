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
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "system/StallWatch.h"

extern "C" {
// A distinctive frame for the sample to find; kept out of line so it stays on the stack.
__attribute__((noinline)) void tidewickBusyMainThread(int ms) {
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

int stallMs(const QString& line) {
  static const QRegularExpression re("did not answer for (\\d+) ms");
  const auto m = re.match(line);
  return m.hasMatch() ? m.captured(1).toInt() : -1;
}

TEST(StallWatch, ABusyMainThreadIsLoggedOnceWithItsLength) {
  Lines out;
  StallWatch watch;
  watch.start(out.fn(), std::nullopt);
  watch.start([](const QString&, const QString&) { FAIL() << "a second start is ignored"; }, QString("/tmp/x"));
  idle(700);
  tidewickBusyMainThread(2000);
  idle(800);
  QStringList lines = out.take();
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("main.stall: the main thread did not answer for "));
  EXPECT_GE(stallMs(lines[0]), 250);
  EXPECT_LE(stallMs(lines[0]), 2100);
  EXPECT_FALSE(lines[0].contains("sampled to")) << "no folder, no sample";
  // A tenth of a second is no stall.
  tidewickBusyMainThread(100);
  idle(700);
  EXPECT_EQ(out.take().size(), 1);
  EXPECT_EQ(watch.stalls().size(), 1u);
}

TEST(StallWatch, AProbeWaitingForAMainThreadThatNeverAnswersEndsWithTheWatch) {
  auto watch = std::make_unique<StallWatch>();
  watch->start({}, std::nullopt);
  idle(600);
  // The main thread stops answering (as after the loop has ended): its answer is never run.
  QThread::msleep(900);
  QElapsedTimer t;
  t.start();
  watch.reset();
  EXPECT_LT(t.elapsed(), 1000);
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

  auto tree = [](qint64 total, std::vector<std::pair<qint64, QString>> lines, QString next = {}) {
    QString t = QStringLiteral("Call graph:\n    %1 Thread_7: main-thread\n").arg(total);
    for (const auto& [n, frame] : lines) t += QStringLiteral("    +   %1 %2\n").arg(n).arg(frame);
    return t + next;
  };
  struct Share {
    const char* what;
    QString text;
    std::optional<double> expected;
  };
  const std::vector<Share> shares = {
      {"950 of 1000 in __poll", tree(1000, {{1000, "main"}, {950, "__poll"}, {50, "work"}}), 0.95},
      {"exactly 900", tree(1000, {{900, "poll"}}), 0.9},
      {"poll and ppoll add up", tree(100, {{40, "ppoll"}, {30, "__ppoll"}, {20, "poll"}}), 0.9},
      {"a name that merely contains poll", tree(100, {{90, "g_poll"}, {5, "__poll_nocancel"}, {3, "poll_for_event"}}), 0.0},
      {"the next thread's lines do not count",
       tree(100, {{10, "poll"}}, "    80 Thread_8: worker\n    +   80 poll\n"), 0.1},
      {"no main-thread header", QString("    + 100 poll\n"), std::nullopt},
      {"a header that is not a number", QString("    main-thread\n    + 10 poll\n"), std::nullopt},
      {"a header count of 0", tree(0, {}), std::nullopt},
      {"an overflowing header", QString("    99999999999999999999 Thread_7: main-thread\n"), std::nullopt},
      {"an unreadable line is skipped", tree(10, {{5, "poll"}}) + "    + x1 poll\n", 0.5},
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
      "#3  0x000055ea945a91df main\n";
  const auto frames = StallSample::framesOf(report);
  ASSERT_TRUE(frames);
  EXPECT_EQ(*frames, QStringList({"__poll", "??", "g_main_context_iteration", "main"}));
  EXPECT_FALSE(StallSample::framesOf("eu-stack: dwfl_linux_proc_attach pid 7: Operation not permitted\n"));

  const QString tree = StallSample::callTree({*frames, *frames, QStringList({"work", "main"})}, 7);
  EXPECT_TRUE(tree.startsWith("    3 Thread_7: main-thread\n")) << tree.toStdString();
  EXPECT_TRUE(tree.contains("    + 3 main\n")) << tree.toStdString();
  EXPECT_TRUE(tree.contains("      + 2 __poll\n") || tree.contains("+       2 __poll\n")) << tree.toStdString();
  EXPECT_NEAR(*StallSample::waitingShare(tree), 2.0 / 3.0, 1e-9);
}

class Sampling : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable("eu-stack").isEmpty())
      FAIL() << "eu-stack is missing: scripts/setup installs the elfutils package";
  }
  // Stalls the main thread (busy, or blocked in the wait an idle loop sits in), then idles until
  // the sample is written.
  QStringList stallAndSample(StallWatch& watch, Lines& out, int busyMs, bool waiting = false) {
    idle(700);
    if (waiting) ::poll(nullptr, 0, busyMs);
    else tidewickBusyMainThread(busyMs);
    idle(700);
    watch.waitForSampler();
    idle(100);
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
  const QStringList lines = stallAndSample(watch, out, 2000);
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
  tidewickBusyMainThread(600);
  idle(700);
  const QStringList more = out.take();
  ASSERT_EQ(more.size(), 2);
  EXPECT_FALSE(more[1].contains("sampled to"));
}

TEST_F(Sampling, ASampleThatFindsTheMainThreadWaitingIsMarkedLate) {
  Lines out;
  StallWatch watch;
  watch.setUptime([] { return 1200.0; });
  watch.start(out.fn(), dir.path());
  // Blocked where an idle loop waits, then idle: every snapshot shows the wait for events.
  const QStringList lines = stallAndSample(watch, out, 800, true);
  ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].contains("sampled to"));
  EXPECT_TRUE(lines[1].startsWith("main.stall: sample late: ")) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].contains("% of main-thread samples were waiting for the next event, cause NOT MEASURED (" + dir.path()));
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
    const QStringList lines = stallAndSample(watch, out, 600);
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
  const QStringList lines = stallAndSample(watch, out, 600);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_FALSE(lines[0].contains("sampled to"));
  EXPECT_TRUE(sampleText().isEmpty());
}

}  // namespace
