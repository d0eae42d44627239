// How long the tray panel and the settings page take to build and lay out (a demo model, so
// nothing waits for the network), and the longest stall of the main thread while the
// delivery-text scan sends 300 rows to a local stand-in of the service.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoroTask>

#include "ChatDb.h"
#include "StandIn.h"
#include "core/AppModel.h"
#include "panel/PanelView.h"
#include "panel/SettingsView.h"
#include "platform/Paths.h"
#include "platform/Profile.h"
#include "support/Spin.h"
#include "system/TouchDensity.h"

namespace {
void settle() {
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

void BM_PanelBuildAndLayout(benchmark::State& state) {
  AppModel demo(true);
  for (auto _ : state) {
    PanelView view(demo, TouchDensity::shared());
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    view.resize(view.fittingSize());
    view.layout()->activate();
    QApplication::processEvents();
    benchmark::DoNotOptimize(view.height());
  }
  settle();
}
BENCHMARK(BM_PanelBuildAndLayout)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_SettingsBuildAndLayout(benchmark::State& state) {
  AppModel demo(true);
  for (auto _ : state) {
    SettingsView view(demo, TouchDensity::shared());
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(1000, 1500);
    view.show();
    view.widget()->layout()->activate();
    QApplication::processEvents();
    benchmark::DoNotOptimize(view.widget()->height());
  }
  settle();
}
BENCHMARK(BM_SettingsBuildAndLayout)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// A 1 ms ticker on the main thread; the longest gap between ticks is the longest stall.
void BM_Scan300LongestStall(benchmark::State& state) {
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
    d.set("apiBase", QString::fromStdString(service.apiBase()));
    d.set("readMessages", true);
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
    spinUntil([&] { return model.busy() == 0; }, 60000);
    ticker.stop();

    state.PauseTiming();
    state.counters["longest_stall_ms"] = double(longest) / 1e6;
    state.counters["sent"] = service.count("POST", "/api/v1/packages/ingest");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Scan300LongestStall)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir profile;
  qputenv("TIDEWICK_PROFILE_DIR", profile.path().toUtf8());
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
