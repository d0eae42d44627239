/*
 * Drops bidirectional control characters from a text, turns control characters other than the
 * newline into spaces, and caps the length.
 */
#include "platform/OutsideText.h"

#include <algorithm>

namespace platform {

QString outsideText(const QString& text, qsizetype maxCharacters) {
  const qsizetype max = std::max<qsizetype>(maxCharacters, 1);
  QString out;
  out.reserve(std::min(text.size(), max + 1));
  for (qsizetype i = 0; i < text.size() && out.size() <= max; ++i) {
    const char16_t c = text.at(i).unicode();
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) continue;
    out += (c < 0x20 && c != u'\n') || (c >= 0x7F && c <= 0x9F) ? QChar(u' ') : text.at(i);
  }
  if (out.size() <= max) return out;
  // One place is kept for the ellipsis: with max 5, "abcdefg" becomes "abcd…".
  out.truncate(max - 1);
  // The cut may have split a surrogate pair.
  if (!out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
  return out + QChar(0x2026);
}

}  // namespace platform
