/*
 * Counts and cuts text by walking grapheme boundaries, so a letter with its combining marks is one
 * character.
 */
#include "KXNoticeKit/KXNoticeText.h"

#include <QTextBoundaryFinder>

namespace KXNoticeText {

qsizetype characters(const QString& s) {
  if (s.isEmpty()) return 0;
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype count = 0;
  while (f.toNextBoundary() != -1) ++count;
  return count;
}

QString prefix(const QString& s, qsizetype n, qsizetype maxUnits) {
  if (n <= 0 || s.isEmpty()) return {};
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype count = 0;
  qsizetype end = 0;
  qsizetype next;
  while (count < n && (next = f.toNextBoundary()) != -1) {
    // Stops instead of trying later, shorter clusters, so the result remains an unbroken start of
    // s.
    if (next > maxUnits) break;
    end = next;
    ++count;
  }
  return s.left(end);
}

}  // namespace KXNoticeText
