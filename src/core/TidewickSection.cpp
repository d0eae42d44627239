/*
 * Ties each page to its raw text and its position through one ordered list: parsing and numbering
 * both go through allCases(), so a page left out of that list could be neither parsed nor
 * numbered.
 */
#include "core/TidewickSection.h"

namespace TidewickSections {

const QList<TidewickSection>& allCases() {
  static const QList<TidewickSection> all{TidewickSection::today, TidewickSection::packages, TidewickSection::alerts,
                                          TidewickSection::settings};
  return all;
}

QString rawValue(TidewickSection s) {
  switch (s) {
    case TidewickSection::today: return QStringLiteral("today");
    case TidewickSection::packages: return QStringLiteral("packages");
    case TidewickSection::alerts: return QStringLiteral("alerts");
    case TidewickSection::settings: return QStringLiteral("settings");
  }
  return {};
}

std::optional<TidewickSection> fromRawValue(const QString& raw) {
  for (TidewickSection s : allCases())
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

// Zero-based: today gives 0 and settings gives 3. A value outside the list gives -1.
int index(TidewickSection s) { return int(allCases().indexOf(s)); }

}  // namespace TidewickSections
