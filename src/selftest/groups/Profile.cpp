/*
 * Turns two child exit codes into rows: the isolated run must exit with 0 and the control with
 * exactly 1, so any other code fails either row.
 */
#include "selftest/Groups.h"
#include "selftest/ProfileProbe.h"

namespace selftest {
Rows groupProfile() {
  const auto [isolated, control] = Profile::selftestFromParent();
  return {
      {isolated == 0,
       QStringLiteral("capture profile: a run with TIDEWICK_PROFILE_DIR reads nothing of the login's (child exit %1)")
           .arg(isolated)},
      {control == 1,
       QStringLiteral("capture profile control: the same probe without the variable must fail (child exit %1)")
           .arg(control)},
  };
}
}  // namespace selftest
