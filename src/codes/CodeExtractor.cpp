/*
 * Finds the sign-in code in a message and names the service it belongs to. Extraction first
 * collects the places where telling phrases occur and gives up if there are none; then it gathers
 * digit runs and G- codes as candidates, drops those whose surroundings mark them as something
 * else, and scores the rest by distance to the nearest phrase. The lowest score wins, and the name
 * comes from the text or, failing that, from the sender. Patterns and word lists sit in one table
 * that is built on first use and only read afterwards. Positions are UTF-16 offsets throughout, so
 * text repairs must never change its length.
 */
#include "codes/CodeExtractor.h"

#include <QCryptographicHash>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <limits>
#include <vector>

#include "codes/DeliveryMatcher.h"
#include "codes/PackageSources.h"

namespace codes {
namespace {

constexpr int kWindowBefore = 40;
constexpr int kRunDistance = 60;
constexpr int kGoogleDistance = 1060;
// Subtracted from a G- code's distance. At distance 200 it scores -800 and beats every plain run,
// whose score is at least 0; at 1060, the furthest allowed, it scores 60, level with a plain run
// at its own limit.
constexpr int kGoogleOffset = 1000;
constexpr int kPreferredLength = 6;
constexpr int kNameLimit = 40;

constexpr auto kInsensitive =
    QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kSensitive = QRegularExpression::UseUnicodePropertiesOption;

QRegularExpression compiled(const QString& pattern, QRegularExpression::PatternOptions options) {
  QRegularExpression re(pattern, options);
  re.optimize();
  return re;
}

bool isWordChar(QChar c) { return c.isLetterOrNumber(); }

struct Tables {
  std::vector<QRegularExpression> phrases;
  QRegularExpression runs, google;
  QRegularExpression notACodeBefore, otherCodeBefore, dateBefore, unitAfter;
  std::vector<QRegularExpression> namePatterns;  // bracketLead, colonLead, yourName, nameCode
  QRegularExpression trailingOneTime;
  QHash<QString, QString> shortCodes;
  QSet<QString> generic;

