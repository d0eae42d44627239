/*
 * Builds a chat.db in a given folder and fills it with message rows, giving readers a real SQLite
 * file to work on. Construction creates the folder, the database and both tables where they are
 * absent, so an existing database can be reopened and extended. An insert stores the sender in
 * handle first, then a message row pointing at it. Failed statements surface as
 * std::runtime_error.
 */
#pragma once
#include <sqlite3.h>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>
#include <optional>
#include <stdexcept>

// A Messages database as Messages lays it out (the tables and columns the reader uses), in
// WAL mode, written through the SQLite C API.
class ChatDb {
 public:
  struct Row {
    QString guid;
    std::optional<QString> text;
    std::optional<QByteArray> body;  // attributedBody
    std::optional<QString> sender;   // no handle when absent
    QDateTime date = QDateTime::currentDateTimeUtc();
    bool fromMe = false;
    QString room;                   // cache_roomnames
    std::optional<qint64> rawDate;  // written as is instead of `date`
  };

  explicit ChatDb(const QString& folder) {
    QDir().mkpath(folder);
    const QByteArray path = QFile::encodeName(folder + "/chat.db");
    if (sqlite3_open(path.constData(), &db_) != SQLITE_OK) throw std::runtime_error("open chat.db");
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec(
        "CREATE TABLE IF NOT EXISTS handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL,"
        " service TEXT, UNIQUE (id, service))");
    exec(
        "CREATE TABLE IF NOT EXISTS message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,"
        " text TEXT, handle_id INTEGER DEFAULT 0, service TEXT, date INTEGER, is_from_me INTEGER DEFAULT 0,"
        " attributedBody BLOB, cache_roomnames TEXT)");
  }
  // The last connection to close checkpoints the WAL and removes the -wal and -shm files.
  ~ChatDb() { sqlite3_close(db_); }
  ChatDb(const ChatDb&) = delete;
  ChatDb& operator=(const ChatDb&) = delete;

  // Counts from 2001-01-01 UTC: Unix second 1760000000 gives 781692800 seconds, stored as
  // 781692800000000000.
  static qint64 nanoseconds(const QDateTime& d) { return (d.toMSecsSinceEpoch() - 978307200000LL) * 1000000LL; }

  qint64 insert(const Row& r) {
    // Stays 0 without a sender, which matches no handle because generated row ids start at 1.
    qint64 handle = 0;
    if (r.sender) {
      // A repeated sender hits UNIQUE (id, service) and is ignored, so the row id is looked up
      // afterwards.
      sqlite3_stmt* h = prepare("INSERT OR IGNORE INTO handle (id, service) VALUES (?, 'SMS')");
      bindText(h, 1, *r.sender);
      step(h);
      h = prepare("SELECT ROWID FROM handle WHERE id = ?");
      bindText(h, 1, *r.sender);
      // Stepped directly, since step() would finalize the statement before the column is read and
      // throw on SQLITE_ROW.
      sqlite3_step(h);
      handle = sqlite3_column_int64(h, 0);
      sqlite3_finalize(h);
    }
    sqlite3_stmt* s = prepare(
        "INSERT INTO message (guid, text, handle_id, service, date, is_from_me, attributedBody, cache_roomnames)"
        " VALUES (?, ?, ?, 'SMS', ?, ?, ?, ?)");
    bindText(s, 1, r.guid);
    // Parameters left unbound are stored as NULL, here and for the body and room below.
    if (r.text) bindText(s, 2, *r.text);
    sqlite3_bind_int64(s, 3, handle);
    sqlite3_bind_int64(s, 4, r.rawDate ? *r.rawDate : nanoseconds(r.date));
    sqlite3_bind_int(s, 5, r.fromMe ? 1 : 0);
    if (r.body) sqlite3_bind_blob(s, 6, r.body->constData(), int(r.body->size()), SQLITE_TRANSIENT);
    if (!r.room.isEmpty()) bindText(s, 7, r.room);
    step(s);
    return sqlite3_last_insert_rowid(db_);
  }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(e);
    }
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    return s;
  }
  static void bindText(sqlite3_stmt* s, int i, const QString& v) {
    const QByteArray u = v.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, as u is gone on return.
    sqlite3_bind_text(s, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
  }
  void step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    // Finalized before the check so a throw, such as on a duplicate guid, leaves no open
    // statement.
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
};
