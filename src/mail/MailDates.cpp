// Listing times such as "Oct 23, 8:03pm": New York time, no year.
#include <QMutex>
#include <QTimeZone>
#include <cmath>
#include <memory>

#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "mail/MailLink.h"

namespace MailLink {

namespace {

// Holds the parser and calendar that date() reuses. Both pointers are filled together at the end
// of setup or stay null, so testing format alone is enough.
struct Reader {
  std::unique_ptr<icu::SimpleDateFormat> format;
  std::unique_ptr<icu::GregorianCalendar> calendar;
  QMutex mutex;  // ICU formatters are not safe to share between threads
};

// Built once, on first use, and not deleted, so it stays usable while the process shuts down.
Reader& reader() {
  static Reader* r = [] {
    auto* out = new Reader;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale posix("en_US_POSIX");
    // The year comes last because date() appends it: "Oct 23, 8:03pm" is parsed as "Oct 23, 8:03pm
    // 2025".
    auto fmt = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"MMM d, h:mma yyyy"), posix, status);
    if (U_FAILURE(status)) return out;
    // The format owns the zone from here on.
    fmt->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString(u"America/New_York")));
    icu::DateFormatSymbols symbols(*fmt->getDateFormatSymbols());
    const icu::UnicodeString markers[2] = {icu::UnicodeString(u"am"), icu::UnicodeString(u"pm")};
    symbols.setAmPmStrings(markers, 2);
    fmt->setDateFormatSymbols(symbols);
    // Strict: "Oct 32" or "Feb 29" of a common year is no date, and nothing may be left over.
    fmt->setLenient(false);
    // Tells which year it is in New York: at 03:00 UTC on January 1 it is still the old year
    // there.
    auto cal = std::make_unique<icu::GregorianCalendar>(
        icu::TimeZone::createTimeZone(icu::UnicodeString(u"America/New_York")), posix, status);
    if (U_FAILURE(status)) return out;
    out->format = std::move(fmt);
    out->calendar = std::move(cal);
    return out;
  }();
  return *r;
}

icu::UnicodeString toIcu(const QString& s) {
  return icu::UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()), int32_t(s.size()));
}

}  // namespace

// Picks the year that brings the text nearest to now. Read on January 1, 2025, "Dec 31, 11:50pm"
// is tried in 2024, 2025 and 2026, and 2024 wins.
std::optional<QDateTime> date(const QString& text, const QDateTime& now) {
  Reader& r = reader();
  if (!r.format) return std::nullopt;
  qsizetype a = 0, b = text.size();
  while (a < b && (text[a] == u' ' || text[a] == u'\t')) ++a;
  while (b > a && (text[b - 1] == u' ' || text[b - 1] == u'\t')) --b;
  const QString trimmed = text.mid(a, b - a);
  if (trimmed.isEmpty() || trimmed.size() > 64) return std::nullopt;

  // Setting the calendar and parsing both change shared ICU objects, so the lock is held to the
  // end.
  QMutexLocker lock(&r.mutex);
  UErrorCode status = U_ZERO_ERROR;
  const UDate nowMs = UDate(now.toMSecsSinceEpoch());
  r.calendar->setTime(nowMs, status);
  const int32_t year = r.calendar->get(UCAL_YEAR, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::optional<UDate> best;
  for (int32_t y = year - 1; y <= year + 1; ++y) {
    const icu::UnicodeString candidate = toIcu(trimmed + u' ' + QString::number(y));
    icu::ParsePosition pos(0);
    const UDate d = r.format->parse(candidate, pos);
    // A year in which the day does not exist is skipped, as 2025 is for "Feb 29".
    if (pos.getErrorIndex() != -1 || pos.getIndex() != candidate.length()) continue;
    if (!best || std::fabs(d - nowMs) < std::fabs(*best - nowMs)) best = d;
  }
  if (!best) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(qint64(*best), Qt::UTC);
}

}  // namespace MailLink
