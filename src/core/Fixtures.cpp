/*
 * Builds sample packages, alerts and events as JSON objects and turns them into typed records
 * through each type's from(). The sets are tied together by hand: the review picks packages by
 * their position, and events name alerts by id and repeat their titles and trigger times. A change
 * to one set therefore has to be carried into the others. Times are offsets from now(), which
 * stays fixed once first called, so repeated calls agree with each other.
 */
#include "core/Fixtures.h"

#include <QJsonArray>

#include "core/API.h"
#include "core/Format.h"

namespace Fixtures {

namespace {
// Milliseconds since the epoch, as a double because JSON numbers are doubles; at(-900) is 15
// minutes before the fixture clock.
double at(qint64 offsetSeconds) { return double(now().toMSecsSinceEpoch() + offsetSeconds * 1000); }

QJsonArray array(const QList<QJsonObject>& list) {
  QJsonArray a;
  for (const auto& o : list) a.append(o);
  return a;
}
}  // namespace

// The static is set on the first call and kept until the process ends, so day(0) stays the same
// date even when a run passes midnight.
QDateTime now() {
  static const QDateTime clock = QDateTime::currentDateTime();
  return clock;
}

// Counts calendar days in local time, not blocks of 24 hours, so a clock change cannot shift the
// date.
QString day(int n) { return Dates::isoDay(now().toLocalTime().date().addDays(n)); }

QList<QJsonObject> packageDicts() {
  struct Row {
    const char *id, *title, *merchant, *carrier, *carrierName, *tracking, *status, *item, *lastUpdate;
    int total;
  };
  // The order matters: reviewDict() takes these rows by index, 0 to 4, so a new row belongs at the
  // end.
  const Row rows[] = {
      {"s1", "Sample: Noise-canceling headphones", "Sample Electronics", "ups", "UPS", "1Z999AA10123456784",
       "out_for_delivery", "Noise-canceling headphones", "Out for delivery", 329},
      {"s2", "Sample: Espresso grinder", "Sample Kitchen Co.", "fedex", "FedEx", "SAMPLE123456789", "in_transit",
       "Burr grinder", "On FedEx vehicle for delivery", 189},
      {"s3", "Sample: Running shoes", "Sample Outfitters", "usps", "USPS", "9400100000000000000000", "delivered",
       "Trail runners, size 10", "Delivered, front door", 145},
      {"s4", "Sample: Linen sheets", "Sample Home", "ups", "UPS", "1Z999AA10123456785", "delayed", "Queen sheet set",
       "Weather delay in Memphis, TN", 210},
      {"s5", "Sample: Desk lamp", "Sample Studio", "amazon", "Amazon", "TBA000000000001", "shipped", "Brass desk lamp",
       "Shipped", 96},
  };
  const QString tracking = APIClient::webOrigin().toString() + QStringLiteral("/app/#/packages");
  QList<QJsonObject> out;
  for (const Row& r : rows) {
    const QString id = QString::fromLatin1(r.id);
    QJsonObject o{{"id", id},
                  {"title", r.title},
                  {"merchant", r.merchant},
                  {"carrier", r.carrier},
                  {"carrier_name", r.carrierName},
                  {"tracking_number", r.tracking},
                  {"tracking_url", tracking},
                  {"status", r.status},
                  {"items", QJsonArray{r.item}},
                  {"last_update", r.lastUpdate},
                  {"source", "sample"},
                  {"order_number", "SAMPLE-" + id.toUpper()},
                  {"currency", "USD"},
                  {"total", r.total}};
    // The dates have to fit the statuses: s1 and s2 are due today, the delayed s4 was due
    // yesterday, and s5 comes in two days. The delivered s3 gets a delivery time and a return date
    // in place of an eta.
    if (id == "s1" || id == "s2") o["eta"] = day(0);
    if (id == "s4") o["eta"] = day(-1);
    if (id == "s5") o["eta"] = day(2);
    if (id == "s3") {
      // 72000 seconds is 20 hours, so depending on the time of day the delivery falls on today or
      // yesterday.
      o["delivered_at"] = at(-72000);
      o["return_by"] = day(5);
    }
    out.append(o);
  }
  return out;
}

// Needs at least five packages, since the indexes are not checked. The delivered one, p[2], is
// listed twice: as arrived and among the returns closing.
QJsonObject reviewDict() {
  const auto p = packageDicts();
  return QJsonObject{{"date", day(0)},        {"today", array({p[0], p[1]})}, {"arrived", array({p[2]})},
                     {"late", array({p[3]})}, {"on_the_way", array({p[4]})},  {"returns_closing", array({p[2]})}};
}

// For the active alerts the last and next check lie one frequency apart: a1 was checked 900 s ago
// and is due in 2700 s, together 3600 s or 60 minutes. The paused a4 has no next check.
QList<QJsonObject> alertDicts() {
  return {
      QJsonObject{{"id", "a1"},
                  {"type", "price"},
                  {"title", "Sample: MacBook Pro 14-inch refurbished"},
                  {"url", "https://www.apple.com/shop/refurbished/mac"},
                  {"status", "active"},
                  {"frequency_min", 60},
                  {"last_value", QJsonObject{{"price", 1849}}},
                  {"last_checked_at", at(-900)},
                  {"next_check_at", at(2700)},
                  {"trigger_count", 2},
                  {"last_triggered_at", at(-10800)}},
      QJsonObject{{"id", "a2"},
                  {"type", "restock"},
                  {"title", "Sample: Trail jacket, medium"},
                  {"url", "https://example.com/jacket"},
                  {"status", "active"},
                  {"frequency_min", 30},
                  {"last_value", QJsonObject{{"available", true}}},
                  {"last_checked_at", at(-600)},
                  {"next_check_at", at(1200)},
                  {"trigger_count", 1},
                  {"last_triggered_at", at(-93600)}},
      QJsonObject{{"id", "a3"},
                  {"type", "change"},
                  {"title", "Sample: Studio pricing page"},
                  {"url", "https://example.com/pricing"},
                  {"status", "active"},
                  {"frequency_min", 360},
                  {"last_value", QJsonObject{}},
                  {"last_checked_at", at(-7200)},
                  {"next_check_at", at(14400)},
                  {"trigger_count", 0}},
      QJsonObject{{"id", "a4"},
                  {"type", "news"},
                  {"title", "Sample: News about the M5 Mac Studio"},
                  {"status", "paused"},
                  {"frequency_min", 720},
                  {"last_value", QJsonObject{}},
                  {"last_checked_at", at(-86400)},
                  {"trigger_count", 4}},
  };
}

// Each ts equals the last_triggered_at of the alert it names: 10800 s ago for a1 and 93600 s, or
// 26 hours, for a2. The price in the first summary is also a1's last_value, 1999 - 150 = 1849.
QList<QJsonObject> eventDicts() {
  return {QJsonObject{{"id", "e1"},
                      {"alert_id", "a1"},
                      {"kind", "triggered"},
                      {"summary", "Sample: $1,849, down $150 from $1,999"},
                      {"ts", at(-10800)},
                      {"title", "Sample: MacBook Pro 14-inch refurbished"}},
          QJsonObject{{"id", "e2"},
                      {"alert_id", "a2"},
                      {"kind", "triggered"},
                      {"summary", "Sample: Back in stock"},
                      {"ts", at(-93600)},
                      {"title", "Sample: Trail jacket, medium"}}};
}

Review review() { return Review::from(reviewDict(), now()); }

// An object that from() does not accept is left out without an error, so the list can be shorter
// than packageDicts().
QList<Package> packages() {
  QList<Package> out;
  for (const auto& d : packageDicts())
    if (auto p = Package::from(d)) out.append(*p);
  return out;
}

QList<Alert> alerts() {
  QList<Alert> out;
  for (const auto& d : alertDicts())
    if (auto a = Alert::from(d)) out.append(*a);
  return out;
}

// The reader is given the same clock that at() measured the event times from, so their distance
// from it stays 3 and 26 hours however late this is called.
QList<AlertEvent> events() {
  QList<AlertEvent> out;
  for (const auto& d : eventDicts())
    if (auto e = AlertEvent::from(d, now())) out.append(*e);
  return out;
}

}  // namespace Fixtures
