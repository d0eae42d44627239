// Shrinking a snapshot for upload: a 2000 x 1320 window grab and a 6000 x 4000 camera photo,
// with the passes made and the bytes that come out. Anything near 50 ms must stay off the
// main thread (the hub prepares on its own queue).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "feedback/FeedbackCapture.h"
#include "feedback/FeedbackImage.h"
#include "feedback/ImageFixtures.h"  // tests/feedback

namespace {
// A window's grab: text and flat colours at 2000 x 1320, as JPEG quality 80.
QByteArray windowGrab() {
  QImage img(2000, 1320, QImage::Format_RGB32);
  img.fill(QColor(242, 242, 247));
  QPainter p(&img);
  QFont f;
  f.setPixelSize(26);
  p.setFont(f);
  for (int y = 40; y < 1300; y += 44)
    p.drawText(60, y, QStringLiteral("Sample: Noise-cancelling headphones · Sample Electronics · UPS · Arrives today"));
  p.fillRect(0, 0, 500, 1320, QColor(250, 246, 238));
  p.end();
  return *Feedback::jpegBytes(img, 0.8);
}

// A photo: fine detail everywhere, as a camera's JPEG at quality 92.
QByteArray photo() { return fixtures::encoded(fixtures::picture(6000, 4000, 0.35), "jpeg", 92); }

QSize sizeOf(const QByteArray& bytes) {
  QBuffer b;
  b.setData(bytes);
  b.open(QIODevice::ReadOnly);
  return QImageReader(&b).size();
}

void prepare(benchmark::State& state, const QByteArray& input) {
  std::optional<QByteArray> out;
  for (auto _ : state) {
    out = Feedback::preparedScreenshot(input);
    benchmark::DoNotOptimize(out);
  }
  state.counters["in_bytes"] = double(input.size());
  state.counters["out_bytes"] = out ? double(out->size()) : 0;
  const QSize s = out ? sizeOf(*out) : QSize();
  state.counters["out_long_edge"] = std::max(s.width(), s.height());
  // The passes: every pass but the last leaves the picture over the size limit.
  int passes = 0;
  for (int edge : {1600, 1200, 900, 675, 506}) {
    ++passes;
    if (s.isValid() && std::max(s.width(), s.height()) == edge) break;
  }
  state.counters["passes"] = out && *out != input ? passes : 0;
}

void BM_PrepareWindowGrab(benchmark::State& state) {
  static const QByteArray grab = windowGrab();
  prepare(state, grab);
}
BENCHMARK(BM_PrepareWindowGrab)->Unit(benchmark::kMillisecond);

void BM_PreparePhoto(benchmark::State& state) {
  static const QByteArray p = photo();
  prepare(state, p);
}
BENCHMARK(BM_PreparePhoto)->Unit(benchmark::kMillisecond)->Iterations(5);

// Taking the snapshot itself, on the main thread: a 1000 x 660 window.
void BM_CaptureWindow(benchmark::State& state) {
  QWidget window;
  auto* box = new QVBoxLayout(&window);
  for (int i = 0; i < 20; ++i) box->addWidget(new QLabel(QStringLiteral("Row %1 · Sample Electronics · UPS").arg(i)));
  window.resize(1000, 660);
  window.show();
  std::optional<QByteArray> out;
  for (auto _ : state) {
    out = Feedback::captureWindowSnapshot(&window);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = out ? double(out->size()) : 0;
}
BENCHMARK(BM_CaptureWindow)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
