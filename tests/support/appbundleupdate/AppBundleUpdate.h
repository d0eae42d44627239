#pragma once
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "UpdateHost.h"

namespace platform {
class Defaults;
}

// One update of the real application, as a phase a process test runs:
//   1. prepare(): v1 of this build's tidewick laid out as ~/Applications/Tidewick.app in the
//      HOME of `env` (the environment the test starts the application with) and sealed; v2, the
//      same program with a higher version and build, sealed, zipped and signed by the release
//      tool and served by the update host stand-in; the test profile's own defaults pointed at
//      that host (updateFeedBase, updateKeys, updateTrustPEM).
//   2. The test starts executable() with `env` (after prepare(): the application reads the
//      profile and the updater switch at launch) and calls requestCheck(): the
//      session bus's check signal, posted until the copy's updater says it heard it.
//   3. waitForUpdate(): the bundle at the installed path is v2 and its seal verifies with this
//      run's key, a process runs from it and its updater reports the new version after the
//      swap, the swap script has finished and no staging folder is left.
// The object ends the new copy (and a swap script that never finished) when it goes.
namespace appbundleupdate {

struct Options {
  // This build's programs unless set.
  QString program;
  // v2's program; `program` unless set.
  QString nextProgram;
  QString exchangeTool;
  QString sealTool;
  QString fromVersion = QStringLiteral("1.0");
  QString fromBuild = QStringLiteral("100");
  QString toVersion = QStringLiteral("1.1");
  QString toBuild = QStringLiteral("101");
  // Sets the updater's "Install updates silently, even while I'm using Tidewick" switch, so the
  // background check installs while a window of the application is on screen. Off: the update
  // installs only once the person is not using the application.
  bool installWhileInUse = true;
  // Off: a background check downloads and holds the build and the update card offers it; it
  // installs when the person says so or when the application quits.
  bool autoInstall = true;
  // Off: until offer() the host's feed names v1, the build that runs, as a feed does before a
  // release: the copy's own first check, 20 s after its launch, finds no update then, however
  // long the test takes to reach its update step.
  bool offerAtOnce = true;
};

struct Figures {
  qint64 checkToStagedMs = -1;   // the check starting to the verified build being installed
  qint64 checkToRunningMs = -1;  // the check starting to the new copy reporting its version
  QString updateTook;            // the new copy's own "update took" figure, in seconds
  qint64 bundleBytes = 0;        // the files of the installed bundle
  qint64 archiveBytes = 0;       // the archive the host served
};

class AppBundleUpdate {
 public:
  explicit AppBundleUpdate(QProcessEnvironment env, Options options = {});
  ~AppBundleUpdate();
  AppBundleUpdate(const AppBundleUpdate&) = delete;
  AppBundleUpdate& operator=(const AppBundleUpdate&) = delete;

  // Lays out v1, makes and serves v2, and adds the update entries to the profile's own
  // defaults file (after anything the test wrote there; existing keys stay). False with why.
  bool prepare(QString* why);

  // HOME/Applications/Tidewick.app, and the program in it the test starts.
  QString installedPath() const;
  QString executable() const;
  // The updater log both copies and the swap script append to.
  QString logPath() const;
  QString log() const;
  const updatehost::UpdateHost& host() const { return host_; }

  // Publishes v2's feed (with offerAtOnce off): what a check from now on finds.
  void offer();
  // Posts the check signal every 300 ms until the running copy's updater log says a check
  // started (since offer(), when one was made), for at most `ms`; a signal heard while a check
  // was still running started none, and is posted again. False with why.
  bool requestCheck(int ms, QString* why);
  // Waits at most `ms` for the update to be installed and the new copy running (see above).
  // False with what was still missing and the log.
  bool waitForUpdate(int ms, QString* why);
  // Waits at most `ms` for the update installed at quit: the bundle at the installed path is
  // v2 with a seal of this run's key, the swap script ended without a relaunch, no staging
  // folder is left, and no copy runs. The previous copy waits beside it at .old until a copy of
  // the new build confirms its start.
  bool waitForInstallAtQuit(int ms, QString* why);
  // Waits at most `ms` for a line of the updater log that contains `text`. False with the log.
  bool waitForLog(const QString& text, int ms, QString* why) const;
  // Whether the bundle at the installed path is `version` (`build`) sealed with this run's
  // key, and its folder holds it and `beside` alone. False with why.
  bool inPlace(const QString& version, const QString& build, const QStringList& beside, QString* why) const;

  // The process running from the installed path once waitForUpdate() found it, else -1.
  qint64 newPid() const { return newPid_; }
  Figures figures() const { return figures_; }

 private:
  QString env(const char* name) const;
  QString preferencesFolder() const;
  QString stagingRoot() const;
  bool layOut(const QString& app, const QString& program, const QString& version, const QString& build, QString* why);
  bool writeSettings(const QString& suite, const std::function<bool(platform::Defaults&)>& write, QString* why);
  qint64 findCopy() const;
  void endCopy();

  QProcessEnvironment env_;
  Options options_;
  QTemporaryDir work_;
  updatehost::UpdateHost host_;
  QString publicKey_;
  QString appKey_;
  QString certFile_;
  QByteArray feed_;
  // How much of the updater log was written before offer(): requestCheck() reads what follows.
  qsizetype offeredAt_ = 0;
  QElapsedTimer clock_;
  qint64 checkStartedAt_ = -1;
  qint64 newPid_ = -1;
  Figures figures_;
};

}  // namespace appbundleupdate
