// Wake-ups and CPU of an idle Tidewick: starts the real program signed in to a local stand-in
// under a throwaway profile, waits until its launch notices have gone, then counts for a
// while how often its threads were switched in (voluntary and involuntary context switches,
// from /proc/<pid>/task/*/status) and how much CPU they used (/proc/<pid>/task/*/schedstat),
// and reports both per minute, by thread. With a display it also reports the same while the
// first launch notice is on screen.
//
//   scripts/with-desktop build/bench/idle/bench_idle [--seconds N] [--binary PATH]
//
// With a display, a notice is seen as a mapped tool or notification window of the program's
// (xwininfo, xprop); without one the program runs offscreen and the wait is a fixed 40 seconds.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <map>

#include "StandIn.h"
#include "ThreadCounts.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

namespace {

using threadcounts::Counts;
using threadcounts::readFile;
using threadcounts::ThreadCounts;

Counts read(qint64 pid) { return threadcounts::read(QString::number(pid)); }

// What one thread did between two readings; a thread born in between counts from zero.
ThreadCounts delta(const Counts& from, qint64 tid, const ThreadCounts& to) {
  const auto b = from.find(tid);
  const ThreadCounts f = b != from.end() ? b->second : ThreadCounts{};
  return {to.name, to.switches - f.switches, to.voluntary - f.voluntary, to.cpuNs - f.cpuNs};
}

ThreadCounts total(const Counts& from, const Counts& to) {
  ThreadCounts sum;
  for (const auto& [tid, t] : to) {
    const ThreadCounts d = delta(from, tid, t);
    sum.switches += d.switches;
    sum.voluntary += d.voluntary;
    sum.cpuNs += d.cpuNs;
  }
  return sum;
}

QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(5000)) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Whether a tool or notification window of `pid` is mapped on the display now: the notice
// kit's panel is the program's only window of those types.
bool noticeShowing(qint64 pid) {
  static const QRegularExpression idRe("^\\s+(0x[0-9a-f]+)", QRegularExpression::MultilineOption);
  const QString tree = run("xwininfo", {"-root", "-tree"});
  for (auto it = idRe.globalMatch(tree); it.hasNext();) {
    const QString id = it.next().captured(1);
    const QString props = run("xprop", {"-id", id, "_NET_WM_PID", "_NET_WM_WINDOW_TYPE"});
    if (!props.contains(QString("_NET_WM_PID(CARDINAL) = %1\n").arg(pid))) continue;
    if (!props.contains("_NET_WM_WINDOW_TYPE_NOTIFICATION") && !props.contains("_NET_WM_WINDOW_TYPE_UTILITY")) continue;
    if (run("xwininfo", {"-id", id}).contains("Map State: IsViewable")) return true;
  }
  return false;
}

