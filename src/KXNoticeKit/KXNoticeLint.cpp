/*
 * Checks a notice's wording against house rules on length, spelling and phrasing, and returns the
 * breaches as messages in a fixed order. The content is left unchanged, and an empty list means
 * that no rule matched. Phrase and spelling tests run on lowercased copies, so capitals make no
 * difference to them.
 */
#include "KXNoticeKit/KXNoticeLint.h"

#include "KXNoticeKit/KXNoticeText.h"

namespace KXNoticeLint {

const QStringList& ukSpellings() {
  static const QStringList list{"cancelled", "colour",    "behaviour", "centre",    "licence", "organise",
                                "recognise", "favourite", "analyse",   "catalogue", " grey",   "judgement",
                                "travelled", "towards",   "programme", "customise"};
  return list;
}

namespace {
QString trimSpacesTabs(const QString& s) {
  qsizetype a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.mid(a, b - a);
}
}  // namespace

QStringList violations(const KXNoticeContent& c) {
  QStringList out;
  const QString lowerBody = c.body.toLower();
  // The joining spaces keep words of neighbouring fields apart, and let a body that opens with
  // "Grey" match the list entry that begins with a space.
  const QString lowerAll = (c.title + " " + c.body + " " + c.keysNote).toLower();
  if (trimSpacesTabs(c.title).isEmpty()) out << "empty title";
  // The limit itself passes: 38 characters are accepted, 39 are reported.
  if (const auto n = KXNoticeText::characters(c.title); n > 38)
    out << QStringLiteral("title over 38 characters (%1): it wraps").arg(n);
  if (const auto n = KXNoticeText::characters(c.body); n > 160)
    out << QStringLiteral("body over 160 characters (%1): the card becomes a letter").arg(n);
  const QChar emDash(0x2014);
  if (c.title.contains(emDash) || c.body.contains(emDash) || c.keysNote.contains(emDash)) out << "em dash";
  if (lowerBody.contains("currently")) out << "'currently' (the card shows the state; the sentence need not)";
  if (lowerBody.startsWith("type ") || lowerBody.startsWith("press "))
    out << "body opens with an instruction to type (use keycaps)";
  if (lowerBody.contains(", like ") || lowerBody.contains("e.g.")) out << "hypothetical example in the body";
  // Matches parts of words, so "colours" is reported as 'colour'; trimming removes the leading
  // space one entry carries.
  for (const QString& w : ukSpellings())
    if (lowerAll.contains(w)) out << "UK spelling '" + w.trimmed() + "'";
  if (c.title.endsWith('!') || c.body.contains('!')) out << "exclamation mark";
  for (const QString& k : c.keys)
    if (KXNoticeText::characters(k) > 18) out << "keycap '" + k + "' is a sentence, not a key";
  return out;
}

}  // namespace KXNoticeLint
