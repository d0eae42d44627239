#include <QApplication>

#include "notices/checks/NoticesChecks.h"
#include "selftest/Groups.h"

namespace selftest {
// The kit's panel and drag checks build widgets: they need a widget application. When the
// process has no application object yet, this group makes one (offscreen without a display);
// a plain core application cannot be upgraded, and the checks then report NOT MEASURED.
Rows groupNoticeCards() {
  if (!QCoreApplication::instance()) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tidewick";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
  return Notices::selfTestRows();
}
}  // namespace selftest