  Tables() {
    // The delivery matcher's reject phrases serve here as positive evidence that a code is near,
    // so a change to that list also changes what is extracted.
    QStringList literal = DeliveryMatcher::rejectPhrases();
    literal << "is your"
            << "use code"
            << "enter"
            << "code:"
            << "your code"
            << "code is"
            << "verification"
            << "authentication code"
            << "access code";
    for (const QString& p : literal) {
      QString pattern = QRegularExpression::escape(p);
      // A word boundary is added only at an edge that is a letter or digit. After "code:" it would
      // demand a word character right behind the colon, and "code: 1234" would no longer match.
      // Phrases must not be empty, because both edges are read.
      if (isWordChar(p.front())) pattern.prepend("\\b");
      if (isWordChar(p.back())) pattern.append("\\b");
      QRegularExpression re = compiled(pattern, kInsensitive);
      if (re.isValid()) phrases.push_back(re);
    }
    // Allows one to three words between "your" and "code", as in "your Acme Bank code", which the
    // fixed phrases miss.
    QRegularExpression owned =
        compiled(QStringLiteral("\\byour\\s+(?:[a-z0-9&'.-]+\\s+){1,3}(?:code|passcode|pin)\\b"), kInsensitive);
    if (owned.isValid()) phrases.push_back(owned);

    // The lookarounds refuse digits that belong to a price, path, time or decimal. When the end is
    // refused, matching backs off by whole groups: in "482913 10:30" the colon rules out "482913
    // 10", so the run becomes "482913". A full stop ending a sentence is accepted, since no digit
    // follows it.
    runs = compiled(QStringLiteral("(?<![A-Za-z0-9$€£¥#@/.,:+_*•·-])[0-9]+(?:[ -][0-9]+)*"
                                   "(?![A-Za-z0-9/%:_€£¥]|[.,][0-9])"),
                    kSensitive);
    // Needs its own pattern because the run pattern refuses digits that follow a hyphen.
    google = compiled(QStringLiteral("(?<![A-Za-z0-9])G-([0-9]{6})(?![A-Za-z0-9])"), kSensitive);
    notACodeBefore =
        compiled(QStringLiteral("(?:order|tracking|track|ref|reference|confirmation|invoice|account|acct|ending|"
                                "ending in|ends in|card|no\\.|number|zip|unit|suite|apt|usd|eur|gbp|cad|aud|jpy|"
                                "chf|mxn)\\s*[:#]?\\s*$"),
                 kInsensitive);
    // Unlike the pattern above, this lets up to 20 characters stand between the word and the run,
    // so "gate code is 4821" is caught; a full stop or line break ends its reach.
    otherCodeBefore =
        compiled(QStringLiteral("\\b(?:door|gate|lockbox|lock box|garage|alarm|keypad|wi-?fi|parking|locker|"
                                "confirmation|reservation|booking|itinerary|gift card|promo|coupon|discount)\\b"
                                "[^.\\n]{0,20}$"),
                 kInsensitive);
    // Catches the year in "May 5, 2024"; applied only to four-character codes.
    dateBefore = compiled(QStringLiteral("(?:jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\\.?"
                                         "\\s+[0-9]{1,2}(?:st|nd|rd|th)?,?\\s*$"),
                          kInsensitive);
    // Anchored at the run's end by the match option rather than "^", so the text after the
    // run is never copied.
    unitAfter = compiled(QStringLiteral("\\s*(?:minutes?|mins?|hours?|hrs?|seconds?|secs?|days?|usd|eur|gbp|"
                                        "cad|aud|jpy|chf|mxn|dollars|euros|am|pm|points|miles)\\b"),
                         kInsensitive);

    // The order of these patterns is their priority: a usable name from an earlier one wins even
    // if a later one would match nearer the start of the text. They are case-sensitive because the
    // capital letter is what marks a name.
    namePatterns.push_back(compiled(QStringLiteral("^\\s*(?:<#>\\s*)?\\[([^\\]\\n]{2,30})\\]"), kSensitive));
    namePatterns.push_back(compiled(
        QStringLiteral("^\\s*(?:<#>\\s*)?([A-Z][A-Za-z0-9&'.]*(?:\\s[A-Z][A-Za-z0-9&'.]*){0,2}):\\s"), kSensitive));
    namePatterns.push_back(compiled(
        QStringLiteral("(?:^|[^A-Za-z])[Yy]our\\s+([A-Z][A-Za-z0-9&'.-]*(?:\\s+[A-Z][A-Za-z0-9&'.-]*){0,2})\\s+"
                       "(?i:(?:verification|security|login|sign-in|sign in|one-time|one time|authentication|"
                       "access|confirmation)\\s+)?(?i:code|passcode|pin)\\b"),
        kSensitive));
    namePatterns.push_back(
        compiled(QStringLiteral("\\b([A-Z][A-Za-z0-9&'.-]+)\\s+(?i:verification|security|login|sign-in|one-time|"
                                "authentication)\\s+(?i:code)\\b"),
                 kSensitive));
    // "Your Chase One Time code" captures "Chase One Time"; neither "one" nor "time" is in the
    // generic list, so the pair has to be cut off as a unit.
    trailingOneTime = compiled(QStringLiteral("\\s+one[\\s-]+time$"), kInsensitive);

    shortCodes = {{"22000", "Google"},   {"262966", "Amazon"}, {"24273", "Chase"},  {"93557", "Wells Fargo"},
                  {"32665", "Facebook"}, {"40404", "X"},       {"729725", "PayPal"}};
    // Entries must be lower case, because words are lowered before the lookup.
    for (const char* w :
         {"your",   "the",          "this",     "a",       "an",      "use",      "enter", "code",
          "codes",  "verification", "security", "login",   "sign-in", "one-time", "alert", "reminder",
          "notice", "message",      "msg",      "account", "is",      "do",       "don't", "authentication",
          "access", "confirmation", "passcode", "pin",     "otp",     "here",     "new",   "temporary"})
      generic.insert(QString::fromLatin1(w));
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// PCRE refuses subjects with unpaired surrogates; swapping each for U+FFFD keeps every
// position where it was.
QString pairedSurrogates(const QString& s) {
  QString out;
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s.at(i);
    bool lone = false;
    if (c.isHighSurrogate()) lone = !(i + 1 < s.size() && s.at(i + 1).isLowSurrogate());
    else if (c.isLowSurrogate()) lone = !(i > 0 && s.at(i - 1).isHighSurrogate());
    if (!lone) {
      // Steps over the low half of a valid pair.
      if (c.isHighSurrogate()) ++i;
      continue;
    }
    // The copy is made only at the first lone surrogate; well-formed text is returned without one.
    if (out.isNull()) out = s;
    out[i] = QChar::ReplacementCharacter;
  }
  return out.isNull() ? s : out;
}

qsizetype graphemeCount(const QString& s) {
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype n = 0;
  while (f.toNextBoundary() != -1) ++n;
  return n;
}

QString firstGraphemes(const QString& s, qsizetype limit) {
  // A grapheme takes at least one UTF-16 unit, so a string this short cannot exceed the limit.
  if (s.size() <= limit) return s;
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype n = 0, end = 0;
  while (n < limit) {
    const qsizetype next = f.toNextBoundary();
    if (next == -1) break;
    end = next;
    ++n;
  }
  return s.left(end);
}

// Half-open: `end` is the offset just past the last character.
struct Range {
  qsizetype start, end;
};

// Phrase ranges sorted by start, with the furthest end among each prefix, so a candidate's
// distance takes two binary searches instead of a pass over every phrase (long e-mails).
class PhraseIndex {
 public:
  explicit PhraseIndex(std::vector<Range> ranges) : ranges_(std::move(ranges)) {
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    qsizetype furthest = std::numeric_limits<qsizetype>::min();
    // The phrase that starts last need not end last: for 0-30 and 5-10 the stored ends are 30 and
    // 30, so a run at 20 is still seen to lie inside the first.
    for (const Range& r : ranges_) maxEnd_.push_back(furthest = std::max(furthest, r.end));
  }
  bool empty() const { return ranges_.empty(); }

  // A phrase starting before the candidate's end counts 0 when it reaches past the
  // candidate's start, else the gap back to its end; one starting at or after the end counts
  // the gap forward to its start. The smallest over all phrases.
  qsizetype distance(qsizetype s, qsizetype e) const {
    // For a run at 20-26 and phrases at 0-12 and 30-35, the gap back is 8 and the gap forward is
    // 4, so the result is 4.
    qsizetype best = std::numeric_limits<qsizetype>::max();
    const auto after =
        std::lower_bound(ranges_.begin(), ranges_.end(), e, [](const Range& r, qsizetype v) { return r.start < v; });
    const qsizetype before = after - ranges_.begin();
    if (before > 0) {
      const qsizetype furthest = maxEnd_[before - 1];
      best = s < furthest ? 0 : s - furthest;
    }
    if (after != ranges_.end()) best = std::min(best, after->start - e);
    return best;
  }

 private:
  std::vector<Range> ranges_;
  std::vector<qsizetype> maxEnd_;
};

struct Candidate {
  QString code;
  qsizetype score;
  qsizetype start;
};

// Lower score first, then a six-character code, then the earlier position. A full tie returns
// false, so the candidate already held stays.
bool beats(const Candidate& c, const Candidate& best) {
  if (c.score != best.score) return c.score < best.score;
  const bool six = c.code.size() == kPreferredLength, bestSix = best.code.size() == kPreferredLength;
  if (six != bestSix) return six;
  return c.start < best.start;
}

bool matchesWindow(const QRegularExpression& re, const QString& text, qsizetype runStart) {
  const qsizetype from = std::max<qsizetype>(0, runStart - kWindowBefore);
  // The text is cut at the run's start so that "$" in the patterns means "directly before the
  // run".
  QString window = text.mid(from, runStart - from);
  // The cut can split a surrogate pair and leave its low half in front, which PCRE would refuse;
  // the match would then fail and the run would slip through the filter.
  if (!window.isEmpty() && window.front().isLowSurrogate()) window[0] = QChar::ReplacementCharacter;
  return re.match(window).hasMatch();
}

}  // namespace

namespace CodeExtractor {

// Decides from the grouping of the digits alone whether a run can be a code, and returns it
// without separators. A single group must have 4 to 8 digits; several groups must pass the shape
// tests below.
std::optional<QString> codeFromRun(const QString& run) {
  QStringList groups;
  QString group;
  for (QChar c : run) {
    if (c == ' ' || c == '-') {
      if (!group.isEmpty()) groups << group;
      group.clear();
    } else {
      group.append(c);
    }
  }
  if (!group.isEmpty()) groups << group;
  if (groups.isEmpty()) return std::nullopt;
  std::vector<qsizetype> len;
  qsizetype total = 0;
  for (const QString& g : groups) {
    len.push_back(g.size());
    total += g.size();
  }
  if (groups.size() == 1) {
    if (total >= 4 && total <= 8) return groups.front();
    return std::nullopt;
  }
  const std::vector<qsizetype>& shape = len;
  if (shape == std::vector<qsizetype>{3, 4} || shape == std::vector<qsizetype>{3, 3, 4} ||
      shape == std::vector<qsizetype>{1, 3, 3, 4})
    return std::nullopt;
  // Ten or eleven digits are taken as a phone number. Without this, "12345678 90" would reach the
  // last rule and yield 12345678.
  if (total == 10 || total == 11) return std::nullopt;
  const bool hyphen = run.contains('-'), space = run.contains(' ');
  if (hyphen && !space && len.size() == 3) {
    if (len[0] == 4 && len[1] <= 2 && len[2] <= 2) return std::nullopt;
    if (len[0] <= 2 && len[1] <= 2 && len[2] == 4) return std::nullopt;
  }
  const bool same = std::all_of(len.begin(), len.end(), [&](qsizetype l) { return l == len.front(); });
  // Equal groups are one code written in parts: "482 913" and "48-29-13" both give 482913, while
  // three groups of four exceed the limit of 8 digits.
  if (same && len.front() >= 2 && len.front() <= 4 && total >= 4 && total <= 8) return groups.join(QString());
  if (hyphen) return std::nullopt;
  // What is left is separated by spaces only, and may be a code next to a stray short number.
  // "482913 10" gives 482913; "482913 100" is refused because the other group has more than two
  // digits, and two groups of code length are refused as ambiguous.
  int codeGroups = 0;
  qsizetype which = -1;
  bool othersShort = true;
  for (qsizetype i = 0; i < qsizetype(len.size()); ++i) {
    if (len[i] >= 4 && len[i] <= 8) {
      ++codeGroups;
      which = i;
    } else if (len[i] > 2) {
      othersShort = false;
    }
  }
  if (codeGroups == 1 && othersShort) return groups.at(which);
  return std::nullopt;
}

// Reduces a captured name to its distinctive words. An empty result means nothing but generic
// words or unwanted characters was left, and the caller then looks further.
QString clean(const QString& name) {
  const Tables& t = tables();
  QString s = pairedSurrogates(name);
  s.remove(t.trailingOneTime);
  QString kept;
  kept.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    char32_t cp = s.at(i).unicode();
    qsizetype width = 1;
    if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
      cp = QChar::surrogateToUcs4(s.at(i), s.at(i + 1));
      width = 2;
    }
    const QChar::Category cat = QChar::category(cp);
    // Combining marks count as letters, so an accent stored as a separate character stays with its
    // base.
    const bool letter = QChar::isLetter(cp) || cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining ||
                        cat == QChar::Mark_Enclosing;
    const bool keep = letter || QChar::isDigit(cp) || cp == ' ' || cp == '&' || cp == '\'' || cp == '.' || cp == '-';
    if (keep) kept.append(s.mid(i, width));
    i += width - 1;
  }
  QStringList words;
  for (const QString& w : kept.split(' ', Qt::SkipEmptyParts))
    if (!t.generic.contains(w.toLower())) words << w;
  QString joined = words.join(' ');
  // Trimming comes after the generic words are gone, since their removal can expose punctuation:
  // "Acme - Security" becomes "Acme -" and then "Acme".
  qsizetype a = 0, b = joined.size();
  auto trim = [](QChar c) { return c == ' ' || c == '.' || c == '-'; };
  while (a < b && trim(joined.at(a))) ++a;
  while (b > a && trim(joined.at(b - 1))) --b;
  return firstGraphemes(joined.mid(a, b - a), kNameLimit);
}

QString serviceName(const QString& text0, const QString& sender) {
  const Tables& t = tables();
  const QString text = pairedSurrogates(text0);
  for (const QRegularExpression& re : t.namePatterns) {
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
      QString name = clean(it.next().captured(1));
      // "Your security code" captures just "Your", which cleans to empty, so the search moves on
      // to the next match or pattern.
      if (!name.isEmpty()) return name;
    }
  }
  // An unknown sender gives an empty string, so callers must accept a code without a service name.
  return t.shortCodes.value(PackageSources::normalizeSender(sender));
}

