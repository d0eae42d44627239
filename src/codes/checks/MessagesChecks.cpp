#include "codes/checks/MessagesChecks.h"

#include "codes/MessagesDB.h"

namespace codes {

selftest::Rows messagesReaderChecks() {
  selftest::Rows rows;
  // The nanoseconds are counted here, not by the reader's own inverse, so that a wrong epoch or
  // scale in the reader cannot cancel itself out.
  const QDateTime start = QDateTime::fromSecsSinceEpoch(1760000000, Qt::UTC);
  const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
  const qint64 nanoseconds = reference.secsTo(start) * qint64(1000000000);
  const QDateTime back = MessagesDB::appleDate(nanoseconds);
  rows.push_back({std::llabs(back.toMSecsSinceEpoch() - start.toMSecsSinceEpoch()) < 1,
                  "Messages date round-trips (nanoseconds since 2001)"});
  const QDateTime legacy = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addSecs(700000000);
  rows.push_back(
      {std::llabs(MessagesDB::appleDate(700000000).msecsTo(legacy)) < 1000, "Messages date reads legacy seconds"});
  const QString body = QStringLiteral("Your package is out for delivery");
  const QByteArray blob = AttributedBody::archive(body);
  // text() falls back to the byte scan: the unarchiver is asked on its own as well, or a broken
  // one would pass unseen.
  rows.push_back({AttributedBody::unarchive(blob) == body && AttributedBody::text(blob) == body,
                  "attributedBody: unarchive path"});
  rows.push_back({AttributedBody::scan(blob) == body, "attributedBody: byte-scan fallback"});
  rows.push_back({!AttributedBody::scan("garbage"), "attributedBody: garbage reads as nothing"});
  return rows;
}

}  // namespace codes
