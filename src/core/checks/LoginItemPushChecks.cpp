#include "core/checks/LoginItemPushChecks.h"

#include <QStringList>

#include "core/LoginItemPush.h"

namespace LoginItemPush {

selftest::Row check() {
  using S = Status;
  struct Case {
    Facts facts;
    bool push;
  };
  const Case cases[] = {
      {{true, true, false, false, S::notRegistered}, true},     {{true, true, false, false, S::notFound}, true},
      {{true, true, false, false, S::enabled}, false},           // already on
      {{true, true, false, false, S::requiresApproval}, false},  // waiting for the user
      {{true, true, false, true, S::notRegistered}, false},      // pushed once: the user turned it off
      {{false, true, false, false, S::notRegistered}, false},    // not an installed copy
      {{true, false, false, false, S::notRegistered}, false},    // the gate's trap: no item
      {{true, true, true, false, S::notRegistered}, false},      // a demo model
  };
  QStringList wrong;
  int i = 0;
  for (const Case& c : cases) {
    ++i;
    if (shouldRegister(c.facts) != c.push) wrong << QString::number(i);
  }
  QString name = QStringLiteral(
      "open at login: pushed once for a never-registered app (notRegistered or notFound), never over an existing "
      "setting or a past push");
  if (!wrong.isEmpty()) name += QStringLiteral(" (wrong in case %1)").arg(wrong.join(QStringLiteral(", ")));
  return {wrong.isEmpty(), name};
}

}  // namespace LoginItemPush
