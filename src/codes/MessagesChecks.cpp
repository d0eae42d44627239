/*
 * Self-checks that run the Messages date conversions and the attributed-body writer and readers
 * against each other in memory, without a database, and return one pass-or-fail row for each
 * property.
 */
#include "codes/MessagesChecks.h"

#include "codes/MessagesDB.h"

namespace codes {

selftest::Rows messagesReaderChecks() {
  selftest::Rows rows;
  const QDateTime start = QDateTime::fromSecsSinceEpoch(1760000000, Qt::UTC);
  const QDateTime back = MessagesDB::appleDate(MessagesDB::appleNanoseconds(start));
  rows.push_back({std::llabs(back.toMSecsSinceEpoch() - start.toMSecsSinceEpoch()) < 1,
                  "Messages date round-trips (nanoseconds since 2001)"});
  // 700000000 lies below the 10,000,000,000 limit, so appleDate must take it as seconds.
  const QDateTime legacy = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addSecs(700000000);
  rows.push_back({std::llabs(MessagesDB::appleDate(700000000).msecsTo(legacy)) < 1000,
                  "Messages date reads legacy seconds"});
  const QString body = QStringLiteral("Your package is out for delivery");
  const QByteArray blob = AttributedBody::archive(body);
  rows.push_back({AttributedBody::text(blob) == body, "attributedBody: unarchive path"});
  // Called directly, because text() turns to the scan only when unarchiving gives nothing but
  // blanks or fails.
  rows.push_back({AttributedBody::scan(blob) == body, "attributedBody: byte-scan fallback"});
  rows.push_back({!AttributedBody::scan("garbage"), "attributedBody: garbage reads as nothing"});
  return rows;
}


}  // namespace codes
