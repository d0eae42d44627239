#include "core/Fixtures.h"
#include "core/ServiceChecks.h"
#include "selftest/Groups.h"

namespace selftest {
Rows groupServiceData() { return ServiceChecks::serviceData(Fixtures::packageDicts()); }
}  // namespace selftest
