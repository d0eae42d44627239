#pragma once
#include <QDate>
#include <QDateTime>
#include <QString>
#include <optional>

// Times, amounts and the version as every window words them. Output follows the user's
// locale and time zone, except the service's calendar-day texts, which are fixed.
namespace Dates {
// The service's calendar day: "yyyy-MM-dd", Gregorian, in the user's time zone.
QString isoDay(const QDate& day);
QString isoDay(const QDateTime& instant);
// The day a "yyyy-MM-dd" text names, or nothing when it is not one.
std::optional<QDate> parseIsoDay(const QString& text);

// 3pm, 3:05pm, 12am.
QString clock(const QDateTime& instant);
// A clock time when the instant is today, "yesterday", else month and day (no year).
QString shortDate(const QDateTime& instant, const QDateTime& now = QDateTime::currentDateTime());
// Mon, Dec 14
QString weekdayDay(const QDateTime& instant);
QString weekdayDay(const QDate& day);
// Monday, December 14
QString longDate(const QDateTime& instant);
// "just now", "5 min ago", "in 2 hr", ...
QString relative(const QDateTime& date, const QDateTime& now);
// Month and day in the locale's pattern (Dec 14).
QString monthDay(const QDateTime& instant);
// The locale's short time of day, no date (3:05 PM).
QString shortTime(const QDateTime& instant);
}  // namespace Dates

namespace Money {
// An amount in a currency (ISO 4217; US dollars when none), no cents for whole amounts and
// for 1000 or more, half-even rounding.
QString format(double amount, const std::optional<QString>& currency = std::nullopt);
}  // namespace Money

namespace AppInfo {
QString version();
QString build();
// The value when it is a usable text, else the fallback ("0.1.0" for the version, "0" for the build).
QString orFallback(const char* value, const char* fallback);
}  // namespace AppInfo
