#pragma once
#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

struct sqlite3;

namespace codes {

// One incoming text as the Messages database stores it.
struct IncomingText {
  qint64 rowid = 0;
  QString guid;    // "" when the row has none
  QString sender;  // "" when the row has no handle
  QDateTime date;
  QString text;
  bool operator==(const IncomingText&) const = default;
};

// Reads the Messages database ("chat.db") strictly read-only. Every call opens its own
// connection, runs one prepared statement and closes it, so the file is never held open
// between calls. Failures answer nothing; they are never raised. Safe on any thread.
//
// The folder argument exists for tests and tools; the application uses the default.
namespace MessagesDB {

// `busy`: another program holds the database locked past the wait; it says nothing about
// access, so callers keep the state they had.
enum class Access { granted, needsFullDiskAccess, noMessages, busy };

struct CloseDatabase {
  void operator()(sqlite3* db) const;
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

// <home>/Library/Messages, or <profile>/Messages under a test profile.
QString folder();
// The read-only URI of <folder>/chat.db; the folder is percent-encoded so that "?", "#" or
// "%" in a path cannot change which file opens.
QByteArray uri(const QString& folder, bool immutable = false);
Database open(const QString& folder = MessagesDB::folder());
Access access(const QString& folder = MessagesDB::folder());
// The row id just before the first message received at or after `since`.
std::optional<qint64> cursor(const QDateTime& since, const QString& folder = MessagesDB::folder());
// The newest row id, 0 for an empty table.
std::optional<qint64> lastRow(const QString& folder = MessagesDB::folder());
// Incoming one-to-one messages after `rowid`, oldest first, at most `limit`.
std::optional<QList<IncomingText>> incoming(qint64 rowid, int limit, const QString& folder = MessagesDB::folder());
// A raw "date" column: seconds since 2001-01-01 UTC up to 10,000,000,000, nanoseconds above.
QDateTime appleDate(qint64 raw);
// The inverse for new rows: nanoseconds since 2001-01-01 UTC.
qint64 appleNanoseconds(const QDateTime& date);

}  // namespace MessagesDB

// The body of a message that Messages stored only as an archived attributed string.
namespace AttributedBody {
// The unarchived string when it is non-empty after trimming (answered trimmed), else the
// byte scan's result.
std::optional<QString> text(const QByteArray& data);
// Reads the typed-stream archive; answers the plain string of a root attributed string.
std::optional<QString> unarchive(const QByteArray& data);
// The length-prefixed UTF-8 string after the first "NSString" marker, for blobs the
// unarchiver cannot read.
std::optional<QString> scan(const QByteArray& data);
// A typed-stream archive of an attributed string carrying `text` with one message-part
// attribute over its whole length, laid out as Messages writes it. For checks and tests.
QByteArray archive(const QString& text);
}  // namespace AttributedBody

}  // namespace codes
