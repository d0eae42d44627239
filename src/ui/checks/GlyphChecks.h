#pragma once
#include <QStringList>

namespace StatusGlyph {
// Draws both states at twice the point size and proves they draw and differ; empty when so.
QStringList selftest();
}  // namespace StatusGlyph