std::optional<FoundCode> extract(const QString& text0, const QString& sender) {
  const Tables& t = tables();
  const QString text = pairedSurrogates(text0);
  std::vector<Range> ranges;
  for (const QRegularExpression& re : t.phrases) {
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
      const auto m = it.next();
      ranges.push_back({m.capturedStart(), m.capturedEnd()});
    }
  }
  // Without a phrase no number counts as a code, however much it looks like one.
  if (ranges.empty()) return std::nullopt;
  const PhraseIndex phrases(std::move(ranges));

  std::optional<Candidate> best;
  auto consider = [&](Candidate c) {
    if (!best || beats(c, *best)) best = std::move(c);
  };

  auto g = t.google.globalMatch(text);
  while (g.hasNext()) {
    const auto m = g.next();
    const qsizetype d = phrases.distance(m.capturedStart(), m.capturedEnd());
    if (d > kGoogleDistance) continue;
    // Only the six digits become the code, but distance and position are those of the whole match
    // including "G-".
    consider({m.captured(1), d - kGoogleOffset, m.capturedStart()});
  }

  auto r = t.runs.globalMatch(text);
  while (r.hasNext()) {
    const auto m = r.next();
    const std::optional<QString> code = codeFromRun(m.captured(0));
    if (!code) continue;
    const qsizetype s = m.capturedStart(), e = m.capturedEnd();
    if (matchesWindow(t.notACodeBefore, text, s)) continue;
    if (matchesWindow(t.otherCodeBefore, text, s)) continue;
    // Longer codes skip this test because a year has four digits.
    if (graphemeCount(*code) == 4 && matchesWindow(t.dateBefore, text, s)) continue;
    // The text's surrogates are paired already; checking the whole text again for every run
    // would make a long e-mail quadratic.
    if (t.unitAfter
            .match(
                text, e, QRegularExpression::NormalMatch,
                QRegularExpression::AnchorAtOffsetMatchOption | QRegularExpression::DontCheckSubjectStringMatchOption)
            .hasMatch())
      continue;
    const qsizetype d = phrases.distance(s, e);
    if (d > kRunDistance) continue;
    // In "Your code is 482913" the phrase "code is" ends at 12 and the run starts at 13, so the
    // score is at most 1. The position is that of the whole run, even when the code is a later
    // group in it.
    consider({*code, d, s});
  }

  if (!best) return std::nullopt;
  return FoundCode{best->code, serviceName(text, sender)};
}

// The same message always gets the same id: the first 8 bytes of the hash, as 16 hex digits. The
// row number matters only when the guid is empty, and its prefix keeps it apart from a guid that
// is the same bare number.
QString id(const QString& guid, qint64 rowid) {
  const QString key = guid.isEmpty() ? QStringLiteral("rowid:") + QString::number(rowid) : guid;
  const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.left(8).toHex());
}

}  // namespace CodeExtractor
}  // namespace codes
