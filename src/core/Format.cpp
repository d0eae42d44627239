#include "core/Format.h"

#include <QLocale>
#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/ucurr.h>

#include "BuildConfig.h"

namespace {

QString fromIcu(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

icu::UnicodeString toIcu(const QString& s) {
  return icu::UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()), int32_t(s.size()));
}

// The user's locale. A session started with LANG=C or POSIX gives ICU's en_US_POSIX, whose
// patterns are for machines ("$ 1849"); people in such a session read en_US best.
icu::Locale userLocale() {
  icu::Locale locale = icu::Locale::getDefault();
  if (std::strcmp(locale.getVariant(), "POSIX") == 0) return icu::Locale(locale.getLanguage(), locale.getCountry());
  return locale;
}

// The locale times and dates are written in. ICU takes its default from the language
// (LC_MESSAGES), but a desktop's region settings write the time format apart, into LC_TIME: a
// 24-hour desktop in English is LANG=en_US with LC_TIME=en_GB. LC_ALL still overrides both.
icu::Locale timeLocale() {
  const QByteArray all = qgetenv("LC_ALL");
  const QByteArray time = qgetenv("LC_TIME");
  if (!all.isEmpty() || time.isEmpty()) return userLocale();
  // "de_DE.UTF-8@euro": the language and region, without the encoding and modifier.
  const QByteArray name = time.left(time.indexOf('.') >= 0 ? time.indexOf('.') : time.indexOf('@'));
  if (name.isEmpty() || name == "C" || name == "POSIX") return userLocale();
  const icu::Locale locale = icu::Locale::createCanonical(name.constData());
  return locale.isBogus() ? userLocale() : locale;
}

// The locale's best pattern for a skeleton, in the same zone Qt calls local. Building a pattern
// generator reads the locale's whole calendar data (milliseconds of a launch), so each thread
// keeps what it built for a locale, zone and skeleton; nullptr where ICU could not build one.
const icu::SimpleDateFormat* formatFor(const char* skeleton) {
  const icu::Locale locale = timeLocale();
  const QByteArray zoneId = QTimeZone::systemTimeZoneId();
  const std::string key = std::string(locale.getName()) + '|' + zoneId.toStdString() + '|' + skeleton;
  thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formats;
  thread_local std::map<std::string, std::unique_ptr<icu::DateTimePatternGenerator>> generators;
  if (auto it = formats.find(key); it != formats.end()) return it->second.get();

  std::unique_ptr<icu::SimpleDateFormat> made;
  UErrorCode status = U_ZERO_ERROR;
  auto& gen = generators[locale.getName()];
  if (!gen) gen.reset(icu::DateTimePatternGenerator::createInstance(locale, status));
  if (gen && U_SUCCESS(status)) {
    const icu::UnicodeString pattern = gen->getBestPattern(icu::UnicodeString(skeleton), status);
    if (U_SUCCESS(status)) {
      made = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
      if (U_FAILURE(status)) made.reset();
    }
  }
  if (made)
    made->adoptTimeZone(zoneId.isEmpty()
                            ? icu::TimeZone::createDefault()
                            : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId.constData())));
  return formats.emplace(key, std::move(made)).first->second.get();
}

QString withSkeleton(const QDateTime& instant, const char* skeleton) {
  const icu::SimpleDateFormat* fmt = formatFor(skeleton);
  if (!fmt) return instant.toLocalTime().toString(QStringLiteral("MMM d"));
  icu::UnicodeString out;
  fmt->format(UDate(instant.toMSecsSinceEpoch()), out);
  return fromIcu(out);
}

// Cents are padded only as far as the currency itself has them: 12.5 yen stays "¥12.5".
int centsShown(const icu::CurrencyUnit& unit) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t digits = ucurr_getDefaultFractionDigits(unit.getISOCurrency(), &status);
  return U_FAILURE(status) ? 2 : std::clamp(int(digits), 0, 2);
}

}  // namespace