void sleepMs(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int seconds = 60;
  QString binary = QString::fromUtf8(TIDEWICK_BINARY);
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size()) seconds = args[++i].toInt();
    else if (args[i] == "--binary" && i + 1 < args.size()) binary = args[++i];
    else {
      std::fprintf(stderr, "usage: bench_idle [--seconds N] [--binary PATH]\n");
      return 2;
    }
  }
  if (seconds <= 0) seconds = 60;

  standin::StandIn service;
  if (!service.start()) {
    std::fprintf(stderr, "bench_idle: the stand-in could not listen\n");
    return 1;
  }
  QTemporaryDir profile;
  if (!Settings::apiBase.set(*Profile::storeOf(profile.path()), QString::fromStdString(service.apiBase()))) return 1;

  const bool display = !qEnvironmentVariableIsEmpty("DISPLAY");
  QProcess tidewick;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TIDEWICK_PROFILE_DIR", profile.path());
  env.insert("TIDEWICK_DEMO_TOKEN", QString::fromStdString(service.token()));
  if (!display) env.insert("QT_QPA_PLATFORM", "offscreen");
  tidewick.setProcessEnvironment(env);
  tidewick.setStandardOutputFile(profile.path() + "/tidewick.log");
  tidewick.setStandardErrorFile(profile.path() + "/tidewick.log");
  tidewick.start(binary, {});
  if (!tidewick.waitForStarted(10000)) {
    std::fprintf(stderr, "bench_idle: %s did not start\n", qPrintable(binary));
    return 1;
  }
  const qint64 pid = tidewick.processId();

  QElapsedTimer since;
  since.start();
  double seenAt = -1, goneAt = -1;
  // The first notice, from one second after it appeared (start-up is over) until it goes.
  Counts showingFrom, showingTo;
  QElapsedTimer showing;
  double showingSeconds = 0;
  if (display) {
    // Every launch notice has gone once none has shown for five seconds in a row.
    qint64 quietSince = 0;
    while (since.elapsed() < 120000 && tidewick.state() == QProcess::Running) {
      if (noticeShowing(pid)) {
        if (seenAt < 0) seenAt = since.elapsed() / 1000.0;
        if (showingFrom.empty() && since.elapsed() / 1000.0 - seenAt >= 1) {
          showingFrom = read(pid);
          showing.start();
        }
        quietSince = 0;
      } else if (seenAt >= 0) {
        if (showing.isValid()) {
          showingTo = read(pid);
          showingSeconds = showing.elapsed() / 1000.0;
          showing.invalidate();
        }
        if (!quietSince) quietSince = since.elapsed();
        if (since.elapsed() - quietSince >= 5000) break;
      } else if (since.elapsed() > 30000) {
        break;  // no notice came at all
      }
      sleepMs(250);
    }
    goneAt = (since.elapsed() - 5000) / 1000.0;
  } else {
    sleepMs(40000);
  }
  if (tidewick.state() != QProcess::Running) {
    std::fprintf(stderr, "bench_idle: tidewick ended early:\n%s\n",
                 readFile(profile.path() + "/tidewick.log").constData());
    return 1;
  }

  const Counts before = read(pid);
  QElapsedTimer window;
  window.start();
  sleepMs(seconds * 1000);
  const Counts after = read(pid);
  const double minutes = window.elapsed() / 60000.0;
  tidewick.terminate();
  if (!tidewick.waitForFinished(10000)) tidewick.kill();
  service.stop();

  std::printf("idle tidewick, signed in to the stand-in, %s\n", display ? "on the display" : "offscreen");
  if (display) {
    if (seenAt >= 0) std::printf("launch notices: first at %.1f s, gone by %.1f s\n", seenAt, goneAt);
    else std::printf("launch notices: none seen in 30 s\n");
    if (!showingTo.empty() && showingSeconds > 0) {
      const ThreadCounts t = total(showingFrom, showingTo);
      std::printf("while the first notice showed (%.1f s): %.1f wake-ups/s, %.2f ms CPU/s\n", showingSeconds,
                  t.switches / showingSeconds, t.cpuNs / 1e6 / showingSeconds);
    }
  }
  const ThreadCounts all = total(before, after);
  std::printf("idle, measured %.0f s, %zu threads\n", minutes * 60, after.size());
  std::printf("wake-ups per minute: %.1f (voluntary %.1f, involuntary %.1f)\n", all.switches / minutes,
              all.voluntary / minutes, (all.switches - all.voluntary) / minutes);
  std::printf("CPU per minute: %.2f ms\n", all.cpuNs / 1e6 / minutes);
  std::map<QString, std::pair<qint64, qint64>> byName;  // wake-ups, CPU ns
  for (const auto& [tid, t] : after) {
    const ThreadCounts d = delta(before, tid, t);
    auto& slot = byName[t.name + (tid == pid ? " (main)" : "")];
    slot.first += d.switches;
    slot.second += d.cpuNs;
  }
  for (const auto& [name, v] : byName)
    if (v.first > 0)
      std::printf("  %-28s %8.1f wake-ups/min %8.2f ms CPU/min\n", qPrintable(name), v.first / minutes,
                  v.second / 1e6 / minutes);
  return 0;
}
