// The real application updates itself: v1 in a temporary ~/Applications, pointed by its test
// profile at the update host stand-in, hears the check signal, installs v2 and v2 starts.
#include <gtest/gtest.h>

#include <signal.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

#include "AppBundleUpdate.h"
#include "StandIn.h"
#include "foundation/Processes.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "support/Need.h"

namespace {
QString readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
}  // namespace

// HOME, the XDG folders, the runtime folder and the test profile of the test's own, with the
// profile pointing the service at the stand-in, as scripts/run does.
class AppUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.root.isValid());
    world.env.insert("TIDEWICK_LOG_STDERR", "1");
    const QString noRecord = world.accountAtHome();
    NEED(noRecord.toStdString());
    ASSERT_TRUE(service.start());
    const QString profile = world.env.value("TIDEWICK_PROFILE_DIR");
    ASSERT_TRUE(Settings::apiBase.set(*Profile::storeOf(profile), QString::fromStdString(service.apiBase())));
  }
  AppWorld world;
  standin::StandIn service;
};

TEST_F(AppUpdate, ACheckSignalInstallsTheNewBuildIntoApplicationsAndItStarts) {
  QTemporaryDir& root = world.root;
  const QProcessEnvironment env = world.env;
  appbundleupdate::AppBundleUpdate update(env);
  QString why;
  ASSERT_TRUE(update.prepare(&why)) << why.toStdString();

  const QString err = root.filePath("v1.err");
  QProcess v1;
  v1.setProcessEnvironment(env);
  v1.setStandardOutputFile(root.filePath("v1.out"));
  v1.setStandardErrorFile(err);
  v1.start(update.executable(), {});
  ASSERT_TRUE(v1.waitForStarted(120000));

  const bool checked = update.requestCheck(120000, &why);
  ASSERT_TRUE(checked) << why.toStdString() << "\nv1 said:\n" << readFile(err).toStdString();
  const bool updated = update.waitForUpdate(120000, &why);
  ASSERT_TRUE(updated) << why.toStdString() << "\nv1 said:\n" << readFile(err).toStdString();
  // v1 quit for the update: the swap script waited for it to end.
  ASSERT_TRUE(v1.waitForFinished(120000));
  EXPECT_EQ(v1.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(v1.exitCode(), 0);

  const QString said = readFile(err);
  EXPECT_TRUE(said.contains("demo: updates come from the local host at " + update.host().base())) << said.toStdString();
  // The copy names itself by its bundle's Info, not by what the program was compiled as.
  EXPECT_TRUE(said.contains("launched 1.0 (100) from " + update.installedPath())) << said.toStdString();
  EXPECT_GT(update.newPid(), 0);

  const appbundleupdate::Figures f = update.figures();
  std::printf(
      "app update: check to staged %lld ms, check to the new copy running %lld ms, update took %s s, bundle %lld "
      "bytes, "
      "archive %lld bytes\n",
      qlonglong(f.checkToStagedMs), qlonglong(f.checkToRunningMs), qPrintable(f.updateTook), qlonglong(f.bundleBytes),
      qlonglong(f.archiveBytes));
}

// Starts v1 from the installed bundle, its output to files, and has it check for the update now.
void startAndCheck(appbundleupdate::AppBundleUpdate& update, const QProcessEnvironment& env, QProcess& v1,
                   const QString& err) {
  QString why;
  v1.setProcessEnvironment(env);
  v1.setStandardOutputFile(QFileInfo(err).path() + "/v1.out");
  v1.setStandardErrorFile(err);
  v1.start(update.executable(), {});
  ASSERT_TRUE(v1.waitForStarted(120000));
  ASSERT_TRUE(update.requestCheck(120000, &why)) << why.toStdString() << "\nv1 said:\n" << readFile(err).toStdString();
}

// A build held while the update card offers it is installed when the session ends the
// application with SIGTERM: the card goes with the application instead of refusing the quit.
TEST_F(AppUpdate, SigtermWhileTheCardIsUpQuitsAndInstallsTheHeldBuild) {
  appbundleupdate::Options options;
  options.autoInstall = false;
  appbundleupdate::AppBundleUpdate update(world.env, options);
  QString why;
  ASSERT_TRUE(update.prepare(&why)) << why.toStdString();

  const QString err = world.root.filePath("v1.err");
  QProcess v1;
  startAndCheck(update, world.env, v1, err);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(update.waitForLog("app: update card shown for v1.1", kPatienceMs, &why)) << why.toStdString();

  ::kill(pid_t(v1.processId()), SIGTERM);
  // Bounds a hang only: the quit itself takes a moment.
  ASSERT_TRUE(v1.waitForFinished(kPatienceMs)) << "v1 ran on after SIGTERM; it said:\n"
                                               << readFile(err).toStdString() << "\nlog:\n"
                                               << update.log().toStdString();
  EXPECT_EQ(v1.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(v1.exitCode(), 0);
  EXPECT_TRUE(update.log().contains(", no relaunch")) << update.log().toStdString();
  EXPECT_TRUE(update.waitForInstallAtQuit(kPatienceMs, &why)) << why.toStdString();
}

// A new build that dies three seconds after each start never confirms it came up: the swap
// script rolls it back and opens the previous copy, which is whole and in place again.
TEST_F(AppUpdate, ANewBuildThatDiesSoonAfterItStartsIsRolledBack) {
  appbundleupdate::Options options;
  options.nextProgram = QStringLiteral(KX_TESTAPP);
  world.env.insert("KXU_TEST_DIE_AFTER_MS", "3000");
  appbundleupdate::AppBundleUpdate update(world.env, options);
  QString why;
  ASSERT_TRUE(update.prepare(&why)) << why.toStdString();

  const QString err = world.root.filePath("v1.err");
  QProcess v1;
  startAndCheck(update, world.env, v1, err);
  if (HasFatalFailure()) return;
  // The previous copy, opened again, says the swap did not take.
  ASSERT_TRUE(update.waitForLog("app: swap to v1.1 did not take (attempt 1 of 3); still running v1.0", 240000, &why))
      << why.toStdString();
  const QString log = update.log();
  EXPECT_TRUE(log.contains("shim: the relaunched copy exited before it confirmed its start (attempt 1)"))
      << log.toStdString();
  EXPECT_TRUE(log.contains("shim: rolled back: the previous bundle is at " + update.installedPath() + " again"))
      << log.toStdString();
  // The new build never confirmed; the previous copy, opened again, is waited for as the new one was
  // and confirms with the same line, after the rollback.
  EXPECT_FALSE(log.left(log.indexOf("shim: rolled back")).contains("shim: relaunched OK")) << log.toStdString();
  EXPECT_TRUE(update.waitForLog("shim: opened the previous bundle", kPatienceMs, &why)) << why.toStdString();
  EXPECT_TRUE(update.inPlace("1.0", "100", {}, &why)) << why.toStdString();
}
