// The delivery-text scan of 300 rows, each sent to a local stand-in of the service: how long
// the whole scan takes, and the longest stall of the main thread while it runs.
//
//   scripts/with-desktop build/bench/scan/bench_scan
#include <benchmark/benchmark.h>

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "ChatDb.h"
#include "StandIn.h"
#include "core/AppModel.h"
#include "platform/Paths.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "support/Spin.h"

namespace {

// A 1 ms ticker on the main thread; the longest gap between ticks is the longest stall.
void BM_Scan300(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    QDir(platform::Paths::messagesFolder()).removeRecursively();
    {
      ChatDb db(platform::Paths::messagesFolder());
      db.exec("BEGIN");
      for (int i = 0; i < 300; ++i) {
        ChatDb::Row r;
        r.guid = QStringLiteral("bench-%1-%2").arg(state.iterations()).arg(i);
        r.text = QStringLiteral("Your parcel is on its way, delivery expected tomorrow");
        r.sender = QStringLiteral("69877");
        db.insert(r);
      }
      db.exec("COMMIT");
    }
    standin::StandIn service;
    service.start();
    auto& d = Profile::defaults();
    d.clear();
    d.set(Settings::apiBase.key(), QString::fromStdString(service.apiBase()));
    d.set(Settings::readMessages.key(), true);
    AppModel model(false);
    QCoro::waitFor(model.signInWithToken(QString::fromStdString(service.token())));
    spinUntil([&] { return model.busy() == 0; }, 10000);
    state.ResumeTiming();

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      longest = std::max(longest, now - last);
      last = now;
    });
    ticker.start();
    last = clock.nsecsElapsed();
    auto scan = model.scanMessages();
    // In the event loop's own wait, as the application runs: a turn-and-sleep spin would hold
    // each reply and each step back to the main thread for up to its sleep.
    {
      QEventLoop loop;
      QTimer check;
      QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (model.busy() == 0 || clock.elapsed() > 120000) loop.quit();
      });
      check.start(5);
      loop.exec();
    }
    ticker.stop();
    const qint64 took = clock.nsecsElapsed();

    state.PauseTiming();
    state.counters["scan_ms"] = double(took) / 1e6;
    state.counters["longest_stall_ms"] = double(longest) / 1e6;
    state.counters["sent"] = service.count("POST", "/api/v1/packages/ingest");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Scan300)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace
