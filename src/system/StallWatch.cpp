#include "system/StallWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "platform/Log.h"
#include "platform/LoopWait.h"
#include "platform/Paths.h"

extern char** environ;

// StallSample --------------------------------------------------------------------------------

namespace StallSample {
namespace {
bool drawing(QChar c) { return c == u' ' || c == u'+' || c == u'!' || c == u':' || c == u'|'; }

// Where a tree line's count starts, after its drawing: its depth in the tree.
qsizetype countStart(const QString& line) {
  qsizetype i = 0;
  while (i < line.size() && drawing(line[i])) ++i;
  return i;
}

// The frame named on a tree line: what follows its count.
QString frameOf(const QString& line) {
  qsizetype i = countStart(line);
  while (i < line.size() && line[i].isDigit()) ++i;
  return line.mid(i).trimmed();
}

// The function a frame names, without its arguments or a compiler suffix (".isra.0").
QString functionOf(const QString& frame) {
  QString f = frame.trimmed();
  const qsizetype paren = f.indexOf(u'(');
  if (paren > 0) f.truncate(paren);
  const qsizetype dot = f.indexOf(u'.');
  if (dot > 0) f.truncate(dot);
  return f;
}

bool isWait(const QString& fn) { return fn == u"poll" || fn == u"__poll" || fn == u"ppoll" || fn == u"__ppoll"; }

// The event dispatcher's own turn: glib's iteration or one of Qt's dispatchers.
bool isDispatcher(const QString& fn) {
  return fn == u"g_main_context_iterate" || fn == u"g_main_context_iteration" ||
         (fn.contains(QLatin1String("EventDispatcher")) && fn.endsWith(QLatin1String("::processEvents")));
}

// Frames that stand between the dispatcher and its poll: glib's and Qt's poll wrappers, the one
// that marks the main loop's waits for the watch, a sanitizer's interceptor of the call, and
// frames the tool could not name (the libraries' own static functions).
bool isPollWrapper(const QString& fn) {
  return fn == u"??" || fn == u"g_poll" || fn == u"tidewick_loop_poll" || fn == u"g_main_context_poll" ||
         fn == u"g_main_context_poll_unlocked" || fn == u"qt_safe_poll" || fn == u"qt_ppoll" ||
         fn == u"__interceptor_poll" || fn == u"___interceptor_poll" || fn == u"__interceptor_ppoll" ||
         fn == u"___interceptor_ppoll";
}

// A wait for events is a poll that the event loop reached through its dispatcher alone. A poll
// anywhere else (a blocking D-Bus call, a keyring's synchronous lookup, a read of our own) is
// the stall itself, however idle it looks. `outward` runs from the poll's caller to the root.
bool waitsForEvents(const QStringList& outward) {
  bool dispatched = false;
  for (const QString& frame : outward) {
    const QString fn = functionOf(frame);
    if (fn == u"QEventLoop::exec") return dispatched;
    if (isDispatcher(fn)) dispatched = true;
    else if (fn == u"QEventLoop::processEvents" ? !dispatched : !isPollWrapper(fn)) return false;
  }
  return false;
}
}  // namespace

std::optional<qint64> count(const QString& line) {
  qsizetype i = 0;
  while (i < line.size() && drawing(line[i])) ++i;
  qsizetype end = i;
  while (end < line.size() && !drawing(line[end])) ++end;
  const QString piece = line.mid(i, end - i);
  if (piece.isEmpty()) return std::nullopt;
  for (QChar c : piece)
    if (c < u'0' || c > u'9') return std::nullopt;
  bool ok = false;
  const qint64 v = piece.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;  // too large
  return v;
}

std::optional<double> waitingShare(const QString& text) {
  const QStringList lines = text.split(u'\n');
  qsizetype header = -1;
  for (qsizetype i = 0; i < lines.size(); ++i)
    if (lines[i].contains(QLatin1String("main-thread"))) {
      header = i;
      break;
    }
  if (header < 0) return std::nullopt;
  const std::optional<qint64> total = count(lines[header]);
  if (!total || *total < 1) return std::nullopt;
  qint64 waiting = 0;
  // The frames from the root to the current line, each with the column its count starts at.
  std::vector<std::pair<qsizetype, QString>> path;
  for (qsizetype i = header + 1; i < lines.size(); ++i) {
    if (lines[i].contains(QLatin1String(" Thread_"))) break;
    const qsizetype at = countStart(lines[i]);
    const QString frame = frameOf(lines[i]);
    while (!path.empty() && path.back().first >= at) path.pop_back();
    path.emplace_back(at, frame);
    if (!isWait(functionOf(frame))) continue;
    const std::optional<qint64> c = count(lines[i]);
    if (!c) continue;
    QStringList outward;
    for (auto it = path.rbegin() + 1; it != path.rend(); ++it) outward << it->second;
    if (!waitsForEvents(outward)) continue;
    if (__builtin_add_overflow(waiting, *c, &waiting)) return std::nullopt;
  }
  return double(waiting) / double(*total);
}

std::optional<QStringList> framesOf(const QByteArray& report) {
  static const QRegularExpression frame(QStringLiteral("^#\\d+\\s+0x[0-9a-fA-F]+\\s*(.*)$"));
  QStringList frames;
  bool inThread = false;
  for (const QByteArray& raw : report.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(QLatin1String("TID "))) {
      if (inThread) break;  // one thread only
      inThread = true;
      continue;
    }
    const auto m = frame.match(line);
    if (!m.hasMatch()) continue;
    const QString name = m.captured(1).trimmed();
    frames << (name.isEmpty() ? QStringLiteral("??") : name);
  }
  if (frames.isEmpty()) return std::nullopt;
  return frames;
}

