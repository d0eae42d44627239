#pragma once
#include <QString>
#include <functional>

namespace MenuBarPanelAnchor {
// The rule's eight two-display cases: one line per case ("PASS " or "FAIL ", then
// "panel anchor: " and the case's sentence) and the number that failed.
int selftest(const std::function<void(const QString&)>& print);
}  // namespace MenuBarPanelAnchor
