#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include "PrivateBus.h"

// Widgets for the launch code, offscreen; a session bus of our own for the notification peers.
int main(int argc, char** argv) {
  // The suites write settings: into a profile of their own, never the user's.
  QTemporaryDir profile;
  qputenv("TIDEWICK_PROFILE_DIR", profile.path().toUtf8());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  PrivateBus bus;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
