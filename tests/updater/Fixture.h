#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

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
  while (!ran) QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
}

// Puts the engine back to a fresh process's state between tests: a running bundle under the
// temporary home's Applications folder, an empty store, no hooks, no pending build. Each test
// leaves nothing behind for the next, in whatever order they run: the work it queued has run,
// the timings it shortened and a quit it asked for are taken back.
class EngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    home = QDir::homePath();
    apps = home + "/Applications";
    QDir().mkpath(apps);
    ::chmod(QFile::encodeName(apps).constData(), 0755);
    bundle = apps + "/Tidewick.app";
    // Nothing on disk from an earlier test: no installed copy, no staged build, no log lines.
    QDir(bundle).removeRecursively();
    QDir(platform::Paths::cacheFolder() + "/KXUpdate").removeRecursively();
    KXUpdate::flushLog();
    QFile::remove(KXUpdate::logPath());
    info = {{"CFBundleName", "Tidewick"},
            {"CFBundleIdentifier", "com.quorvane.tidewick"},
            {"CFBundleShortVersionString", "2.4.1"},
            {"CFBundleVersion", "318"},
            {"CFBundleExecutable", "tidewick"}};
    KXUpdate::Seams& s = KXUpdate::seams();
    s = {};
    s.bundlePath = [this] { return bundle; };
    s.runningInfo = [this] { return info; };
    KXUpdate::defaults().clear();
    {
      QMutexLocker lock(&KXUpdate::stateLock());
      KXUpdate::state() = {};
    }
    KXUpdate::onStatus = [](const QString&) {};
    KXUpdate::onPendingUpdate = [](const QString&) {};
    KXUpdate::onJustUpdated = [](const QString&) {};
    KXUpdate::onNewerBuildInstalled = [](const QString&) {};
    KXUpdate::shouldDeferInstall = [] { return false; };
    KXUpdate::appKey = "tidewick-linux-x86_64";
    KXUpdate::feedBase = "https://127.0.0.1:1";
    KXUpdate::pinnedKeys = {QString(64, u'a')};
    platform::Log::setCapture(true);
  }
  void TearDown() override {
    // The update queue's work ends first (a wait it is in, such as a question nobody answered,
    // ends at once); then what is still queued for the main thread runs into inert hooks and
    // seams, since the test's own may hold variables that are gone.
    KXUpdate::shutdown();
    KXUpdate::q().sync([] {});
    KXUpdate::onStatus = [](const QString&) {};
    KXUpdate::onPendingUpdate = [](const QString&) {};
    KXUpdate::onJustUpdated = [](const QString&) {};
    KXUpdate::onNewerBuildInstalled = [](const QString&) {};
    KXUpdate::shouldDeferInstall = [] { return false; };
    KXUpdate::Seams& s = KXUpdate::seams();
    s.install = [](const QString&, bool, bool, const QString&, qint64) {};
    s.alert = [](const QString&, const QString&) {};
    s.confirm = [](const QString&, qint64, std::function<void(bool)> answer) { answer(false); };
    s.terminate = [] {};
    drainMain();
    KXUpdate::flushLog();
    s = {};
    KXUpdate::resumeAfterShutdown();
    KXUpdate::firstCheckDelayMs = kFresh.firstCheckDelayMs;
    KXUpdate::retryDelayMs = kFresh.retryDelayMs;
    KXUpdate::confirmTimeoutSeconds = kFresh.confirmTimeoutSeconds;
    KXUpdate::feedTimeoutSeconds = kFresh.feedTimeoutSeconds;
    KXUpdate::downloadTimeoutSeconds = kFresh.downloadTimeoutSeconds;
    {
      QMutexLocker lock(&KXUpdate::stateLock());
      KXUpdate::state() = {};
    }
    platform::Log::setCapture(false);
  }

  // The installed bundle on disk, with the Info values given.
  void installBundle(const QString& version = "2.4.1", const QString& build = "318") {
    QDir().mkpath(bundle + "/Contents/MacOS");
    QFile f(bundle + "/Contents/Info");
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QStringLiteral("CFBundleIdentifier=com.quorvane.tidewick\nCFBundleShortVersionString=%1\nCFBundleVersion=%2\nCFBundleExecutable=tidewick\n")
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
  // The timings as the engine starts with them, read before any test changed one.
  struct Timings {
    int firstCheckDelayMs, retryDelayMs, confirmTimeoutSeconds, feedTimeoutSeconds, downloadTimeoutSeconds;
  };
  static inline const Timings kFresh = {KXUpdate::firstCheckDelayMs, KXUpdate::retryDelayMs, KXUpdate::confirmTimeoutSeconds,
                                        KXUpdate::feedTimeoutSeconds, KXUpdate::downloadTimeoutSeconds};
};
