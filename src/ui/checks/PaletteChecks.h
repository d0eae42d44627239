#pragma once
#include <vector>

#include "platform/CheckRow.h"
#include "ui/Theme.h"

namespace Ink {
// The contrast gate: one row per table row, light then dark, then the control that must fail
// (brand gold fill as text on the light ground). Tables are parameters so a broken palette can
// be fed in; the no-argument form uses the palette of ui/Theme.h.
selftest::Rows contrastGate(const std::vector<ContrastRow>& light, const std::vector<ContrastRow>& dark,
                            const RGB& controlForeground, const RGB& controlBackground);
selftest::Rows contrastGate();
// Caution must stay at least 15 degrees of hue from the positive tone, light then dark, and a
// tone against itself must fail.
selftest::Rows hueGapGate(const Pair& positive, const Pair& caution);
selftest::Rows hueGapGate();
}  // namespace Ink
