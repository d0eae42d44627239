#include <gtest/gtest.h>

#include <QCoreApplication>

#include "support/notifyserver/PrivateBus.h"

// The journey runs on a session bus of its own: its tray host, notification server and the
// accessibility bus behind it never meet another suite's.
int main(int argc, char** argv) {
  PrivateBus bus;
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (!bus.ok()) {
    std::fprintf(stderr, "journey: no private session bus (dbus-daemon is missing: scripts/setup installs dbus)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
