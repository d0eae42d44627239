/*
 * Gathers the rows of six checks into one list, in the order of the calls, with the bridge probe
 * last; a failed row stops none of them.
 */
#include "codes/checks/CodeBridgeChecks.h"
#include "codes/checks/CodeBridgeProbe.h"
#include "selftest/Groups.h"

namespace selftest {

Rows groupCodeBridge() {
  Rows rows;
  auto take = [&](Rows more) { rows.insert(rows.end(), more.begin(), more.end()); };
  take(codes::checks::socketLine());
  take(codes::checks::codeStore());
  take(codes::checks::peerHardening());
  take(codes::checks::procArgsLayout());
  take(codes::checks::ownArguments(QStringLiteral("--selftest")));
  take(BridgeProbe::run());
  return rows;
}

}  // namespace selftest