namespace Dates {

QString isoDay(const QDate& day) { return day.toString(QStringLiteral("yyyy-MM-dd")); }
QString isoDay(const QDateTime& instant) { return isoDay(instant.toLocalTime().date()); }

std::optional<QDate> parseIsoDay(const QString& text) {
  if (text.size() != 10) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    const QChar c = text[i];
    if ((i == 4 || i == 7) ? c != u'-' : !(c >= u'0' && c <= u'9')) return std::nullopt;
  }
  const QDate d(text.left(4).toInt(), text.mid(5, 2).toInt(), text.mid(8, 2).toInt());
  if (!d.isValid()) return std::nullopt;
  return d;
}

QString clock(const QDateTime& instant) {
  const QTime t = instant.toLocalTime().time();
  const int hour = t.isValid() ? t.hour() : 0;
  const int minute = t.isValid() ? t.minute() : 0;
  const int dial = hour % 12 == 0 ? 12 : hour % 12;
  const char* suffix = hour < 12 ? "am" : "pm";
  if (minute != 0) return QString::asprintf("%d:%02d%s", dial, minute, suffix);
  return QString::asprintf("%d%s", dial, suffix);
}

QString monthDay(const QDateTime& instant) { return withSkeleton(instant, "MMMd"); }
QString shortTime(const QDateTime& instant) { return withSkeleton(instant, "jmm"); }

QString shortDate(const QDateTime& instant, const QDateTime& now) {
  const QDate day = instant.toLocalTime().date();
  const QDate today = now.toLocalTime().date();
  if (day == today) return clock(instant);
  if (day == today.addDays(-1)) return QStringLiteral("yesterday");
  return monthDay(instant);
}

QString weekdayDay(const QDateTime& instant) { return withSkeleton(instant, "EEEMMMd"); }
QString weekdayDay(const QDate& day) { return weekdayDay(day.startOfDay()); }
QString longDate(const QDateTime& instant) { return withSkeleton(instant, "EEEEMMMMd"); }

QString relative(const QDateTime& date, const QDateTime& now) {
  qint64 ms = 0;
  // Instants so far apart that the distance does not fit are simply "far": show the date.
  if (__builtin_sub_overflow(now.toMSecsSinceEpoch(), date.toMSecsSinceEpoch(), &ms) || ms == INT64_MIN)
    return monthDay(date);
  const qint64 m = (ms < 0 ? -ms : ms) / 60000;
  if (ms < 0) {
    if (m == 0) return QStringLiteral("in under a minute");
    if (m < 60) return QStringLiteral("in %1 min").arg(m);
    if (m < 1440) return QStringLiteral("in %1 hr").arg(m / 60);
    return monthDay(date);
  }
  if (m == 0) return QStringLiteral("just now");
  if (m < 60) return QStringLiteral("%1 min ago").arg(m);
  if (m < 1440) return QStringLiteral("%1 hr ago").arg(m / 60);
  return shortDate(date, now);
}

}  // namespace Dates

namespace Money {

QString format(double amount, const std::optional<QString>& currency) {
  const QString code = currency.value_or(QStringLiteral("USD"));
  const bool whole = std::isfinite(amount) && amount == std::trunc(amount);
  const bool noCents = whole || amount >= 1000;
  UErrorCode status = U_ZERO_ERROR;
  QString out;
  if (code.size() == 3) {
    icu::CurrencyUnit unit(toIcu(code).getTerminatedBuffer(), status);
    if (U_SUCCESS(status)) {
      auto fmt = icu::number::NumberFormatter::withLocale(userLocale())
                     .unit(unit)
                     .roundingMode(UNUM_ROUND_HALFEVEN)
                     .precision(noCents ? icu::number::Precision::integer()
                                        : icu::number::Precision::minMaxFraction(centsShown(unit), 2));
      const icu::UnicodeString s = fmt.formatDouble(amount, status).toString(status);
      if (U_SUCCESS(status)) out = fromIcu(s);
    }
  }
  if (out.isEmpty()) out = QStringLiteral("$") + QString::number(amount, 'g', QLocale::FloatingPointShortest);
  return out;
}

}  // namespace Money

namespace AppInfo {

QString orFallback(const char* value, const char* fallback) {
  const QString v = value ? QString::fromUtf8(value).trimmed() : QString();
  return v.isEmpty() ? QString::fromUtf8(fallback) : v;
}

QString version() { return orFallback(TIDEWICK_VERSION, "0.1.0"); }
QString build() { return orFallback(TIDEWICK_BUILD, "0"); }

}  // namespace AppInfo
