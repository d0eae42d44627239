/*
 * Turns parsed JSON objects into plain record values, and those values into display lines and one
 * request body. The readers in J come first: they give nothing for input they cannot use, so a
 * record's from() copies what is present and otherwise keeps the default set in its struct.
 * Alerts, events and packages pass through withID and are refused without an id, while a Review,
 * DraftAlert or Me comes back even from an empty object. Display lines are worked out on demand
 * from the stored raw values. The only shared state is two name tables, built once and then just
 * read.
 */
#include "core/Records.h"

#include <QCborValue>
#include <QJsonArray>
#include <QLocale>
#include <QTimeZone>
#include <charconv>
#include <cmath>

#include "core/Format.h"
#include "platform/JsonBody.h"
#include "platform/OutsideText.h"

namespace J {

namespace {
// Beyond this a time since 1970 has no calendar date worth showing (and QDateTime stops).
constexpr double kMaxMillis = 8.64e15;
// 2^63 is exact as a double while the largest qint64, 2^63 - 1, is not, so the upper bound has to
// be tested as "below this".
constexpr double kTwo63 = 9223372036854775808.0;

std::optional<QString> valueText(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isBool()) return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
  if (v.isDouble()) {
    // Going through CBOR keeps a whole number as a 64-bit integer. Read as a double,
    // 9007199254740993 would come out as 9007199254740992, and an id would then name another
    // record.
    const QCborValue c = QCborValue::fromJsonValue(v);
    if (c.isInteger()) return QString::number(c.toInteger());
    const double d = v.toDouble();
    if (!std::isfinite(d)) return std::nullopt;
    return numberText(d);
  }
  return std::nullopt;
}
}  // namespace