namespace {
struct Node {
  QString frame;
  qint64 count = 0;
  std::vector<Node> children;
};

void write(const Node& n, int depth, QString& out) {
  out += QString(4, u' ') + u'+' + QString(1 + 2 * depth, u' ') + QString::number(n.count) + u' ' + n.frame + u'\n';
  for (const Node& c : n.children) write(c, depth + 1, out);
}
}  // namespace

QString callTree(const std::vector<QStringList>& stacks, qint64 tid) {
  Node root;
  for (const QStringList& stack : stacks) {
    ++root.count;
    Node* at = &root;
    for (qsizetype i = stack.size() - 1; i >= 0; --i) {
      auto it =
          std::find_if(at->children.begin(), at->children.end(), [&](const Node& n) { return n.frame == stack[i]; });
      if (it == at->children.end()) {
        at->children.push_back(Node{stack[i], 0, {}});
        it = at->children.end() - 1;
      }
      ++it->count;
      at = &*it;
    }
  }
  QString out = QStringLiteral("    %1 Thread_%2: main-thread\n").arg(root.count).arg(tid);
  for (const Node& c : root.children) write(c, 0, out);
  return out;
}
}  // namespace StallSample

// StallWatch ---------------------------------------------------------------------------------

namespace {
double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One snapshot of our main thread by the tool, or nothing when it showed no frame. The child
// waits on a pipe until we have named it our ptracer, so that a restricted ptrace lets it in.
// A stop ends the tool at once: the quit waits for this snapshot, and main must not return
// while it runs.
std::optional<QStringList> snapshot(const QByteArray& tool, pid_t target, const std::atomic<bool>& stopping) {
  if (stopping) return std::nullopt;
  const QByteArray pidText = QByteArray::number(target);
  std::vector<QByteArray> envStore;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "DEBUGINFOD_URLS=", 16) != 0) envStore.emplace_back(*e);  // never fetch symbols
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (QByteArray& v : envStore) envp.push_back(v.data());
  envp.push_back(nullptr);
  QByteArray a0 = tool, a1 = "-1", a2 = "-p", a3 = pidText;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};

  int go[2], out[2];
  if (pipe2(go, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(go[0]);
    close(go[1]);
    return std::nullopt;
  }
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to exec. The child drops its own copy of the go
    // pipe's writing end first: holding it, it waited forever when we ended before writing, and
    // kept whatever it had inherited (a test runner's output pipe) open with it.
    close(go[1]);
    close(out[0]);
    char c;
    ssize_t n;
    do n = read(go[0], &c, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);
    dup2(out[1], 1);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 2);
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(go[0]);
  close(out[1]);
  if (devnull >= 0) close(devnull);
  if (child < 0) {
    close(go[1]);
    close(out[0]);
    return std::nullopt;
  }
  // Without Yama the call fails with EINVAL and nothing needs allowing.
  (void)prctl(PR_SET_PTRACER, child, 0, 0, 0);
  (void)!write(go[1], "x", 1);
  close(go[1]);

  QByteArray report;
  const double deadline = monotonicSeconds() + 5;
  char buf[4096];
  bool ended = false;
  for (;;) {
    const double left = deadline - monotonicSeconds();
    if (left <= 0 || stopping) {
      kill(child, SIGKILL);
      ended = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int r = poll(&p, 1, std::min(int(left * 1000) + 1, 100));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (report.size() < 1024LL * 1024) report.append(buf, n);
  }
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  (void)prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  if (ended) return std::nullopt;
  // 0: every frame shown; 1: some frames with a warning. Anything else showed nothing usable.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) return std::nullopt;
  return StallSample::framesOf(report);
}

