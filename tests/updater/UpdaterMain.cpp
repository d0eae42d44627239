#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "support/TempHome.h"
#include "support/notifyserver/PrivateBus.h"

// One temporary home for the whole run: the updater fixes its log path and store at first use.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  auto home = std::make_unique<TempHome>();
  qputenv("VOVUD_CAPTURE_DEFAULTS_SUITE", "com.quorvane.kxupdate.tests");
  qunsetenv("KX_UPDATE_OFF");
  QApplication app(argc, argv);
  // The desktop services these suites fake (the screen saver's idle time, a session manager that
  // holds the session awake) go on a bus of their own: on the run's bus a suite beside them would
  // find them, and copies it starts would take the machine for idle or for a GNOME session.
  PrivateBus bus;
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  return rc;
}
