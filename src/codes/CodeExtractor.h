#pragma once
#include <QString>
#include <optional>

namespace codes {

struct FoundCode {
  QString code;
  QString from;  // the service's name, "" when none was found
  bool operator==(const FoundCode&) const = default;
};

// Finds one-time sign-in codes in texts and e-mail. Leans towards no code over a wrong one:
// a code phrase must be near the digits, and numbers that are plainly something else (orders,
// cards, amounts, times, phones, dates, door codes) are rejected by what surrounds them.
// Positions and windows count UTF-16 units. Stateless; the patterns are compiled once and
// shared, so every function may run on any thread.
namespace CodeExtractor {
std::optional<FoundCode> extract(const QString& text, const QString& sender);
QString serviceName(const QString& text, const QString& sender);
QString clean(const QString& name);
std::optional<QString> codeFromRun(const QString& run);
// First 16 hex digits of SHA-256 of the guid, or of "rowid:<n>" when the guid is empty.
QString id(const QString& guid, qint64 rowid);
}  // namespace CodeExtractor

}  // namespace codes