void lateCheck(const QString& path, const StallWatch::LogFn& log) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return;
  const QString text = QString::fromUtf8(f.readAll());
  f.close();
  const std::optional<double> share = StallSample::waitingShare(text);
  if (!share || *share < 0.9) return;
  const int pct = int(*share * 100);
  if (log)
    log(QStringLiteral("main.stall"),
        QStringLiteral(
            "sample late: %1% of main-thread samples were waiting for the next event, cause NOT MEASURED (%2)")
            .arg(pct)
            .arg(path));
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return;
  out.write(
      QStringLiteral(
          "SAMPLE LATE: %1% of main-thread samples show the thread idle. The stack below does not name the stall.\n\n")
          .arg(pct)
          .toUtf8());
  out.write(text.toUtf8());
  out.commit();
}
}  // namespace

struct StallWatch::Sampler {
  QString path;
  // Whether the first snapshot showed frames: decides whether the stall line names the file.
  std::shared_future<bool> firstRun;
};

StallWatch& StallWatch::shared() {
  static StallWatch* w = new StallWatch;
  return *w;
}

// One question to the main thread: when it was asked and when it answered (monotonic
// nanoseconds; -1 until then), and whether the watch is waiting out a stall and wants a wake.
struct StallWatch::Probe {
  qint64 askedNs = 0;
  std::atomic<qint64> answeredNs{-1};
  std::atomic<bool> waitedFor{false};
  std::mutex m;
  std::condition_variable answered;
};

namespace {
qint64 monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

StallWatch::StallWatch() : uptime_(&monotonicSeconds), clock_(&monotonicNs), context_(std::make_unique<QObject>()) {}

StallWatch::~StallWatch() { finish(); }

void StallWatch::finish() {
  stop();
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (thread_.joinable()) thread_.join();  // a probe that waits gives up at its next slice
  }
  waitForSampler();  // a snapshot in progress ends its tool at the stop
}

void StallWatch::stop() {
  {
    std::lock_guard<std::mutex> lock(restMutex_);
    stopping_ = true;
  }
  restWake_.notify_all();
  platform::LoopWait::unpark();
}

void StallWatch::setUptime(std::function<double()> seconds) {
  uptime_ = seconds ? std::move(seconds) : &monotonicSeconds;
}

void StallWatch::setTool(std::optional<QString> path) { tool_ = std::move(path); }

void StallWatch::setClock(std::function<qint64()> nanoseconds) {
  clock_ = nanoseconds ? std::move(nanoseconds) : &monotonicNs;
}