QString numberText(double d) {
  // The 1e15 limit keeps the cast well inside qint64 and every whole number below it exact: 42.0
  // gives "42". Larger values and fractions take the shortest form that reads back as the same
  // double.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return QString::number(qint64(d));
  return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

std::optional<QString> str(const QJsonObject& o, const QString& key) {
  auto t = valueText(o.value(key));
  // An empty text counts as absent, so "title": "" leaves a record's default title in place
  // instead of blanking it.
  if (!t || t->isEmpty()) return std::nullopt;
  return t;
}

QStringList strings(const QJsonObject& o, const QString& key) {
  QStringList out;
  const QJsonValue v = o.value(key);
  if (!v.isArray()) return out;
  // Skipped elements leave no gap, so positions in the result need not match those in the array:
  // ["a", null, 5] gives "a", "5".
  for (const QJsonValue e : v.toArray())
    if (auto t = valueText(e)) out.append(*t);
  return out;
}

std::optional<QString> text(const QJsonObject& o, const QString& key) {
  auto t = str(o, key);
  if (t) t = platform::outsideText(*t);
  return t;
}

QStringList texts(const QJsonObject& o, const QString& key) {
  QStringList out = strings(o, key);
  for (QString& t : out) t = platform::outsideText(t);
  return out;
}

std::optional<double> num(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  double d = 0;
  if (v.isDouble()) {
    d = v.toDouble();
  } else if (v.isString()) {
    // A comma is a thousands mark here and never a decimal one: "1,299.50" reads as 1299.5 and
    // "1,5" as 15.
    QByteArray text = v.toString().remove(u',').toUtf8();
    // from_chars refuses a leading plus, so one is dropped. It stays when another sign follows,
    // because "+-5" would otherwise pass as -5.
    if (text.startsWith('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove(0, 1);
    const char* first = text.constData();
    const char* last = first + text.size();
    if (first == last) return std::nullopt;
    auto [ptr, ec] = std::from_chars(first, last, d);
    // The whole text must be consumed, so "12 kg" is refused rather than read as 12. Leading
    // spaces fail too, since from_chars does not skip them.
    if (ec != std::errc() || ptr != last) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars accepts the words "inf" and "nan", which are turned away here.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

QJsonDocument parse(const QByteArray& body, QJsonParseError* error) {
  // Because an overlong whole number arrives as a text, str passes its digits through untouched,
  // and num still reads it through its text branch.
  return platform::jsonBody(body, error, platform::LongWhole::asText);
}

QList<QJsonObject> dicts(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  if (!v.isArray()) return {};
  QList<QJsonObject> out;
  for (const QJsonValue e : v.toArray()) {
    // One element of another kind discards the objects already collected, unlike strings, which
    // just skips it.
    if (!e.isObject()) return {};
    out.append(e.toObject());
  }
  return out;
}

std::optional<bool> boolean(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  if (v.isBool()) return v.toBool();
  if (v.isDouble()) {
    const double d = v.toDouble();
    // NaN compares unequal to zero, so without this test it would read as true.
    if (std::isnan(d)) return std::nullopt;
    // 0.5 truncates to 0 and is false; 1.9 and -1 are true.
    return std::trunc(d) != 0;
  }
  if (v.isString()) {
    const QString s = v.toString().toLower();
    // Any other text, such as "no" or an empty one, is a definite false, not an absent value.
    return s == u"1" || s == u"true" || s == u"yes";
  }
  return std::nullopt;
}

std::optional<qint64> wholeNumber(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // Tested before the cast because converting an out-of-range double to an integer is undefined.
  // The lower bound is inclusive, as -2^63 itself fits.
  if (t < -kTwo63 || t >= kTwo63) return std::nullopt;
  return qint64(t);
}

std::optional<qint64> integer(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  if (v.isDouble()) {
    // An integer is taken directly, without the rounding a double brings above 2^53. Fractions and
    // texts go on through num: 5.9 gives 5 and "1,200" gives 1200.
    const QCborValue c = QCborValue::fromJsonValue(v);
    if (c.isInteger()) return c.toInteger();
  }
  if (auto d = num(o, key)) return wholeNumber(*d);
  return std::nullopt;
}

std::optional<QDateTime> instantFrom(std::optional<double> value) {
  // Written as a negated comparison so that NaN is refused as well.
  if (!value || !(*value > 0)) return std::nullopt;
  // 1700000000 is taken as seconds and multiplied; 1700000000000 is already milliseconds. Seconds
  // up to 1e11 reach past the year 5000, while a milliseconds value at or below 1e11, before March
  // 1973, would be read as seconds.
  const double ms = *value > 1e11 ? *value : *value * 1000.0;
  // Keeps llround within qint64 and refuses infinity. Only a milliseconds value can exceed it,
  // since 1e11 seconds make just 1e14.
  if (!(ms <= kMaxMillis)) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(ms)), Qt::UTC);
}

std::optional<QDateTime> instant(const QJsonObject& o, const QString& key) { return instantFrom(num(o, key)); }

}  // namespace J

QString capitalizedWords(const QString& text) {
  QString out = text.toLower();
  bool start = true;
  for (QChar& c : out) {
    // Only white space starts a new word; an underscore does not, so callers replace it first
    // where they want a break.
    if (c.isSpace()) {
      start = true;
    } else {
      if (start) c = c.toUpper();
      start = false;
    }
  }
  return out;
}

namespace {
// Alerts, events and packages exist only with an id; everything else starts at its default.
template <typename Record>
std::optional<Record> withID(const QJsonObject& o) {
  // A numeric id is accepted as its text, 42 as "42"; an empty one refuses the record.
  auto id = J::str(o, "id");
  if (!id) return std::nullopt;
  Record r;
  r.id = *id;
  return r;
}
}  // namespace

// ---- Alert

std::optional<Alert> Alert::from(const QJsonObject& o) {
  auto found = withID<Alert>(o);
  if (!found) return found;
  // A reference into the optional, so the assignments below fill the very record that is returned.
  Alert& a = *found;
  if (auto v = J::text(o, "type")) a.type = *v;
  if (auto v = J::text(o, "title")) a.title = *v;
  a.url = J::str(o, "url");
  if (auto v = J::text(o, "status")) a.status = *v;
  a.frequencyMin = J::integer(o, "frequency_min");
  const QJsonValue last = o.value("last_value");
  // Without an object here the five fields below stay empty, and reading() falls back on
  // lastChecked.
  if (last.isObject()) {
    const QJsonObject lv = last.toObject();
    a.price = J::num(lv, "price");
    a.low = J::num(lv, "low");
    a.available = J::boolean(lv, "available");
    a.met = J::boolean(lv, "met");
    a.currency = J::text(lv, "currency");
  }
  a.lastChecked = J::instant(o, "last_checked_at");
  a.nextCheck = J::instant(o, "next_check_at");
  a.lastTriggered = J::instant(o, "last_triggered_at");
  a.triggerCount = J::integer(o, "trigger_count").value_or(0);
  a.lastError = J::text(o, "last_error");
  return found;
}

const QMap<QString, QString>& Alert::typeNames() {
  static const QMap<QString, QString> names{{"price", "Price"},     {"restock", "Restock"}, {"change", "Page change"},
                                            {"keyword", "Keyword"}, {"news", "News"},       {"promo", "Promotion"},
                                            {"launch", "Launch"},   {"custom", "Anything"}, {"packages", "Packages"}};
  return names;
}

QString Alert::typeName() const {
  auto it = typeNames().constFind(type);
  // The lookup is exact, so an unlisted type such as "flash sale" is shown as "Flash Sale".
  return it != typeNames().constEnd() ? *it : capitalizedWords(type);
}

QString Alert::reading() const {
  // The order sets the priority: an alert with both a price and a stock state shows only the
  // price.
  if (price) return Money::format(*price, currency);
  if (available) return *available ? QStringLiteral("In stock") : QStringLiteral("Out of stock");
  if (met) return *met ? QStringLiteral("Condition met") : QStringLiteral("Not yet");
  if (!lastChecked) return QStringLiteral("First check pending");
  return QStringLiteral("Watching");
}

// ---- AlertEvent

std::optional<AlertEvent> AlertEvent::from(const QJsonObject& o, const QDateTime& now) {
  auto found = withID<AlertEvent>(o);
  if (!found) return found;
  AlertEvent& e = *found;
  e.alertID = J::str(o, "alert_id");
  if (auto v = J::str(o, "kind")) e.kind = *v;
  if (auto v = J::text(o, "summary")) e.summary = *v;
  e.ts = J::instant(o, "ts").value_or(now);
  e.title = J::text(o, "title");
  e.url = J::str(o, "url");
  e.push = J::boolean(o, "push");
  return found;
}

// ---- Package

std::optional<Package> Package::from(const QJsonObject& o) {
  auto found = withID<Package>(o);
  if (!found) return found;
  Package& p = *found;
  p.merchant = J::text(o, "merchant");
  // Items and merchant are read before the title because the title falls back on them in turn:
  // first item, then "Order from" the merchant, then "Package".
  p.items = J::texts(o, "items");
  if (auto v = J::text(o, "title")) p.title = *v;
  else if (!p.items.isEmpty()) p.title = p.items.first();
  else if (p.merchant) p.title = QStringLiteral("Order from ") + *p.merchant;
  else p.title = QStringLiteral("Package");
  p.orderNumber = J::text(o, "order_number");
  p.total = J::num(o, "total");
  p.currency = J::text(o, "currency");
  p.carrier = J::text(o, "carrier");
  p.carrierName = J::text(o, "carrier_name");
  p.trackingNumber = J::text(o, "tracking_number");
  p.trackingURL = J::str(o, "tracking_url");
  if (auto v = J::text(o, "status")) p.status = *v;
  // Kept as the raw text; whenLine parses it only when a line is needed.
  p.eta = J::str(o, "eta");
  p.deliveredAt = J::instant(o, "delivered_at");
  p.returnBy = J::str(o, "return_by");
  p.lastUpdate = J::text(o, "last_update");
  p.source = J::str(o, "source");
  p.updatedAt = J::instant(o, "updated_at");
  return found;
}

const QMap<QString, QString>& Package::statusNames() {
  static const QMap<QString, QString> names{{"ordered", "Ordered"},           {"shipped", "Shipped"},
                                            {"in_transit", "In transit"},     {"out_for_delivery", "Out for delivery"},
                                            {"delivered", "Delivered"},       {"delayed", "Delayed"},
                                            {"exception", "Needs attention"}, {"returned", "Returned"},
                                            {"received", "Received"},         {"archived", "Archived"}};
  return names;
}

QString Package::statusName() const {
  auto it = statusNames().constFind(status);
  if (it != statusNames().constEnd()) return *it;
  // Works on a copy, since replace edits in place and this method is const. "held_at_customs"
  // becomes "Held At Customs".
  return capitalizedWords(QString(status).replace(u'_', u' '));
}

QString Package::whenLine(const QDateTime& now) const {
  // A delivery time wins over both the eta and the status.
  if (deliveredAt) return QStringLiteral("Delivered ") + Dates::shortDate(*deliveredAt, now);
  if (eta) {
    // The first ten characters drop any time part: "2031-12-14T18:00:00Z" becomes "2031-12-14".
    // The day is used as written, without a time zone shift, and an unreadable one falls through
    // to the status name.
    if (auto day = Dates::parseIsoDay(eta->left(10))) {
      if (*day == now.toLocalTime().date()) return QStringLiteral("Arrives today");
      return QStringLiteral("Arrives ") + Dates::weekdayDay(*day);
    }
  }
  return statusName();
}

// ---- Review

Review Review::from(const QJsonObject& o, const QDateTime& now) {
  auto list = [&](const char* key) {
    QList<Package> out;
    // Two levels of refusal: a non-object entry empties the whole list, while an object without an
    // id drops only that package. A package named under two keys appears in both lists.
    for (const QJsonObject& d : J::dicts(o, key))
      if (auto p = Package::from(d)) out.append(*p);
    return out;
  };
  Review r;
  r.date = J::str(o, "date").value_or(Dates::isoDay(now));
  r.arrived = list("arrived");
  r.today = list("today");
  r.late = list("late");
  r.onTheWay = list("on_the_way");
  r.returnsClosing = list("returns_closing");
  r.bought = list("bought");
  r.quiet = list("quiet");
  return r;
}

// ---- DraftAlert

DraftAlert DraftAlert::from(const QJsonObject& o) {
  DraftAlert d;
  if (auto v = J::str(o, "type")) d.type = *v;
  if (auto v = J::text(o, "title")) d.title = *v;
  // Absent becomes an empty string, which createBody takes as unset and leaves out.
  d.url = J::str(o, "url").value_or(QString());
  d.query = J::str(o, "query").value_or(QString());
  d.targetPrice = J::num(o, "target_price");
  d.dropPct = J::num(o, "drop_pct");
  d.keywords = J::strings(o, "keywords");
  d.rule = J::str(o, "rule").value_or(QString());
  return d;
}

QJsonObject DraftAlert::createBody() const {
  QJsonObject conditions;
  // Presence decides, not the value, so a target price of 0 is still sent.
  if (targetPrice) conditions["target_price"] = *targetPrice;
  if (dropPct) conditions["drop_pct"] = *dropPct;
  if (!keywords.isEmpty()) conditions["keywords"] = QJsonArray::fromStringList(keywords);
  if (!query.isEmpty()) conditions["query"] = query;
  if (!rule.isEmpty()) conditions["rule"] = rule;
  // "conditions" is sent even when nothing was set, as an empty object.
  QJsonObject body{{"type", type}, {"title", title}, {"conditions", conditions}, {"source", "mac"}};
  if (!url.isEmpty()) body["url"] = url;
  return body;
}

// ---- Me

Me Me::from(const QJsonObject& o) {
  Me m;
  m.email = J::text(o, "email").value_or(QString());
  m.name = J::text(o, "name");
  const QJsonValue c = o.value("counts");
  if (c.isObject()) {
    const QJsonObject counts = c.toObject();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      // Handled apart because J::integer refuses a Boolean.
      if (it->isBool()) {
        m.counts.insert(it.key(), it->toBool() ? 1 : 0);
      } else if (it->isDouble()) {
        // J::integer reads by key, so the bare value is wrapped in a one-entry object. A count of
        // 3.9 is stored as 3, one outside 64 bits is left out, and texts or nulls never get this
        // far.
        QJsonObject one{{"v", *it}};
        if (auto n = J::integer(one, "v")) m.counts.insert(it.key(), *n);
      }
    }
  }
  return m;
}
