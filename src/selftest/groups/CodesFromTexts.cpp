/*
 * Returns the rows of the checks on codes from texts unchanged.
 */
#include "codes/checks/CodeExtractorChecks.h"
#include "selftest/Groups.h"

namespace selftest {
Rows groupCodesFromTexts() { return codes::codesFromTextsChecks(); }
}  // namespace selftest