void StallWatch::setOnLate(std::function<void()> seen) {
  std::lock_guard<std::mutex> lock(readMutex_);
  onLate_ = std::move(seen);
}

void StallWatch::setOnTurn(std::function<void(bool)> turn) {
  std::lock_guard<std::mutex> lock(readMutex_);
  onTurn_ = std::move(turn);
}

void StallWatch::waitForSampler() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(samplerMutex_);
    threads.swap(samplers_);
  }
  for (std::thread& t : threads) t.join();
}

StallWatch::LogFn StallWatch::systemLog() {
  return [](const QString& tag, const QString& message) {
    platform::Log::write("stall", platform::Log::Level::Notice, tag + ": " + message);
  };
}

void StallWatch::start(LogFn log, std::optional<QString> sampleDir) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app && !quitHooked_) {
    quitHooked_ = true;
    QObject::connect(app, &QCoreApplication::aboutToQuit, context_.get(), [this] { stop(); });
  }
  std::lock_guard<std::mutex> lock(startMutex_);
  if (running_) return;
  running_ = true;
  log_ = std::move(log);
  sampleDir_ = std::move(sampleDir);
  loopMarked_ = platform::LoopWait::install();
  thread_ = std::thread([this] {
    // The kernel keeps fifteen characters of a thread's name.
    pthread_setname_np(pthread_self(), QByteArray("instantclicks.stallwatch").left(15).constData());
    run();
  });
}

std::vector<StallWatch::Stall> StallWatch::stalls() {
  // Never through the watch's thread: it may be waiting for this very thread to answer.
  std::lock_guard<std::mutex> lock(readMutex_);
  return stalls_;
}

bool StallWatch::rest(int ms) {
  std::unique_lock<std::mutex> lock(restMutex_);
  return restWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void StallWatch::run() {
  // Probes never overlap: the next one is asked half a second after the last was answered.
  int restMs = kIntervalMs;
  while (!rest(restMs)) {
    restMs = kIntervalMs;
    // Waiting for events, the main thread would answer at once: asking would only wake it.
    const bool ask = !(loopMarked_ && platform::LoopWait::waiting());
    std::function<void(bool)> turn;
    {
      std::lock_guard<std::mutex> lock(readMutex_);
      turn = onTurn_;
    }
    if (turn) turn(ask);
    if (!ask) {
      // And every probe would find it so until it stops waiting: the watch sleeps until then,
      // and asks half a second after.
      platform::LoopWait::park(stopping_);
      continue;
    }
    const std::shared_ptr<Probe> probe = post();
    if (!probe) continue;
    // A second wake, a quarter of a second on, judges the answer: a stall is sampled while it
    // lasts, not only once it has outlasted the half-second rest.
    if (rest(kAnswerMs)) return;
    if (judge(*probe)) continue;
    const qint64 sinceAnswerMs = (clock_() - probe->answeredNs) / 1000000;
    restMs = int(std::max<qint64>(0, kIntervalMs - sinceAnswerMs));
  }
}

std::shared_ptr<StallWatch::Probe> StallWatch::post() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return nullptr;
  auto probe = std::make_shared<Probe>();
  probe->askedNs = clock_();
  QMetaObject::invokeMethod(
      app,
      [probe, clock = clock_] {
        probe->answeredNs = clock();
        // Only a watch waiting out a stall is woken; an answer in time wakes no one.
        if (probe->waitedFor) {
          std::lock_guard<std::mutex> lock(probe->m);
          probe->answered.notify_all();
        }
      },
      Qt::QueuedConnection);
  return probe;
}

