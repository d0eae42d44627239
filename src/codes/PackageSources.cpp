/*
 * Gathers delivery senders and brand names from a JSON value of unknown shape and merges them with
 * a fixed list. A recursive walk looks at object keys to tell sender lists from name lists, brings
 * each text to a common form and drops those that are too short. If anything usable remains, the
 * built-in entries are added and the result is labelled with the host it came from. Matching
 * depends on both sides having the same form, so senders from elsewhere should go through
 * normalizeSender before they are compared.
 */
#include "codes/PackageSources.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include "BuildConfig.h"

namespace codes {
namespace {

// The caps apply to downloaded entries alone. The built-in ones are merged afterwards, so a full
// download cannot push them out.
constexpr qsizetype kMaxSenders = 1000;
constexpr qsizetype kMaxNames = 1000;
constexpr qsizetype kMinSender = 4;  // longer than 3 after normalisation
constexpr qsizetype kMinName = 3;    // longer than 2
// Deeper nesting is ignored: a hostile file must not run the walk off the stack.
constexpr int kMaxDepth = 32;

const QStringList& senderKeys() {
  static const QStringList k = {"sms",        "sender", "senders", "short_code", "short_codes",
                                "shortcodes", "phone",  "phones",  "from",       "numbers"};
  return k;
}
const QStringList& nameKeys() {
  static const QStringList k = {"name", "names", "alias", "aliases", "brand", "display_name", "keywords"};
  return k;
}

// A key matches as a whole or when a listed word stands at its start or end, set off by an
// underscore: "sms_list" and "support_phone" match, "smslist" does not. The size tests keep at()
// inside the key.
bool isSenderKey(const QString& key) {
  for (const QString& k : senderKeys()) {
    if (key == k) return true;
    if (key.size() > k.size() && key.startsWith(k) && key.at(k.size()) == '_') return true;
    if (key.size() > k.size() && key.endsWith(k) && key.at(key.size() - k.size() - 1) == '_') return true;
  }
  return false;
}

// Short codes may come as JSON numbers. A whole number below 1e15 is printed through qint64, so
// 28777 gives "28777" and a long phone number never turns into exponent form.
QString numberText(double d) {
  if (d == std::floor(d) && std::abs(d) < 1e15) return QString::number(qint64(d));
  return QString::number(d, 'g', 17);
}

// Flattens strings, numbers and nested arrays into out. Objects, booleans and null add nothing
// here; walk looks inside the objects by their own keys.
void textsOf(const QJsonValue& v, QStringList& out, int depth) {
  if (depth > kMaxDepth) return;
  if (v.isString()) out << v.toString();
  else if (v.isDouble()) out << numberText(v.toDouble());
  else if (v.isArray())
    for (const QJsonValue e : v.toArray()) textsOf(e, out, depth + 1);
}

struct Walk {
  QSet<QString> senders;
  QStringList names;

