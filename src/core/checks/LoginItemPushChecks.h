#pragma once
#include "platform/CheckRow.h"

namespace LoginItemPush {
// The rule over a table of cases: one row, ok when every case gives the expected answer.
selftest::Row check();
}  // namespace LoginItemPush
