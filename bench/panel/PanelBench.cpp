// How long the tray panel and the settings page take to build and lay out (a demo model, so
// nothing waits for the network). The delivery-text scan has its own program in bench/scan.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "core/AppModel.h"
#include "panel/PanelView.h"
#include "panel/SettingsView.h"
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

}  // namespace
