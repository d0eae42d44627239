#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Processes.h"
#include "selftest/ProfileProbe.h"
#include "support/TempHome.h"

TEST(ProfileProbe, ChildThatCannotStartGivesMinusOneTwice) {
  TempHome home;
  const auto [isolated, control] = Profile::selftestFromParent("/nonexistent/tidewick");
  EXPECT_EQ(isolated, -1);
  EXPECT_EQ(control, -1);
}

// The probe's folder is fresh and its own: a folder planted at the old guessable name
// survives, and nothing of the probe is left behind.
TEST(ProfileProbe, IsolatedAndControlChildrenInAFreshFolder) {
  TempHome home;
  QTemporaryDir tmp;
  const QByteArray savedTmp = qgetenv("TMPDIR");
  qputenv("TMPDIR", tmp.path().toUtf8());
  const QString planted =
      tmp.path() + "/tidewick-profile-selftest-" + QString::number(QCoreApplication::applicationPid());
  ASSERT_TRUE(QDir().mkpath(planted));
  QFile keep(planted + "/keep");
  ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
  keep.close();

  const auto [isolated, control] = Profile::selftestFromParent(appBinary());
  qputenv("TMPDIR", savedTmp);
  EXPECT_EQ(isolated, 0);
  EXPECT_EQ(control, 1);
  EXPECT_TRUE(QFile::exists(planted + "/keep"));
  EXPECT_EQ(QDir(tmp.path()).entryList({"tidewick-profile-selftest-*"}, QDir::AllEntries | QDir::Hidden),
            QStringList{QFileInfo(planted).fileName()});
}
