// What a date in the locale's own pattern costs: the first one a thread formats builds the
// locale's pattern generator and format; every later one reuses them. A launch formats a few
// dozen (the sidebar, Today, the panel's rows), each of which once paid the first price.
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <thread>

#include "core/Format.h"

namespace {
const QDateTime kInstant = QDateTime::fromSecsSinceEpoch(1797350000);

void BM_DateInALocalePattern(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Dates::monthDay(kInstant));
}
BENCHMARK(BM_DateInALocalePattern)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Each iteration on a thread of its own: what every call cost before formats were kept.
void BM_FirstDateOfAThread(benchmark::State& state) {
  for (auto _ : state) {
    QString out;
    std::thread([&] { out = Dates::monthDay(kInstant); }).join();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FirstDateOfAThread)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The thread alone, to take from the figure above.
void BM_AThreadAlone(benchmark::State& state) {
  for (auto _ : state) std::thread([] {}).join();
}
BENCHMARK(BM_AThreadAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
}  // namespace
