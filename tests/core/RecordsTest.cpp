/*
 * Tests how loosely typed JSON from the service becomes typed records. The J readers turn one key
 * into text, number, flag, instant or list, or report it absent. The from() functions apply the
 * same rules to whole alerts, events, packages, reviews, drafts and accounts, with fallbacks for
 * what is absent. Later tests check the lines shown to the user, which need the zone and locale
 * pinned first, and the filter on incoming text.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>
#include <limits>

#include "Pinned.h"
#include "core/Records.h"

namespace {
// Malformed JSON gives an empty object without an error, so a typo in a test's literal looks like
// every key being missing.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }
}  // namespace

// Reads each key as text, number and flag, because the service may send the same value in
// different JSON types.
TEST(J, ReadersFollowTheirRules) {
  const QJsonObject o = obj(R"({"n":42,"f":1.5,"t":true,"z":false,"e":"","s":"x","neg":-3,
    "comma":"1,234.5","spaced":" 12","trail":"12 ","txt":"abc","null":null,"arr":[1],
    "items":["a",3,{"k":1},"",true],"mixed":[{"a":1},2],"objs":[{"a":1},{"b":2}],
    "yes":"Yes","one":"1","on":"on","no":"no","empty":"","two":2,"half":0.5,"big":1e300})");
  struct Case {
    const char* key;
    std::optional<QString> str;
    std::optional<double> num;
    std::optional<bool> flag;
  };
  // Null, arrays and missing keys are absent in all three readings. An empty string is absent as
  // text but false as a flag, and text other than a yes-word or "1" is false too, even "on".
  // Numeric text may have grouping commas but no outer spaces. As a flag 0.5 is false while 1.5
  // and -3 are true, which fits cutting the fraction before comparing with zero.
  const Case cases[] = {
      {"n", "42", 42.0, true},
      {"f", "1.5", 1.5, true},
      {"t", "1", std::nullopt, true},
      {"z", "0", std::nullopt, false},
      {"e", std::nullopt, std::nullopt, false},
      {"neg", "-3", -3.0, true},
      {"comma", "1,234.5", 1234.5, false},
      {"spaced", " 12", std::nullopt, false},
      {"trail", "12 ", std::nullopt, false},
      {"txt", "abc", std::nullopt, false},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"arr", std::nullopt, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
      {"yes", "Yes", std::nullopt, true},
      {"one", "1", 1.0, true},
      {"on", "on", std::nullopt, false},
      {"no", "no", std::nullopt, false},
      {"two", "2", 2.0, true},
      {"half", "0.5", 0.5, false},
      {"big", "1e+300", 1e300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(J::str(o, c.key), c.str);
    EXPECT_EQ(J::num(o, c.key), c.num);
    EXPECT_EQ(J::boolean(o, c.key), c.flag);
  }
  // The object is skipped, while the number and the true become text. The empty string is kept
  // here, although reading it as a single text gives nothing.
  EXPECT_EQ(J::strings(o, "items"), (QStringList{"a", "3", "", "1"}));
  EXPECT_TRUE(J::strings(o, "s").isEmpty());
  // One element that is not an object empties the whole list; the good one is not rescued.
  EXPECT_TRUE(J::dicts(o, "mixed").isEmpty());
  EXPECT_EQ(J::dicts(o, "objs").size(), 2);
}

TEST(J, NumbersThatAreNotFiniteOrTooLargeReadAsAbsent) {
  QJsonObject o;
  // JSON text cannot express NaN or infinity, so these values are put into the object directly.
  o["nan"] = std::numeric_limits<double>::quiet_NaN();
  o["inf"] = std::numeric_limits<double>::infinity();
  o["huge"] = 1e300;
  // This is 2^63, one more than the largest signed 64-bit integer, so converting it would
  // overflow. A limit check against the maximum turned into a double would let it through, since
  // that rounds up to this same value.
  o["edge"] = 9223372036854775808.0;
  // Qt's text to double conversion accepts "nan" and "inf", so numeric text needs the finite check
  // as well.
  o["nanText"] = "nan";
  o["infText"] = "inf";
  for (const char* k : {"nan", "inf", "huge", "edge", "nanText", "infText"}) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(J::integer(o, k).has_value());
    EXPECT_FALSE(J::instant(o, k).has_value());
  }
  // Bad numbers must not cost the whole alert: it is still read, with optional fields absent and
  // the trigger count at 0.
  QJsonObject a{{"id", "a"}, {"frequency_min", 1e300}, {"trigger_count", 1e300}, {"last_checked_at", 1e300}};
  a["next_check_at"] = std::numeric_limits<double>::quiet_NaN();
  auto alert = Alert::from(a);
  ASSERT_TRUE(alert);
  EXPECT_FALSE(alert->frequencyMin);
  EXPECT_EQ(alert->triggerCount, 0);
  EXPECT_FALSE(alert->lastChecked);
  EXPECT_FALSE(alert->nextCheck);
  // Cut toward zero; rounding down would give -8.
  EXPECT_EQ(J::integer(obj(R"({"v":-7.9})"), "v"), -7);
  // This is 2^53 + 1, which a double cannot hold: going through one would give 9007199254740992.
  // The reader has to take the integer directly.
  EXPECT_EQ(J::integer(obj(R"({"v":9007199254740993})"), "v"), 9007199254740993LL);
}

// The reader must tell the unit from the size of the number: 1760000000 and 1760000000000 are the
// same moment. Zero and negative values mean no time at all, not a date around 1970.
TEST(J, InstantsInSecondsAndMillisecondsAgree) {
  const auto s = J::instant(obj(R"({"t":1760000000})"), "t");
  const auto ms = J::instant(obj(R"({"t":1760000000000})"), "t");
  ASSERT_TRUE(s && ms);
  EXPECT_EQ(*s, *ms);
  EXPECT_EQ(s->toSecsSinceEpoch(), 1760000000);
  EXPECT_FALSE(J::instant(obj(R"({"t":0})"), "t"));
  EXPECT_FALSE(J::instant(obj(R"({"t":-5})"), "t"));
}

TEST(Records, AlertReader) {
  // The id is the one field an alert cannot do without. Empty or missing gives no record, while
  // the number 7 below is accepted as "7".
  EXPECT_FALSE(Alert::from(obj(R"({"id":""})")));
  EXPECT_FALSE(Alert::from(obj(R"({"title":"x"})")));
  auto a = Alert::from(obj(R"({"id":7,"title":"","last_value":"oops"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "7");
  EXPECT_EQ(a->title, "Alert");
  EXPECT_EQ(a->type, "change");
  EXPECT_EQ(a->status, "active");
  // A last_value that is not an object leaves all of its fields absent and does not reject the
  // alert.
  EXPECT_FALSE(a->price || a->low || a->available || a->met || a->currency);
  EXPECT_EQ(a->reading(), "First check pending");

  struct Case {
    const char* json;
    const char* reading;
  };
  // A price comes with its currency sign. In the second case true is not a number, so the price is
  // absent and availability speaks instead. With no value at all, a past check gives "Watching",
  // and without one the reading is "First check pending".
  const Case readings[] = {
      {R"({"id":"a","last_value":{"price":"1,849","currency":"USD"}})", "$1,849"},
      {R"({"id":"a","last_value":{"price":true,"available":false}})", "Out of stock"},
      {R"({"id":"a","last_value":{"met":"yes"}})", "Condition met"},
      {R"({"id":"a","last_checked_at":1760000000})", "Watching"},
  };
  // Needed before the price line, whose grouping and currency sign come from the locale.
  pinZoneAndLocale();
  for (const auto& c : readings) EXPECT_EQ(Alert::from(obj(c.json))->reading(), c.reading) << c.json;
  EXPECT_EQ(Alert::from(obj(R"({"id":"a","type":"price"})"))->typeName(), "Price");
  EXPECT_EQ(Alert::from(obj(R"({"id":"a","type":"flash sale"})"))->typeName(), "Flash Sale");
}

TEST(Records, EventReader) {
  // The moment handed to the reader stands in when an event has no usable time, either missing or
  // 0. A fixed value makes that visible.
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
  auto e = AlertEvent::from(obj(R"({"id":"e","push":"Yes"})"), now);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ts, now);
  EXPECT_EQ(e->kind, "triggered");
  EXPECT_EQ(e->summary, "Something changed");
  EXPECT_EQ(e->push, true);
  EXPECT_EQ(AlertEvent::from(obj(R"({"id":"e","ts":0})"), now)->ts, now);
  // Null stays apart from false: the service did not say whether a push was sent.
  EXPECT_EQ(AlertEvent::from(obj(R"({"id":"e","push":null})"), now)->push, std::nullopt);
  EXPECT_EQ(AlertEvent::from(obj(R"({"id":"e","push":0.5})"), now)->push, false);
}

TEST(Records, PackageReader) {
  struct Case {
    const char* json;
    const char* title;
    const char* status;
  };
  // The title falls back from title to first item, then merchant, then "Package"; the second row
  // has both an item and a merchant, and the item wins. A missing status reads "Ordered". Known
  // statuses have their own wording, while ready_for_pickup is just split and capitalised.
  const Case cases[] = {
      {R"({"id":"p","title":"T","items":["I"]})", "T", "Ordered"},
      {R"({"id":"p","items":["I","J"],"merchant":"M"})", "I", "Ordered"},
      {R"({"id":"p","merchant":"M","status":"ready_for_pickup"})", "Order from M", "Ready For Pickup"},
      {R"({"id":"p","status":"out_for_delivery"})", "Package", "Out for delivery"},
  };
  for (const auto& c : cases) {
    auto p = Package::from(obj(c.json));
    ASSERT_TRUE(p) << c.json;
    EXPECT_EQ(p->title, c.title);
    EXPECT_EQ(p->statusName(), c.status);
  }
  auto p = Package::from(obj(R"({"id":"p","total":"12.50","delivered_at":null})"));
  EXPECT_EQ(p->total, 12.5);
  EXPECT_FALSE(p->deliveredAt);
}

TEST(Records, WhenLine) {
  // Has to come before now is built, because that is a local time and takes its zone from the
  // process.
  pinZoneAndLocale();
  const QDateTime now(QDate(2026, 12, 14), QTime(15, 0));  // a Monday, local time
  auto when = [&](const char* json) { return Package::from(obj(json))->whenLine(now); };
  // 18:00 UTC is 13:00 in New York, two hours before now, and the line still says today: only the
  // day counts.
  EXPECT_EQ(when(R"({"id":"p","eta":"2026-12-14T18:00:00Z"})"), "Arrives today");
  EXPECT_EQ(when(R"({"id":"p","eta":"2026-12-16"})"), "Arrives Wed, Dec 16");
  // An eta that cannot be read as a date is ignored, and the status name takes its place.
  EXPECT_EQ(when(R"({"id":"p","eta":"soon","status":"shipped"})"), "Shipped");
  // Sent as milliseconds since the epoch. The delivery is on the same day as now, so the line
  // shows a clock time and not a date.
  const qint64 at = QDateTime(QDate(2026, 12, 14), QTime(9, 5)).toMSecsSinceEpoch();
  EXPECT_EQ(when(QStringLiteral(R"({"id":"p","delivered_at":%1})").arg(at).toUtf8().constData()), "Delivered 9:05am");
}

TEST(Records, ReviewDraftAndMe) {
  const QJsonObject pkg{{"id", "p1"}};
  const QJsonObject r{{"date", "2026-10-21"},
                      {"today", QJsonArray{pkg, QJsonObject{{"title", "no id"}}, pkg}},
                      {"late", "oops"},
                      {"arrived", QJsonArray{pkg, 3}}};
  const Review review = Review::from(r);
  EXPECT_EQ(review.date, "2026-10-21");
  // The entry without an id is dropped, but the repeated package is kept, so three entries give
  // two.
  EXPECT_EQ(review.today.size(), 2);
  EXPECT_TRUE(review.late.isEmpty());
  // The stray 3 empties this list, unlike an object without an id, which costs only itself.
  EXPECT_TRUE(review.arrived.isEmpty());

  // Empty strings count as absent, so neither url nor conditions are filled in. The conditions
  // object is still sent, empty.
  const DraftAlert bare = DraftAlert::from(obj(R"({"url":"","query":"","rule":""})"));
  EXPECT_EQ(bare.title, "New alert");
  EXPECT_EQ(
      bare.createBody(),
      (QJsonObject{{"type", "custom"}, {"title", "New alert"}, {"conditions", QJsonObject{}}, {"source", "mac"}}));
  const DraftAlert full = DraftAlert::from(obj(
      R"({"type":"price","url":"https://example.com/x","target_price":99,"drop_pct":"10","keywords":["a"],"query":"q","rule":"r"})"));
  // The url sits at the top level and the other criteria under conditions. The text "10" is sent
  // as a number. Key order does not matter when QJsonObjects are compared.
  EXPECT_EQ(full.createBody(), (QJsonObject{{"type", "price"},
                                            {"title", "New alert"},
                                            {"source", "mac"},
                                            {"url", "https://example.com/x"},
                                            {"conditions", QJsonObject{{"target_price", 99},
                                                                       {"drop_pct", 10},
                                                                       {"keywords", QJsonArray{"a"}},
                                                                       {"query", "q"},
                                                                       {"rule", "r"}}}}));

  const Me me = Me::from(obj(R"({"email":"a@b.c","counts":{"n":3.7,"s":"4","b":true,"big":1e300}})"));
  EXPECT_EQ(me.email, "a@b.c");
  // Counts are cut to integers, so 3.7 gives 3, and true counts as 1. The text "4" and the
  // oversized 1e300 are dropped, not stored as 0.
  EXPECT_EQ(me.counts, (QMap<QString, qint64>{{"n", 3}, {"b", 1}}));
}

namespace {
// A character that must never reach the screen from outside: a direction control (embedding,
// override, isolate), or a control character other than a line feed.
bool unfitToShow(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || (u < 0x20 && u != u'\n') ||
         (u >= 0x7F && u <= 0x9F);
}
bool fitToShow(const QString& s) { return std::none_of(s.begin(), s.end(), unfitToShow); }
}  // namespace

// Every text the service sends for the screen is read through one filter: a name cannot turn
// the line around it, nor ring, move or clear anything with a control character.
TEST(Records, TextsForTheScreenCarryNoDirectionOrControlCharacters) {
  const QString hostile =
      QString::fromUtf8("Ti\u202Etle\u202C\u2066!\u2069\t\u0007\u009Bend\u202A\u202B\u202D\u2067\u2068");
  // Direction controls vanish without a trace, while the tab, the bell and U+009B become one space
  // each, hence three spaces before "end".
  const QString shown = "Title!   end";
  const QJsonValue h(hostile);
  pinZoneAndLocale();
  struct Case {
    const char* name;
    QString text;
  };
  // The currency ends up in the reading next to the price, so it needs the filter too.
  const QJsonObject lastValue{{"price", 12.0}, {"currency", h}};
  // The dereferences here and below rely on a non-empty id, without which from() returns nothing.
  const Alert a = *Alert::from(
      {{"id", "a"}, {"type", h}, {"title", h}, {"status", h}, {"last_error", h}, {"last_value", lastValue}});
  const AlertEvent e = *AlertEvent::from({{"id", "e"}, {"summary", h}, {"title", h}});
  const Package p = *Package::from({{"id", "p"},
                                    {"title", h},
                                    {"merchant", h},
                                    {"items", QJsonArray{h, 7, h}},
                                    {"order_number", h},
                                    {"carrier", h},
                                    {"carrier_name", h},
                                    {"tracking_number", h},
                                    {"status", h},
                                    {"last_update", h}});
  // These two have no title, so the fallback titles are built from filtered text as well.
  const Package byItem = *Package::from({{"id", "p"}, {"items", QJsonArray{h}}});
  const Package byMerchant = *Package::from({{"id", "p"}, {"merchant", h}});
  const DraftAlert d = DraftAlert::from({{"title", h}});
  const Me me = Me::from({{"email", h}, {"name", h}});
  const Case cases[] = {
      {"alert title", a.title},
      {"alert type name", a.typeName()},
      {"alert status", a.status},
      {"alert error", a.lastError.value_or("")},
      {"alert reading", a.reading()},
      {"event summary", e.summary},
      {"event title", e.title.value_or("")},
      {"package title", p.title},
      {"package merchant", p.merchant.value_or("")},
      {"package items", p.items.join(' ')},
      {"package order", p.orderNumber.value_or("")},
      {"package carrier", p.carrier.value_or("")},
      {"package carrier name", p.carrierName.value_or("")},
      {"package tracking", p.trackingNumber.value_or("")},
      {"package status name", p.statusName()},
      {"package when line", p.whenLine()},
      {"package last update", p.lastUpdate.value_or("")},
      {"package titled by its item", byItem.title},
      {"package titled by its merchant", byMerchant.title},
      {"draft title", d.title},
      {"account email", me.email},
      {"account name", me.name.value_or("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text would pass the filter check. This catches a field that was lost, since
    // value_or("") turns an absent one into an empty text.
    EXPECT_FALSE(c.text.isEmpty());
    EXPECT_TRUE(fitToShow(c.text)) << c.text.toStdString();
  }
  EXPECT_EQ(a.title, shown);
  EXPECT_EQ(p.items, (QStringList{shown, "7", shown}));
  EXPECT_EQ(byMerchant.title, "Order from " + shown);
  // A long text is cut where a line could never show it whole.
  EXPECT_EQ(Alert::from({{"id", "a"}, {"title", QString(5000, u'x')}})->title, QString(299, u'x') + QChar(0x2026));

  // What goes back to the service as it came (ids, addresses) is read as it is.
  const QString id = "a\u202Eb";
  EXPECT_EQ(Alert::from({{"id", id}, {"url", "https://example.com/\u202E"}})->id, id);
  EXPECT_EQ(Alert::from({{"id", id}, {"url", "https://example.com/\u202E"}})->url, "https://example.com/\u202E");
  // The event refers to its alert by this id, so changing it on one side would break the match.
  EXPECT_EQ(AlertEvent::from({{"id", id}, {"alert_id", id}})->alertID, id);
}
