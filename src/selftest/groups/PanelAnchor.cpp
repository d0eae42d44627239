/*
 * Reduces the anchor test's failure count to one row that passes at zero; text given to the
 * callback is dropped.
 */
#include "panel/checks/AnchorChecks.h"
#include "selftest/Groups.h"

namespace selftest {
Rows groupPanelAnchor() {
  const int failed = MenuBarPanelAnchor::selftest([](const QString&) {});
  return {{failed == 0, QStringLiteral("panel anchor: opens on the clicked display (%1 failures)").arg(failed)}};
}
}  // namespace selftest
