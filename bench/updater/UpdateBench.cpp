// The updater with a release-size bundle (the real program, about 50 MB, rides along in the
// test application's bundle): from a background check to the staged build, with the checking
// process's peak memory; the swap script's own time; and the whole update, swap start to the
// new build's first launch ("update took"). Run under scripts/with-desktop.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "UpdateHost.h"
#include "platform/Paths.h"
#include "platform/Signals.h"
#include "support/Spin.h"
#include "support/TempHome.h"
#include "updater/KXUpdate.h"

namespace {
// A missing or unreadable file gives an empty string. The polling below depends on that, since it
// starts before the test application has written its first line.
QString readFile(const QString& path) {
  QFile f(path);
  if (!f.exists() || !f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

QByteArray program() {
  QFile f(QStringLiteral(KX_TIDEWICK));
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

// Everything one update needs: an installed 1.0, a local host offering 2.0, and the files the test
// application reads and writes. `home` has to stay first: members are built in the order declared,
// and the paths below ask QDir::homePath() as they are built. It is also destroyed last, after the
// host.
struct World {
  TempHome home;
  updatehost::Key key = updatehost::makeKey();
  updatehost::UpdateHost host;
  QString apps = QDir::homePath() + "/Applications";
  QString installed = apps + "/Tidewick.app";
  QString ca = QDir::homePath() + "/ca.pem";
  QString out = QDir::homePath() + "/out";
  qint64 archiveBytes = 0;

  // Makes both bundles from one spec, changing only version and build, so 2.0 carries the same
  // large program as 1.0 and the archive has a realistic size.
  World() {
    host.start();
    updatehost::BundleSpec spec;
    spec.executable = QStringLiteral(KX_TESTAPP);
    spec.exchangeTool = QStringLiteral(KX_EXCHANGE);
    spec.extraFiles["Contents/Resources/tidewick"] = program();
    spec.version = "1.0";
    spec.build = "1";
    QDir().mkpath(apps);
    updatehost::makeBundle(apps, spec, key);
    // Lives only until the constructor returns. By then the bundle has been zipped into memory,
    // and the host serves that archive rather than the folder.
    QTemporaryDir build;
    spec.version = "2.0";
    spec.build = "3";
    updatehost::makeBundle(build.path(), spec, key);
    const QByteArray archive = updatehost::zipFolder(build.path());
    archiveBytes = archive.size();
    host.put("/a/tidewick.zip", archive);
    // Size, hash and signature come from the very bytes being served. The feed names version 2.0
    // and build 3, as in the spec above, so change them together.
    host.put("/tidewick-linux-x86_64/appcast.json",
             updatehost::feed("2.0", 3, host.url("/a/tidewick.zip"), updatehost::sha256Hex(archive),
                              updatehost::signBase64(archive, key)));
    // The file is flushed and closed when `c` goes out of scope at the end of the constructor,
    // before any process is started that reads it.
    QFile c(ca);
    c.open(QIODevice::WriteOnly);
    c.write(host.certificatePem());
  }

  // Adds the test settings to this process's own environment. The app key also stands in the
  // feed's path above and in the signal that BM_WholeUpdate posts, so the three have to change
  // together.
  QProcessEnvironment env(const QString& mode) const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("KXU_TEST_OUT", out);
    e.insert("KXU_TEST_APPKEY", "tidewick-linux-x86_64");
    e.insert("KXU_TEST_FEED", host.base());
    e.insert("KXU_TEST_KEYS", key.publicHex);
    e.insert("KXU_TEST_CA", ca);
    e.insert("KXU_TEST_MODE", mode);
    e.insert("QT_QPA_PLATFORM", "offscreen");
    return e;
  }
};
}  // namespace

// The time reported is the one the test application writes to its out file, so building the World
// and starting the process don't count.
static void BM_CheckToStaged(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    QProcess app;
    app.setProcessEnvironment(w.env("stage"));
    app.start(w.installed + "/Contents/MacOS/tidewick", {});
    app.waitForFinished(300000);
    const QString text = readFile(w.out);
    // For example, "staged v2.0 in 1840 ms, peak memory 215040 kB" gives an iteration time of 1.84
    // s and a peak_MB of 210.
    const auto m = QRegularExpression(R"(staged v2\.0 in (\d+) ms, peak memory (\d+) kB)").match(text);
    // Not required for a result: without this line the capture is empty and before_MB reads 0.
    const auto before = QRegularExpression(R"(memory before the check (\d+) kB)").match(text);
    if (!m.hasMatch()) {
      state.SkipWithError(("no staged build: " + text).toStdString().c_str());
      return;
    }
    state.SetIterationTime(m.captured(1).toDouble() / 1000.0);
    state.counters["archive_MB"] = double(w.archiveBytes) / (1 << 20);
    state.counters["peak_MB"] = m.captured(2).toDouble() / 1024.0;
    state.counters["before_MB"] = before.captured(1).toDouble() / 1024.0;
  }
}
// Manual time makes the library report what SetIterationTime() was given. One iteration, because
// each builds two bundles and a host.
BENCHMARK(BM_CheckToStaged)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Starts 1.0, asks it to update and waits until 2.0 reports itself. The new build is not this
// QProcess's child, so the out file is the way to learn that it has started and under which pid.
static void BM_WholeUpdate(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    QProcess v1;
    v1.setProcessEnvironment(w.env("journey"));
    v1.start(w.installed + "/Contents/MacOS/tidewick", {});
    // Waits for the application to come up before it is signalled. The clock starts afterwards,
    // which keeps the launch of 1.0 out of the measured time.
    spinUntil([&] { return readFile(w.out).contains("ready"); }, 20000);
    QElapsedTimer t;
    t.start();
    platform::Signals::post("kxupdate.tidewick-linux-x86_64.checkForUpdates");
    v1.waitForFinished(300000);
    const bool landed = spinUntil([&] { return readFile(w.out).contains("justUpdated 2.0"); }, 120000);
    // Runs from the signal to the poll that saw the new build, so it covers check, download,
    // staging, swap and launch. The counter below holds the updater's own, narrower figure from
    // its log.
    const double all = double(t.elapsed());
    const QString log = readFile(platform::Paths::stateFolder() + "/updater.log");
    const auto took = QRegularExpression(R"(update took ([0-9.]+) s)").match(log);
    const auto pid = QRegularExpression(R"(started 2\.0 \(3\) pid (\d+))").match(readFile(w.out));
    // Comes before the failure check on purpose: the new build would otherwise outlive the
    // benchmark when the log line is missing.
    if (pid.hasMatch()) ::kill(pid.captured(1).toInt(), SIGKILL);
    if (!landed || !took.hasMatch()) {
      state.SkipWithError(("the update did not land: " + log).toStdString().c_str());
      return;
    }
    state.SetIterationTime(all / 1000.0);
    state.counters["update_took_s"] = took.captured(1).toDouble();
  }
}
BENCHMARK(BM_WholeUpdate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Set without a condition, so a platform named by the caller is overridden here.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
