// What the stall watch costs while nothing happens: a Qt event loop on the main thread with
// nothing to do but answer the watch's probes, and the watch started as the application starts
// it. After two seconds it counts, for --seconds (default 30), every thread's context switches
// (voluntary + involuntary, /proc/self/task/*/status) and CPU time (/proc/self/task/*/schedstat),
// and prints them per 30 seconds, by thread.
//
//   build/bench/idle/bench_stallwatch_idle [--seconds N]
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>
#include <cstdio>
#include <map>

#include "ThreadCounts.h"
#include "system/StallWatch.h"

namespace {

using threadcounts::ThreadCounts;

std::map<qint64, ThreadCounts> read() { return threadcounts::read(QStringLiteral("self")); }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int seconds = 30;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size()) seconds = args[++i].toInt();
    else {
      std::fprintf(stderr, "usage: bench_stallwatch_idle [--seconds N]\n");
      return 2;
    }
  }
  if (seconds <= 0) seconds = 30;
  StallWatch::shared().start([](const QString&, const QString&) {}, std::nullopt);

  std::map<qint64, ThreadCounts> before;
  QTimer::singleShot(2000, [&] {
    before = read();
    QTimer::singleShot(seconds * 1000, [&] {
      const auto after = read();
      const double per30 = 30.0 / seconds;
      qint64 switches = 0, voluntary = 0, cpuNs = 0;
      std::printf("stall watch idle, measured %d s, %zu threads\n", seconds, after.size());
      for (const auto& [tid, t] : after) {
        const auto b = before.find(tid);
        const qint64 s = t.switches - (b != before.end() ? b->second.switches : 0);
        const qint64 v = t.voluntary - (b != before.end() ? b->second.voluntary : 0);
        const qint64 c = t.cpuNs - (b != before.end() ? b->second.cpuNs : 0);
        switches += s;
        voluntary += v;
        cpuNs += c;
        std::printf("  %-24s %8.1f context switches (%.1f voluntary) per 30 s  %8.2f ms CPU per 30 s\n",
                    qPrintable(t.name + (tid == QCoreApplication::applicationPid() ? " (main)" : "")), s * per30,
                    v * per30, c / 1e6 * per30);
      }
      std::printf("total: %.1f context switches (%.1f voluntary), %.2f ms CPU per 30 s\n", switches * per30,
                  voluntary * per30, cpuNs / 1e6 * per30);
      QCoreApplication::quit();
    });
  });
  const int rc = app.exec();
  StallWatch::shared().stop();
  return rc;
}
