// The real application updates itself: v1 in a temporary ~/Applications, pointed by its test
// profile at the update host stand-in, hears the check signal, installs v2 and v2 starts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

#include "AppBundleUpdate.h"
#include "StandIn.h"
#include "foundation/Processes.h"
#include "platform/Profile.h"

namespace {
QString readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
}  // namespace

TEST(AppUpdate, ACheckSignalInstallsTheNewBuildIntoApplicationsAndItStarts) {
  // HOME, the XDG folders, the runtime folder and the test profile of the test's own.
  AppWorld world;
  ASSERT_TRUE(world.root.isValid());
  QTemporaryDir& root = world.root;
  world.env.insert("TIDEWICK_LOG_STDERR", "1");
  const QProcessEnvironment env = world.env;

  // The profile points the service at the stand-in, as scripts/run does.
  standin::StandIn service;
  ASSERT_TRUE(service.start());
  const QString profile = env.value("TIDEWICK_PROFILE_DIR");
  QDir().mkpath(profile + "/Preferences");
  QFile suite(profile + "/Preferences/" + Profile::suiteFor(profile) + ".json");
  ASSERT_TRUE(suite.open(QIODevice::WriteOnly));
  suite.write(QStringLiteral(R"({"apiBase": {"string": "%1"}})").arg(QString::fromStdString(service.apiBase())).toUtf8());
  suite.close();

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
  std::printf("app update: check to staged %lld ms, check to the new copy running %lld ms, update took %s s, bundle %lld bytes, "
              "archive %lld bytes\n",
              qlonglong(f.checkToStagedMs), qlonglong(f.checkToRunningMs), qPrintable(f.updateTook), qlonglong(f.bundleBytes),
              qlonglong(f.archiveBytes));
}
