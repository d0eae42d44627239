#include <gtest/gtest.h>

#include <QApplication>

#include "PrivateBus.h"

// Widgets for the launch code, offscreen; a session bus of our own for the notification peers.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  PrivateBus bus;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
