#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include "platform/Defaults.h"
#include "platform/Log.h"
#include "updater/KXUpdate.h"

// Puts the engine back to a fresh process's state between tests: a running bundle under the
// temporary home's Applications folder, an empty store, no hooks, no pending build.
class EngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    home = QDir::homePath();
    apps = home + "/Applications";
    QDir().mkpath(apps);
    ::chmod(QFile::encodeName(apps).constData(), 0755);
    bundle = apps + "/Tidewick.app";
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
    KXUpdate::flushLog();
    KXUpdate::seams() = {};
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
};
