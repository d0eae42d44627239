/*
 * Compares the exact texts produced for times, dates, money and version strings. The fixture pins
 * zone and locale before each test, because local times and ICU patterns would otherwise depend on
 * the machine. Two tests then change process-wide state themselves, the time locale variables or
 * the ICU default, and put neutral values back at their end.
 */
#include <gtest/gtest.h>

#include "Pinned.h"
#include "core/Format.h"

class Format : public ::testing::Test {
 protected:
  void SetUp() override { pinZoneAndLocale(); }
  static QDateTime at(int h, int m, int s = 0) { return QDateTime(QDate(2026, 12, 14), QTime(h, m, s)); }
};

TEST_F(Format, Clock) {
  // Minutes are left out when they are zero, and seconds are cut, not rounded: 14:05:59 stays
  // 2:05pm.
  const std::pair<QDateTime, const char*> cases[] = {{at(0, 0), "12am"},      {at(12, 0), "12pm"},
                                                     {at(12, 30), "12:30pm"}, {at(9, 0), "9am"},
                                                     {at(21, 5), "9:05pm"},   {at(14, 5, 59), "2:05pm"}};
  for (const auto& [t, text] : cases) EXPECT_EQ(Dates::clock(t), text) << text;
}

TEST_F(Format, RelativeBoundaries) {
  const QDateTime now = at(15, 0);
  // Keys are seconds before now, so negative ones lie in the future. Units are cut down: 3599
  // seconds ahead is 59 min and 7140 seconds ago is 1 hr. From 86400 seconds on, the text names a
  // day instead.
  const std::pair<qint64, const char*> cases[] = {{-59, "in under a minute"},
                                                  {-60, "in 1 min"},
                                                  {-(59 * 60 + 59), "in 59 min"},
                                                  {-3600, "in 1 hr"},
                                                  {-(23 * 3600 + 59 * 60), "in 23 hr"},
                                                  {-86400, "Dec 15"},
                                                  {0, "just now"},
                                                  {59, "just now"},
                                                  {61, "1 min ago"},
                                                  {119 * 60, "1 hr ago"},
                                                  {86400, "yesterday"},
                                                  {3 * 86400, "Dec 11"}};
  for (const auto& [secondsAgo, text] : cases)
    EXPECT_EQ(Dates::relative(now.addSecs(-secondsAgo), now), text) << secondsAgo;
}

TEST_F(Format, Dates) {
  const QDateTime now = at(15, 0);
  EXPECT_EQ(Dates::shortDate(at(8, 0), now), "8am");
  // Only 16 hours before now, yet "yesterday": the calendar day decides, not the elapsed time.
  EXPECT_EQ(Dates::shortDate(at(23, 0).addDays(-1), now), "yesterday");
  EXPECT_EQ(Dates::weekdayDay(now), "Mon, Dec 14");
  EXPECT_EQ(Dates::longDate(now), "Monday, December 14");
  EXPECT_EQ(Dates::isoDay(QDate(2026, 1, 5)), "2026-01-05");
  EXPECT_EQ(Dates::parseIsoDay("2026-02-28"), QDate(2026, 2, 28));
  // In order: a day February lacks, a month without its leading zero, ten characters with the
  // wrong layout, and plain text.
  for (const char* bad : {"2026-02-30", "2026-2-28", "20260228xx", "soon"})
    EXPECT_FALSE(Dates::parseIsoDay(bad)) << bad;
}

// Times and dates follow the desktop's time locale (LC_TIME, which a desktop's region settings
// write apart from the language), not the language's: a 24-hour desktop reads 15:00.
TEST_F(Format, TimesFollowTheDesktopsTimeLocale) {
  struct Case {
    const char *lcAll, *lcTime, *time, *day;
  };
  const Case cases[] = {
      {"", "", "3:00\u202FPM", "Mon, Dec 14"},
      {"", "en_GB.UTF-8", "15:00", "Mon, 14 Dec"},
      {"", "de_DE.UTF-8@euro", "15:00", "Mo., 14. Dez."},
      {"", "C.UTF-8", "3:00\u202FPM", "Mon, Dec 14"},
      {"en_US.UTF-8", "en_GB.UTF-8", "3:00\u202FPM", "Mon, Dec 14"},
  };
  for (const Case& c : cases) {
    // An empty LC_ALL counts as unset and lets LC_TIME decide; a filled one wins, as in the last
    // case. Both change while the process runs, so the formatter must not keep a locale from an
    // earlier call.
    setenv("LC_ALL", c.lcAll, 1);
    setenv("LC_TIME", c.lcTime, 1);
    const std::string label = std::string("LC_ALL=") + c.lcAll + " LC_TIME=" + c.lcTime;
    EXPECT_EQ(Dates::shortTime(at(15, 0)), QString::fromUtf8(c.time)) << label;
    EXPECT_EQ(Dates::weekdayDay(at(15, 0)), QString::fromUtf8(c.day)) << label;
    // The times the design fixes keep their form.
    EXPECT_EQ(Dates::clock(at(15, 0)), "3pm") << label;
  }
  setenv("LC_ALL", "", 1);
  setenv("LC_TIME", "", 1);
}

TEST_F(Format, Money) {
  // Cents show as two digits or not at all, and the larger amounts here are rounded to whole
  // units. Ties go to the even neighbour: 1000.5 gives 1,000, 1001.5 gives 1,002 and 0.125 gives
  // 0.12.
  const std::tuple<double, std::optional<QString>, const char*> cases[] = {
      {20, std::nullopt, "$20"}, {19.99, "USD", "$19.99"},  {12.5, "USD", "$12.50"},
      {1000.5, "USD", "$1,000"}, {1001.5, "USD", "$1,002"}, {1234.56, "USD", "$1,235"},
      {0.125, "USD", "$0.12"},   {12, "EUR", "€12"},        {12.5, "JPY", "¥12.5"}};
  for (const auto& [amount, code, text] : cases) EXPECT_EQ(Money::format(amount, code), text) << text;
  EXPECT_EQ(Money::format(5, QString("bogus")), "$5");
}

// A session with LANG=C still reads like a person's English, not ICU's machine patterns.
TEST_F(Format, PosixLocaleReadsAsEnglish) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US_POSIX"), status);
  EXPECT_EQ(Money::format(1849, QString("USD")), "$1,849");
  EXPECT_EQ(Dates::weekdayDay(at(15, 0)), "Mon, Dec 14");
  // The ICU default belongs to the whole process, so tests outside this fixture would inherit the
  // POSIX locale.
  pinZoneAndLocale();
}

TEST_F(Format, VersionFallbacks) {
  EXPECT_EQ(AppInfo::orFallback(nullptr, "0.1.0"), "0.1.0");
  EXPECT_EQ(AppInfo::orFallback("", "0"), "0");
  EXPECT_EQ(AppInfo::orFallback("2.3.4", "0.1.0"), "2.3.4");
  EXPECT_FALSE(AppInfo::version().isEmpty());
}
