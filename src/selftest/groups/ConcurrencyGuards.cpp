#include "core/checks/LoginItemPushChecks.h"
#include "mail/checks/MailChecks.h"
#include "mail/checks/MailWatcherRaces.h"
#include "selftest/Groups.h"

namespace selftest {

// The sign-in sheet's continuation guard, the e-mail watcher's races, the open-at-login push.
Rows groupConcurrencyGuards() {
  Rows rows{MailChecks::continuationGuard()};
  const QDateTime d = MailChecks::referenceTime();
  const Rows races = MailWatcherRaces::run(d, MailChecks::sampleRow(d));
  rows.insert(rows.end(), races.begin(), races.end());
  rows.push_back(LoginItemPush::check());
  return rows;
}

}  // namespace selftest
