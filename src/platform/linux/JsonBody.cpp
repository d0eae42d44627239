/*
 * Parses JSON after replacing the numbers that do not fit a qint64 or a double. One pass steps
 * over strings, finds each number token and copies the body only when something must be replaced.
 * Malformed text is left for Qt's parser to report; after a replacement, the error offset counts
 * in the rewritten text.
 */
#include "platform/JsonBody.h"

#include <QString>
#include <charconv>

namespace platform {

QJsonDocument jsonBody(const QByteArray& body, QJsonParseError* error, LongWhole longWhole) {
  QByteArray tamed;
  qsizetype copied = 0;
  // Copied is where the untransferred rest of the body begins, so replacements must come in order.
  // For {"a":1e999} the text up to the colon is appended, then null, and copied stops at the
  // brace.
  auto replace = [&](qsizetype from, qsizetype to, const QByteArray& with) {
    tamed.append(body.constData() + copied, from - copied).append(with);
    copied = to;
  };
  const char* const b = body.constData();
  const qsizetype n = body.size();
  const auto digitAt = [&](qsizetype i) { return i < n && b[i] >= '0' && b[i] <= '9'; };
  // Qt's reading of text (the same in every locale) tells an overflow, infinite, from an
  // underflow, zero.
  const auto outOfRange = [](const char* first, const char* last) -> QByteArray {
    // So 1e999 becomes null and 1e-999 becomes 0.
    return QString::fromLatin1(first, last - first).toDouble() == 0 ? "0" : "null";
  };
  for (qsizetype i = 0; i < n; ++i) {
    if (b[i] == '"') {
      for (++i; i < n && b[i] != '"'; ++i)
        if (b[i] == '\\') ++i;
      continue;
    }
    if (b[i] != '-' && !digitAt(i)) continue;
    // A number: its whole token, whether it has a fraction or an exponent.
    const qsizetype start = i;
    bool whole = true;
    if (b[i] == '-') ++i;
    while (digitAt(i)) ++i;
    if (i < n && b[i] == '.') {
      whole = false;
      for (++i; digitAt(i);) ++i;
    }
    if (i < n && (b[i] == 'e' || b[i] == 'E')) {
      whole = false;
      if (++i < n && (b[i] == '+' || b[i] == '-')) ++i;
      while (digitAt(i)) ++i;
    }
    const char* first = b + start;
    const char* last = b + i;
    // Steps back onto the token's last character, because the loop's own increment follows.
    --i;
    if (whole) {
      qint64 v = 0;
      // 9223372036854775807 fits and stays; one more overflows and is quoted under asText.
      // Otherwise it goes on to the double check, which leaves it alone unless it is too large
      // there too.
      if (std::from_chars(first, last, v).ec != std::errc::result_out_of_range) continue;
      if (longWhole == LongWhole::asText) {
        replace(start, i + 1, '"' + QByteArray(first, last - first) + '"');
        continue;
      }
    }
    double v = 0;
    if (std::from_chars(first, last, v).ec == std::errc::result_out_of_range)
      replace(start, i + 1, outOfRange(first, last));
  }
  if (copied == 0) return QJsonDocument::fromJson(body, error);
  tamed.append(body.constData() + copied, n - copied);
  return QJsonDocument::fromJson(tamed, error);
}

}  // namespace platform
