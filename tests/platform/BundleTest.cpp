#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/Bundle.h"

using namespace platform;

TEST(Bundle, TheApplicationFolderIsTheOneHoldingContentsMacOSAndTheProgram) {
  struct Case {
    const char* exe;
    const char* folder;
  };
  const std::vector<Case> cases = {
      {"/Applications/Tidewick.app/Contents/MacOS/tidewick", "/Applications/Tidewick.app"},
      // A copy nested inside another bundle is that copy, never the bundle around it.
      {"/home/u/Applications/Other.app/Contents/Library/Tidewick.app/Contents/MacOS/tidewick",
       "/home/u/Applications/Other.app/Contents/Library/Tidewick.app"},
      {"/opt/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/x", "/opt/Outer.app/Contents/Helpers/Inner.app"},
      {"/home/u/Tidewick.APP/Contents/MacOS/tidewick", "/home/u/Tidewick.APP"},
      {"/home/u/Other.app/Contents/Library/tidewick", ""},  // inside a bundle, but not its program
      {"/home/u/Tidewick.app/Contents/tidewick", ""},       // not in MacOS
      {"/home/u/Tidewick.app/Contents/MacOS/bin/tidewick", ""},
      {"/home/u/build/Tidewick.app/tidewick", ""},
      {"/home/u/.app/Contents/MacOS/tidewick", ""},  // too short to be a bundle
      {"/home/u/Tidewick/Contents/MacOS/tidewick", ""},
      {"/home/u/build/src/core/tidewick", ""},
      {"/Contents/MacOS/tidewick", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Bundle::appFolderOf(c.exe).toStdString(), std::string(c.folder)) << c.exe;
}

TEST(Bundle, ThisProcessOutsideAFolderIsItsResolvedExecutable) {
  EXPECT_FALSE(Bundle::isAppFolder());
  EXPECT_EQ(Bundle::path(), QFileInfo("/proc/self/exe").canonicalFilePath());
  EXPECT_EQ(Bundle::executable(), Bundle::path());
  EXPECT_TRUE(Bundle::info().isEmpty());
  EXPECT_FALSE(Bundle::infoString("CFBundleName"));
}

TEST(Bundle, TheManifestIsKeyEqualsValueLines) {
  QTemporaryDir dir;
  QFile f(dir.filePath("Info"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(
      "# written by the build\nCFBundleName=Tidewick\r\nCFBundleShortVersionString=1.2.0\n\nno equals sign\n=empty "
      "key\n"
      "CFBundleDisplayName=Tide = wick\n");
  f.close();
  const auto info = Bundle::readInfo(f.fileName());
  EXPECT_EQ(info.size(), 3);
  EXPECT_EQ(info.value("CFBundleName"), "Tidewick");
  EXPECT_EQ(info.value("CFBundleShortVersionString"), "1.2.0");
  EXPECT_EQ(info.value("CFBundleDisplayName"), "Tide = wick");
  EXPECT_TRUE(Bundle::readInfo(dir.filePath("missing")).isEmpty());
}

// Run only as the child of TheBundleIsTakenAtStart, a copy inside an application folder: reports
// what it found, after its folder moved.
TEST(BundleChild, DISABLED_Report) {
  const QByteArray moveTo = qgetenv("TW_BUNDLE_MOVE_TO");
  ASSERT_FALSE(moveTo.isEmpty());
  // The folder moves away while we run; the bundle we started from stays our answer.
  ASSERT_TRUE(QFile::rename(Bundle::path(), QString::fromUtf8(moveTo)));
  std::printf("path=%s\nname=%s\n", qPrintable(Bundle::path()),
              qPrintable(Bundle::infoString("CFBundleName").value_or("-")));
}

// A copy started from its bundle, also one nested in another application's bundle, is that
// bundle with its own manifest, and stays so after its folder moves.
TEST(Bundle, TheBundleIsTakenAtStart) {
  for (const char* place : {"", "Other.app/Contents/Library/"}) {
    QTemporaryDir dir;
    const QString bundle = QFileInfo(dir.path()).canonicalFilePath() + "/" + place + "Tidewick.app";
    ASSERT_TRUE(QDir().mkpath(bundle + "/Contents/MacOS"));
    ASSERT_TRUE(QFile::copy(QFileInfo("/proc/self/exe").canonicalFilePath(), bundle + "/Contents/MacOS/tidewick"));
    QFile info(bundle + "/Contents/Info");
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    info.write("CFBundleName=Tidewick\n");
    info.close();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TW_BUNDLE_MOVE_TO", dir.path() + "/Moved.app");
    child.setProcessEnvironment(env);
    child.start(bundle + "/Contents/MacOS/tidewick",
                {"--gtest_also_run_disabled_tests", "--gtest_filter=BundleChild.DISABLED_Report"});
    ASSERT_TRUE(child.waitForFinished(120000)) << place;
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_TRUE(out.contains("path=" + bundle + "\n")) << place << out.toStdString();
    EXPECT_TRUE(out.contains("name=Tidewick\n")) << place << out.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << place << out.toStdString();
  }
}
