#pragma once
#include "platform/CheckRow.h"

namespace Notices {
// The self-test's notice-card rows: the kit's gate over the samples, then the hue gap between
// the positive and caution tones with its control.
selftest::Rows selfTestRows();
}  // namespace Notices
