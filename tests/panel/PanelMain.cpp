#include <gtest/gtest.h>

#include <QApplication>

#include "PrivateBus.h"
#include "model/ModelHarness.h"

// Views offscreen; a throwaway profile and a session bus of our own for the live models.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ModelHarness::useThrowawayProfile();
  QApplication app(argc, argv);
  PrivateBus bus;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
