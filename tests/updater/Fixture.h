#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <memory>

#include "platform/Defaults.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "updater/KXUpdate.h"

// Runs every call queued for the main thread so far, and those they queue in turn: what a
// worker posted before the test looked is delivered, whatever the machine's load.
inline void drainMain() {
  bool ran = false;
  KXUpdate::onMain([&ran] { ran = true; });
  while (!ran) QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// Each test runs on an engine of its own, made fresh: a running bundle under the temporary
// home's Applications folder, an empty store, no hooks, no pending build, the engine's own
// timings. What it leaves behind on disk is removed before the next test starts. A table test
// may call SetUp() again for each case: the engine of the case before is ended first.
class EngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (engine_) EngineTest::TearDown();
    home = QDir::homePath();
    apps = home + "/Applications";
    QDir().mkpath(apps);
    ::chmod(QFile::encodeName(apps).constData(), 0755);
    bundle = apps + "/Tidewick.app";
    // Nothing on disk from an earlier test: no installed copy, no staged build, no log lines.
    QDir(bundle).removeRecursively();
    QDir(platform::Paths::cacheFolder() + "/KXUpdate").removeRecursively();
    info = {{"CFBundleName", "Tidewick"},
            {"CFBundleIdentifier", "com.quorvane.tidewick"},
            {"CFBundleShortVersionString", "2.4.1"},
            {"CFBundleVersion", "318"},
            {"CFBundleExecutable", "tidewick"}};
    engine_ = std::make_unique<KXUpdate::Engine>();
    KXUpdate::useEngine(engine_.get());
    QFile::remove(KXUpdate::logPath());
    KXUpdate::Engine& e = *engine_;
    e.seams.bundlePath = [this] { return bundle; };
    e.seams.runningInfo = [this] { return info; };
    // The account record's home is the machine's; the test's temporary one stands in for it.
    e.seams.home = [this] { return home; };
    e.config.appKey = "tidewick-linux-x86_64";
    e.config.feedBase = "https://127.0.0.1:1";
    e.config.pinnedKeys = {QString(64, u'a')};
    KXUpdate::defaults().clear();
    platform::Log::setCapture(true);
  }
  void TearDown() override {
    // The update queue's work ends first (a wait it is in, such as a question nobody answered,
    // ends at once); then what it queued for the main thread runs into inert hooks and seams,
    // since the test's own may hold variables that are gone. Ending the engine joins its queues
    // and drops whatever it queued after that.
    if (!engine_) return;
    KXUpdate::Engine& e = *engine_;
    e.stop();
    e.updateQueue().sync([] {});
    e.hooks = {};
    e.seams.install = [](const QString&, bool, bool, const QString&, qint64) {};
    e.seams.alert = [](const QString&, const QString&) {};
    e.seams.confirm = [](const QString&, qint64, std::function<void(bool)> answer) { answer(false); };
    e.seams.terminate = [] {};
    drainMain();
    KXUpdate::flushLog();
    engine_.reset();
    KXUpdate::useEngine(nullptr);
    platform::Log::setCapture(false);
  }

  // The installed bundle on disk, with the Info values given.
  void installBundle(const QString& version = "2.4.1", const QString& build = "318") {
    QDir().mkpath(bundle + "/Contents/MacOS");
    QFile f(bundle + "/Contents/Info");
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QStringLiteral("CFBundleIdentifier=com.quorvane.tidewick\nCFBundleShortVersionString=%1\nCFBundleVersion=%"
                           "2\nCFBundleExecutable=tidewick\n")
                .arg(version, build)
                .toUtf8());
  }

  static QString logText() {
    KXUpdate::flushLog();
    QFile f(KXUpdate::logPath());
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }

  QString home, apps, bundle;
  QMap<QString, QString> info;

 private:
  std::unique_ptr<KXUpdate::Engine> engine_;
};