bool StallWatch::judge(Probe& probe) {
  const qint64 limitNs = qint64(kAnswerMs) * 1000000;
  qint64 answered = probe.answeredNs;
  if (answered >= 0 && answered - probe.askedNs <= limitNs) return false;
  std::shared_ptr<Sampler> sample;
  if (answered < 0) {
    // Still stalled: the sample can show the cause.
    sample = sampleIfDue();
  }
  std::function<void()> seen;
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    seen = onLate_;
  }
  if (seen) seen();
  if (answered < 0) {
    probe.waitedFor = true;
    // In slices, so a quit never leaves the watch waiting.
    std::unique_lock<std::mutex> lock(probe.m);
    while ((answered = probe.answeredNs) < 0) {
      if (stopping_) return true;
      probe.answered.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  // The clock has the last word: on the real one an answer still missing at the judgement is
  // always late, a test's clock may say otherwise.
  if (answered - probe.askedNs <= limitNs) return false;
  const double ms = double(answered - probe.askedNs) / 1e6;
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    stalls_.push_back({QDateTime::currentDateTime(), ms, probe.askedNs});
    if (stalls_.size() > size_t(kKeptStalls)) stalls_.erase(stalls_.begin(), stalls_.end() - kKeptStalls);
  }
  QString message = QStringLiteral("the main thread did not answer for %1 ms").arg(qint64(ms));
  if (sample && sample->firstRun.wait_for(std::chrono::seconds(6)) == std::future_status::ready &&
      sample->firstRun.get())
    message += "; sampled to " + sample->path;
  if (log_) log_(QStringLiteral("main.stall"), message);
  return true;
}

void StallWatch::prune(const QString& folder, int keep) {
  const int fd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  QList<QByteArray> names;
  if (DIR* d = fdopendir(dup(fd))) {
    while (dirent* e = readdir(d)) {
      const QByteArray name(e->d_name);
      if (name != "." && name != "..") names << name;
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  // Never recursive, never through a link: a folder stays, a link goes as a link.
  for (qsizetype i = 0; i + keep < names.size(); ++i) (void)unlinkat(fd, names[i].constData(), 0);
  close(fd);
}

std::shared_ptr<StallWatch::Sampler> StallWatch::sampleIfDue() {
  if (!sampleDir_) return nullptr;
  const double now = uptime_();
  if (now - lastSampleAt_ <= kSampleEverySeconds) return nullptr;
  lastSampleAt_ = now;
  platform::Paths::ensureFolder(*sampleDir_);
  prune(*sampleDir_, kKeptSamples);
  const QString path =
      *sampleDir_ + "/stall-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss")) + ".txt";
  const QString tool = tool_ ? tool_->value_or(QString()) : QStandardPaths::findExecutable(QStringLiteral("eu-stack"));
  if (tool.isEmpty()) return nullptr;

  waitForSampler();  // the last one ended minutes ago
  auto first = std::make_shared<std::promise<bool>>();
  auto sampler = std::make_shared<Sampler>(Sampler{path, first->get_future().share()});
  const QByteArray toolPath = QFile::encodeName(tool);
  const pid_t self = getpid();
  LogFn log = log_;
  std::atomic<bool>* stopping = &stopping_;
  std::lock_guard<std::mutex> lock(samplerMutex_);
  // Its own thread: the probe blocks the queue while the main thread is stalled.
  samplers_.emplace_back([toolPath, self, path, log, first, stopping] {
    std::vector<QStringList> stacks;
    const double end = monotonicSeconds() + kSampleMs / 1000.0;
    bool reported = false;
    do {
      std::optional<QStringList> frames = snapshot(toolPath, self, *stopping);
      if (!reported) {
        first->set_value(frames.has_value());
        reported = true;
      }
      if (!frames) break;  // refused or unreadable: no sample at all
      stacks.push_back(std::move(*frames));
    } while (monotonicSeconds() < end && !*stopping);
    if (stacks.empty()) return;
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return;
    out.write(QStringLiteral(
                  "Sampled process %1 for 1 second with eu-stack: %2 snapshots of the main thread.\n\nCall graph:\n")
                  .arg(self)
                  .arg(stacks.size())
                  .toUtf8());
    out.write(StallSample::callTree(stacks, self).toUtf8());
    if (!out.commit()) return;
    lateCheck(path, log);
  });
  return sampler;
}
