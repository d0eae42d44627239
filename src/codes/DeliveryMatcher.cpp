#include "codes/DeliveryMatcher.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <utility>
#include <vector>

namespace codes {
namespace {

constexpr qsizetype kMinText = 12;  // a text must be longer than 11 characters

QRegularExpression pattern(const char* p) {
  QRegularExpression re(QString::fromLatin1(p),
                        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  re.optimize();
  return re;
}

const std::vector<QRegularExpression>& trackingPatterns() {
  static const std::vector<QRegularExpression> all = [] {
    std::vector<QRegularExpression> out;
    for (const char* p : {"\\b1Z[0-9A-Z]{16}\\b", "\\b9[2-5][0-9]{20,24}\\b", "\\bTBA[0-9]{9,14}\\b",
                          "\\b[0-9]{12}\\b|\\b[0-9]{15}\\b"}) {
      QRegularExpression re = pattern(p);
      if (re.isValid()) out.push_back(re);
    }
    return out;
  }();
  return all;
}

// A standalone ten-digit number followed later on its line by the word dhl: a DHL waybill.
// As one pattern with a look-ahead, each number would read on to the end of its line, and a
// line of numbers would take time in the square of its length. Here the last "dhl" of a line
// is found once, and a number counts when it ends before it. Only a line feed ends a line, as
// for the pattern's ".".
bool hasDhlNumber(const QString& text) {
  static const QRegularExpression number = pattern("\\b[0-9]{10}\\b"), carrier = pattern("\\bdhl\\b");
  QRegularExpressionMatchIterator numbers = number.globalMatch(text);
  QRegularExpressionMatchIterator carriers = carrier.globalMatch(text);
  qsizetype lineEnd = -1;      // where the line of the last number read ends
  qsizetype lastCarrier = -1;  // where that line's last "dhl" starts; -1 when it has none
  qsizetype ahead = -1;        // a "dhl" already read that lies on a later line
  while (numbers.hasNext()) {
    const qsizetype end = numbers.next().capturedEnd();
    if (end > lineEnd) {
      lineEnd = text.indexOf(u'\n', end);
      if (lineEnd < 0) lineEnd = text.size();
      lastCarrier = -1;
      while (ahead >= 0 || carriers.hasNext()) {
        const qsizetype at = ahead >= 0 ? std::exchange(ahead, -1) : carriers.next().capturedStart();
        if (at >= lineEnd) {
          ahead = at;
          break;
        }
        lastCarrier = at;
      }
    }
    if (lastCarrier >= end) return true;
  }
  return false;
}

bool hasAtLeastCharacters(const QString& s, qsizetype n) {
  if (s.size() < n) return false;
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, s);
  qsizetype count = 0;
  while (count < n && f.toNextBoundary() != -1) ++count;
  return count >= n;
}

bool isAsciiDigit(QChar c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(QChar c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z'); }

}  // namespace

namespace DeliveryMatcher {
// What lies beyond kMaxText is never read, so a huge text costs no more than a long one.
QString head(const QString& text) {
  if (text.size() <= kMaxText) return text;
  QString s = text.left(kMaxText);
  if (s.back().isHighSurrogate()) s.chop(1);
  return s;
}

const QStringList& rejectPhrases() {
  static const QStringList p = {"verification code",
                                "verify your",
                                "passcode",
                                "one-time",
                                "one time code",
                                "security code",
                                "login code",
                                "sign-in code",
                                "sign in code",
                                "your code is",
                                "code is:",
                                "otp",
                                "2fa",
                                "password",
                                "pin is",
                                "do not share this code"};
  return p;
}

const QStringList& shipmentPhrases() {
  static const QStringList p = {"delivered",
                                "out for delivery",
                                "shipped",
                                "has shipped",
                                "on its way",
                                "on the way",
                                "tracking",
                                "track your",
                                "in transit",
                                "arriving",
                                "arrives",
                                "delivery",
                                "package",
                                "your order",
                                "order #",
                                "order number",
                                "order confirmed",
                                "picked up",
                                "delayed",
                                "exception",
                                "label created",
                                "will arrive",
                                "estimated delivery",
                                "ready for pickup",
                                "return",
                                "refund",
                                "shipment",
                                "parcel"};
  return p;
}

bool isBusinessSender(const QString& sender, const PackageSources& sources) {
  const QString s = PackageSources::normalizeSender(sender);
  if (sources.senders.contains(s)) return true;
  if (s.contains('@')) return true;
  if (s.isEmpty()) return false;
  if (!std::all_of(s.begin(), s.end(), isAsciiDigit)) return true;
  if (s.size() >= 4 && s.size() <= 6) return true;
  if (s.size() == 10) {
    static const QStringList tollFree = {"800", "833", "844", "855", "866", "877", "888"};
    return tollFree.contains(s.left(3));
  }
  return false;
}

bool knownSender(const QString& sender, const PackageSources& sources) {
  const QString s = PackageSources::normalizeSender(sender);
  if (sources.senders.contains(s)) return true;
  const qsizetype at = s.indexOf('@');
  if (at < 0) return false;
  const QString domain = s.mid(at + 1);
  for (const QString& listed : sources.senders) {
    if (!listed.contains('.')) continue;
    if (domain == listed) return true;
    if (domain.size() > listed.size() && domain.endsWith(listed) && domain.at(domain.size() - listed.size() - 1) == '.')
      return true;
  }
  return false;
}

// A plain search with a boundary check on either side: the same answer as a word-bounded
// pattern per name, without compiling a thousand patterns for every text.
bool mentionsName(const QString& lowerText, const QStringList& names) {
  for (const QString& name : names) {
    if (name.isEmpty()) continue;
    qsizetype from = 0;
    while (true) {
      const qsizetype at = lowerText.indexOf(name, from);
      if (at < 0) break;
      const qsizetype end = at + name.size();
      const bool leftOk = at == 0 || !isAsciiAlnum(lowerText.at(at - 1));
      const bool rightOk = end == lowerText.size() || !isAsciiAlnum(lowerText.at(end));
      if (leftOk && rightOk) return true;
      from = at + 1;
    }
  }
  return false;
}

bool isDeliveryShaped(const QString& sender, const QString& whole, const PackageSources& sources) {
  const QString text = head(whole);
  const QString lower = text.toLower();
  if (!hasAtLeastCharacters(lower, kMinText)) return false;
  if (!isBusinessSender(sender, sources)) return false;
  for (const QString& p : rejectPhrases())
    if (lower.contains(p)) return false;
  bool shipment = false;
  for (const QString& p : shipmentPhrases())
    if (lower.contains(p)) {
      shipment = true;
      break;
    }
  if (!shipment) return false;
  if (knownSender(sender, sources)) return true;
  if (mentionsName(lower, sources.names)) return true;
  for (const QRegularExpression& re : trackingPatterns())
    if (re.match(text).hasMatch()) return true;
  return hasDhlNumber(text);
}

}  // namespace DeliveryMatcher
}  // namespace codes
