#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

// Widgets offscreen, and a throwaway profile so no view reads or writes the user's settings.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir profile;
  qputenv("TIDEWICK_PROFILE_DIR", profile.path().toUtf8());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
