#include "codes/MessagesDB.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/Paths.h"

namespace codes {
namespace MessagesDB {
namespace {

constexpr int kBusyMs = 2000;
constexpr qint64 kReferenceMs = 978307200000LL;  // 2001-01-01 00:00:00 UTC
constexpr qint64 kSecondsLimit = 10000000000LL;  // raw values above are nanoseconds

const char* const kProbe = "SELECT ROWID FROM message LIMIT 1";
// Row ids span all 64 bits, so the arithmetic around them is done here, never in SQL (where
// MAX(ROWID)+1 turns into a rounded real).
const char* const kCursor =
    "SELECT (SELECT MIN(ROWID) FROM message WHERE date >= ?), (SELECT COALESCE(MAX(ROWID), 0) FROM message)";
const char* const kLastRow = "SELECT COALESCE(MAX(ROWID), 0) FROM message";
const char* const kIncoming =
    "SELECT m.ROWID, COALESCE(h.id, ''), m.date, m.text, m.attributedBody, COALESCE(m.guid, '')\n"
    "FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
    "WHERE m.ROWID > ? AND m.is_from_me = 0\n"
    "  AND (m.cache_roomnames IS NULL OR m.cache_roomnames = '')\n"
    "ORDER BY m.ROWID ASC LIMIT ?";

QString databasePath(const QString& folder) { return folder + QStringLiteral("/chat.db"); }

// What a look at the database file found.
struct Look {
  bool regular = false;
  bool wal = false;  // its header says WAL mode
};

// Only a regular file is handed to SQLite, which would open anything else as it stands: a
// FIFO would hold the open until a writer came, a device could answer slowly or never. The
// look opens without waiting and without becoming the FIFO's reader for long.
Look look(const QString& folder) {
  const int fd =
      ::open(QFile::encodeName(databasePath(folder)).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  Look out;
  struct stat st {};
  out.regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Bytes 18 and 19 of the header are the write and read versions: 2 and 2 in WAL mode.
  static const char magic[] = "SQLite format 3";
  char header[20];
  out.wal = out.regular && ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header) &&
            std::memcmp(header, magic, sizeof magic) == 0 && header[18] == 2 && header[19] == 2;
  ::close(fd);
  return out;
}

bool present(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

Database openWith(const QString& folder, bool immutable) {
  const Look file = look(folder);
  if (!file.regular) return nullptr;
  // A read-only connection to a WAL database makes a -wal and a -shm beside it and, unable to
  // checkpoint, leaves them in the user's folder. With no -wal there every row is in the main
  // file, so it is read as immutable, which needs neither; each read opens anew, so rows
  // written since are seen. While a -wal is there, rows may be in it alone, and only a normal
  // connection reads them.
  if (!immutable && file.wal && !present(databasePath(folder) + QStringLiteral("-wal"))) immutable = true;
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(uri(folder, immutable).constData(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(raw, kBusyMs);
  return db;
}

struct Statement {
  Database db;
  sqlite3_stmt* st = nullptr;
  Statement() = default;
  Statement(Statement&& o) noexcept : db(std::move(o.db)), st(std::exchange(o.st, nullptr)) {}
  ~Statement() {
    if (st) sqlite3_finalize(st);
  }
};

// A WAL database copied without its -shm file, in a folder we may not write, cannot be read
// by a normal read-only connection (it would have to create the -shm). That is not missing
// access: read it as immutable instead, which needs no -shm.
bool walWithoutShm(const QString& folder, int rc) {
  const int primary = rc & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY && primary != SQLITE_IOERR) return false;
  const QString db = databasePath(folder);
  return QFileInfo(db).isFile() && !QFileInfo::exists(db + QStringLiteral("-shm"));
}

// Another connection holds a lock we waited out.
bool isBusy(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// `rc`, when given, receives the failing result code.
std::optional<Statement> prepare(const QString& folder, const char* sql, int* rc = nullptr) {
  for (bool immutable : {false, true}) {
    Statement s;
    s.db = openWith(folder, immutable);
    if (!s.db) return std::nullopt;
    if (sqlite3_prepare_v2(s.db.get(), sql, -1, &s.st, nullptr) == SQLITE_OK) return s;
    const int failed = sqlite3_extended_errcode(s.db.get());
    if (rc) *rc = failed;
    if (immutable || !walWithoutShm(folder, failed)) return std::nullopt;
  }
  return std::nullopt;
}

QString columnText(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  if (!p) return QString();
  return QString::fromUtf8(p, sqlite3_column_bytes(st, col));
}

bool blank(const QString& s) { return s.trimmed().isEmpty(); }

}  // namespace

void CloseDatabase::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

QString folder() { return platform::Paths::messagesFolder(); }

QByteArray uri(const QString& folder, bool immutable) {
  const QString absolute = QFileInfo(folder).absoluteFilePath();
  // An empty authority ("file://") keeps a path that begins with "//" from naming a host.
  QByteArray u = "file://" + QUrl::toPercentEncoding(absolute + QStringLiteral("/chat.db"), "/") + "?mode=ro";
  if (immutable) u += "&immutable=1";
  return u;
}

Database open(const QString& folder) { return openWith(folder, false); }

Access access(const QString& folder) {
  int rc = SQLITE_OK;
  if (auto s = prepare(folder, kProbe, &rc)) {
    rc = sqlite3_step(s->st);
    // Granted only when the reads themselves can be made: a message table without the columns
    // they name answers the probe and fails every read.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
      if (prepare(folder, kIncoming, &rc) && prepare(folder, kCursor, &rc)) return Access::granted;
    }
  }
  if (isBusy(rc)) return Access::busy;
  // No folder, or a folder without a database, is an account without Messages; a database
  // that is there but cannot be read is one we lack the right to read.
  if (!QFileInfo::exists(folder)) return Access::noMessages;
  if (!QFileInfo::exists(databasePath(folder))) return Access::noMessages;
  return Access::needsFullDiskAccess;
}

std::optional<qint64> cursor(const QDateTime& since, const QString& folder) {
  auto s = prepare(folder, kCursor);
  if (!s) return std::nullopt;
  sqlite3_bind_int64(s->st, 1, appleNanoseconds(since));
  if (sqlite3_step(s->st) != SQLITE_ROW) return std::nullopt;
  // Nothing that recent: the newest row, so only later texts are read. A cursor is never below
  // 0, and only a first row above 0 has a row id before it that is above 0.
  if (sqlite3_column_type(s->st, 0) == SQLITE_NULL) return std::max<qint64>(0, sqlite3_column_int64(s->st, 1));
  const qint64 first = sqlite3_column_int64(s->st, 0);
  return first > 0 ? first - 1 : 0;
}

std::optional<qint64> lastRow(const QString& folder) {
  auto s = prepare(folder, kLastRow);
  if (!s || sqlite3_step(s->st) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(s->st, 0);
}

std::optional<QList<IncomingText>> incoming(qint64 rowid, int limit, const QString& folder) {
  auto s = prepare(folder, kIncoming);
  if (!s) return std::nullopt;
  sqlite3_bind_int64(s->st, 1, rowid);
  sqlite3_bind_int(s->st, 2, limit);
  QList<IncomingText> out;
  while (sqlite3_step(s->st) == SQLITE_ROW) {
    IncomingText t;
    t.rowid = sqlite3_column_int64(s->st, 0);
    t.sender = columnText(s->st, 1);
    t.date = appleDate(sqlite3_column_int64(s->st, 2));
    t.guid = columnText(s->st, 5);
    const QString body = columnText(s->st, 3);
    if (blank(body) && sqlite3_column_type(s->st, 4) == SQLITE_BLOB) {
      const QByteArray blob(static_cast<const char*>(sqlite3_column_blob(s->st, 4)), sqlite3_column_bytes(s->st, 4));
      t.text = AttributedBody::text(blob).value_or(QString());
    } else {
      t.text = body;
    }
    out.push_back(std::move(t));
  }
  return out;
}

QDateTime appleDate(qint64 raw) {
  qint64 ms;
  if (raw <= kSecondsLimit) {
    // Far-off seconds are clamped so the arithmetic cannot overflow.
    const qint64 secs = std::clamp<qint64>(raw, -(qint64(1) << 40), qint64(1) << 40);
    ms = kReferenceMs + secs * 1000;
  } else {
    ms = kReferenceMs + raw / 1000000;
  }
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

qint64 appleNanoseconds(const QDateTime& date) { return (date.toMSecsSinceEpoch() - kReferenceMs) * 1000000; }

}  // namespace MessagesDB
}  // namespace codes