  void addSenders(const QJsonValue& v, int depth) {
    QStringList texts;
    textsOf(v, texts, depth);
    for (const QString& t : texts) {
      // The set holds distinct senders, so repeats do not use up the cap.
      if (senders.size() >= kMaxSenders) return;
      const QString s = PackageSources::normalizeSender(t);
      if (s.size() >= kMinSender) senders.insert(s);
    }
  }
  void addNames(const QJsonValue& v, int depth) {
    QStringList texts;
    textsOf(v, texts, depth);
    for (const QString& t : texts) {
      // This list may hold repeats, and they count towards the cap; fromRemote removes them later.
      if (names.size() >= kMaxNames) return;
      QString n = t.toLower();
      // A remark in brackets is cut off: "DHL (Express)" becomes "dhl". A text that is nothing but
      // such a remark ends up empty and fails the length test.
      const qsizetype cut = n.indexOf(QStringLiteral(" ("));
      if (cut >= 0) n.truncate(cut);
      n = n.trimmed();
      if (n.size() >= kMinName) names << n;
    }
  }
  // Texts count only under a recognised key; a bare string in an array without one is passed over.
  void walk(const QJsonValue& v, int depth) {
    if (depth > kMaxDepth) return;
    if (v.isObject()) {
      const QJsonObject o = v.toObject();
      for (auto it = o.begin(); it != o.end(); ++it) {
        const QString key = it.key().toLower();
        const QJsonValue value = it.value();
        if (isSenderKey(key)) addSenders(value, depth + 1);
        else if (nameKeys().contains(key)) addNames(value, depth + 1);
        // Descends even below a recognised key. In {"senders": [{"phone": "28777", "name":
        // "UPS"}]} addSenders finds no text, as the element is an object, and this step picks up
        // both values.
        if (value.isArray() || value.isObject()) walk(value, depth + 1);
      }
    } else if (v.isArray()) {
      for (const QJsonValue e : v.toArray()) walk(e, depth + 1);
    }
  }
};

QString configuredHost() { return QUrl(QStringLiteral(TIDEWICK_WEB_ORIGIN)).host(); }

}  // namespace

// These entries are merged as they stand, so a new sender must already be in the form
// normalizeSender gives and a new name in lower case. The list is built once, on first use.
const PackageSources& PackageSources::builtIn() {
  static const PackageSources b{{"28777", "69877", "463339", "262966", "37946", "88777"},
                                {"ups",
                                 "usps",
                                 "fedex",
                                 "dhl",
                                 "amazon",
                                 "ontrac",
                                 "lasership",
                                 "purolator",
                                 "canada post",
                                 "royal mail",
                                 "walmart",
                                 "target",
                                 "best buy",
                                 "apple",
                                 "costco",
                                 "ebay",
                                 "etsy",
                                 "wayfair",
                                 "home depot",
                                 "lowe's",
                                 "chewy",
                                 "nordstrom",
                                 "macy's",
                                 "sephora",
                                 "ulta",
                                 "nike",
                                 "ikea",
                                 "williams sonoma",
                                 "crate & barrel",
                                 "rei",
                                 "b&h",
                                 "newegg",
                                 "gap",
                                 "zara",
                                 "uniqlo",
                                 "shein",
                                 "temu",
                                 "aliexpress",
                                 "shopify",
                                 "shop app",
                                 "narvar",
                                 "route",
                                 "aftership"},
                                QStringLiteral("built-in")};
  return b;
}

std::optional<PackageSources> PackageSources::fromRemote(const QJsonValue& value) {
  return fromRemote(value, configuredHost());
}

std::optional<PackageSources> PackageSources::fromRemote(const QJsonValue& value, const QString& originHost) {
  Walk w;
  w.walk(value, 0);
  // One kind is enough: a file with names alone still widens the list.
  if (w.senders.isEmpty() && w.names.isEmpty()) return std::nullopt;
  const PackageSources& b = builtIn();
  PackageSources out;
  QSet<QString> seen;
  for (const QString& n : w.names + b.names)
    if (!seen.contains(n)) {
      seen.insert(n);
      out.names << n;
    }
  // Sorted so that the order of keys in the download does not affect the result or its comparison
  // by ==.
  out.names.sort();
  out.senders = w.senders;
  out.senders.unite(b.senders);
  out.origin = originHost;
  return out;
}

// An address with "@" keeps its text, and so does a sender without digits or with more letters
// than digits. Otherwise the digits alone remain: "ups4you" stays as it is, while "abc123", three
// of each, becomes "123", which addSenders then drops as too short.
QString PackageSources::normalizeSender(const QString& sender) {
  // White space, but not line breaks, is trimmed.
  auto blank = [](QChar c) {
    return c.isSpace() && c != '\n' && c != '\r' && c != QChar(0x0B) && c != QChar(0x0C) && c != QChar(0x85) &&
           c != QChar(0x2028) && c != QChar(0x2029);
  };
  qsizetype a = 0, b = sender.size();
  while (a < b && blank(sender.at(a))) ++a;
  while (b > a && blank(sender.at(b - 1))) --b;
  QString s = sender.mid(a, b - a).toLower();
  if (s.contains('@')) return s;
  QString digits;
  qsizetype letters = 0;
  for (QChar c : s) {
    if (c >= '0' && c <= '9') digits.append(c);
    else if (c.isLetter()) ++letters;
  }
  if (digits.isEmpty()) return s;
  if (digits.size() < letters) return s;
  // "+1 (555) 010-0123" yields eleven digits beginning with 1 and becomes "5550100123", the same
  // as when written without the country code.
  if (digits.size() == 11 && digits.front() == '1') return digits.mid(1);
  return digits;
}

}  // namespace codes
