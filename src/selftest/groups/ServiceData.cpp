/*
 * Runs the service data checks over the fixture packages' dictionaries.
 */
#include "core/Fixtures.h"
#include "core/checks/ServiceChecks.h"
#include "selftest/Groups.h"

namespace selftest {
Rows groupServiceData() { return ServiceChecks::serviceData(Fixtures::packageDicts()); }
}  // namespace selftest
