#pragma once
#include <unicode/locid.h>
#include <cstdlib>
#include <ctime>

// Pins the process to New York time and US English so texts can be compared exactly.
inline void pinZoneAndLocale() {
  setenv("TZ", "America/New_York", 1);
  tzset();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);
}
