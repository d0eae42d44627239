#pragma once
#include <QString>

namespace Shots {
// "--shot <dir>": renders the named screens in light and dark as PNG files into dir and returns
// 0 when every shot was written, else 1.
int run(const QString& dir);
}  // namespace Shots
