#pragma once
#include <QList>
#include <QString>
#include <optional>

// The main window's pages, in the order the View menu and its shortcuts number them.
enum class TidewickSection { today, packages, alerts, settings };

namespace TidewickSections {
const QList<TidewickSection>& allCases();
QString rawValue(TidewickSection s);
// Exact raw values only; anything else is none.
std::optional<TidewickSection> fromRawValue(const QString& raw);
int index(TidewickSection s);
}  // namespace TidewickSections
