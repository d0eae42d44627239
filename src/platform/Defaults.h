#pragma once
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

namespace platform {

class FileWatch;
class Defaults;

// Tells every store's re-reading of its file to whoever shows or runs on it: a store is made on
// whichever thread first asks for it, so its news comes from one object that lives as long as
// the process.
class DefaultsNews : public QObject {
  Q_OBJECT
 public:
  static DefaultsNews& shared();
 signals:
  // `store` read a new version of its file (fixed, broken or changed by hand).
  void reread(platform::Defaults* store);
};

// A typed key-value store per suite, kept as one JSON file in Paths::preferencesFolder() and
// rewritten atomically on every change. A value keeps the type it was stored with: bool,
// integer (qint64), double, text, data (QByteArray), array (QVariantList) and dictionary
// (QVariantMap, nested values typed the same way).
//
// The file is the user's as much as ours: it is read again whenever it changed since it was
// last read or written, and a write merges (the keys this store set or removed since then win,
// every other key stays as the file has it). Only a regular file of at most kMaxFileBytes is
// read. One that does not parse (a comma too many after an edit by hand, a file cut short) is
// the user's choices all the same: it is read as far as it can be (every entry whose key and
// value are whole), a key it may hold but that could not be read is unsure(), and Tidewick's
// own writes are held in memory meanwhile, never written over it, and written once it reads
// again. Only a change the user makes (UsersChange) moves it aside to "<file>.unreadable-<time>"
// and writes the store afresh, with every value read from it. An entry of a shape the store
// cannot read is logged and written back as it stands.
class Defaults : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kStandardSuite = "com.quorvane.tidewick";
  static constexpr qint64 kMaxFileBytes = qint64{1024} * 1024;

  // The application's own store.
  static Defaults& standard();
  // The store of a named suite, one object per name for the process; nullptr when the name
  // cannot be a suite (empty, holds "/", is "." or "..", or is over 200 characters).
  static Defaults* suite(const QString& name);

  // A store of its own kept in `file`, outside the named suites: checks that must leave
  // nothing in the preferences folder use one in a temporary folder.
  static std::unique_ptr<Defaults> scratch(const QString& file);
  ~Defaults() override;

  QString suiteName() const { return name_; }
  QString filePath() const { return file_; }

  bool contains(const QString& key) const;
  // The stored value with its own type; an invalid QVariant when the key is absent.
  QVariant object(const QString& key) const;
  QStringList keys() const;

  // Typed reads: the stored value only when it has that type, else nothing.
  std::optional<bool> boolIfBool(const QString& key) const;
  std::optional<qint64> integerIfInteger(const QString& key) const;
  std::optional<double> doubleIfNumber(const QString& key) const;
  std::optional<QString> stringIfString(const QString& key) const;
  std::optional<QByteArray> dataIfData(const QString& key) const;
  std::optional<QVariantList> arrayIfArray(const QString& key) const;
  std::optional<QVariantMap> dictionaryIfDictionary(const QString& key) const;

  // Reads with the usual user-defaults coercions: a number is true when not zero, a text is
  // true when it is "YES", "true" or "1" (any case) or a non-zero number; anything else false.
  bool boolValue(const QString& key) const;
  qint64 integerValue(const QString& key) const;
  double doubleValue(const QString& key) const;
  QString stringValue(const QString& key) const;  // texts, and numbers written out

  // Whether the file may hold a value under `key` that could not be read: the file does not
  // parse and the key was not among what could be read of it, or the entry is of a shape the
  // store cannot read. A switch that lets data leave the computer is off while it is unsure.
  bool unsure(const QString& key) const;

  // Stores a value; an invalid QVariant removes the key. Returns false when the type cannot be
  // stored or the value is not on disk: the file could not be written (the failure is logged and
  // named by writeFailure()), or it does not parse and the value is held in memory until it reads
  // again or the user changes a setting (no failure of the disk). Either way the value holds for
  // this run.
  bool set(const QString& key, const QVariant& value);

  // Why the file cannot be read, while it cannot.
  struct Unreadable {
    QString file;
    QString where;  // "line 4, column 1", or empty when the trouble is not at a place in it
    QString why;    // the reader's word: "missing object", "unterminated object", "not a regular file"
  };
  std::optional<Unreadable> unreadable() const;
  // The same, as a sentence the user can act on.
  std::optional<QString> unreadableNote() const;
  // Every store opened by name in this process whose file cannot be read now, by file name.
  static QList<Defaults*> unreadableSuites();

  // While one lives on a thread, the writes that thread makes are a change the user asked for
  // (a switch in Settings): a file that cannot be read is then kept aside and the store written
  // afresh, where without one the write is held in memory.
  class UsersChange {
   public:
    UsersChange();
    ~UsersChange();
    UsersChange(const UsersChange&) = delete;
    UsersChange& operator=(const UsersChange&) = delete;
  };
  // Why the last write of the file failed, in words that finish "Could not save this setting:"
  // ("the disk is full", "the settings folder is read-only"); nothing once a write succeeded.
  std::optional<QString> writeFailure() const;
  // What the view that changed a setting says while the last write failed: "Could not save this
  // setting: " and writeFailure(); nothing once a write succeeded.
  std::optional<QString> unsavedNote() const;
  void remove(const QString& key);
  // Drops every key (tests and the profile probe only).
  void clear();

  // Read the file again even when it looks unchanged.
  void reload();

  // Reads the file again as soon as it changes on disk, and tells DefaultsNews when it did: a
  // file fixed by hand is run on at once, and what was held for it is written. Call on a thread
  // with an event loop; the named suites are watched on the application's thread by themselves.
  // A folder not made yet is watched from the first write that makes it.
  void watch();

  // An integer key that moves many times in one batch of work (a cursor moved after each row
  // done). Each step is one small write to a file of its own beside the settings file, so the
  // settings file is rewritten once per batch, not once per step.
  //
  // Notes `value` as the batch's newest step; `from` is what the key held when the batch began.
  // Returns false when the step could not be written.
  bool notePending(const QString& key, qint64 from, qint64 value);
  // Ends the batch: stores `value` under `key` (one write of the settings file), then drops the
  // steps. Returns what set() returns.
  bool settlePending(const QString& key, qint64 value);
  // Picks up the steps a run left when it ended inside a batch: the last step is stored when the
  // key still holds the value that batch began from (else the key was changed since, and that
  // change stands); the steps are dropped either way. Steps whose key is unsure, or whose batch
  // ended in this run with a value not yet on disk, stay until the value is written.
  void recoverPending(const QString& key);

 signals:
  void changed(const QString& key);

 private:
  // What identifies one version of the file: a rewrite, an edit in place or a new file
  // changes at least one of these.
  struct Stamp {
    bool present = false;
    quint64 device = 0, inode = 0;
    qint64 size = 0, modifiedNs = 0;
    bool operator==(const Stamp&) const = default;
  };

  Defaults(const QString& name, const QString& file);
  // Reads the file when it changed since the last read or write.
  void refreshLocked() const;
  // Writes what was held while the file did not parse, once it does.
  void settleHeldLocked();
  // The file changed on disk: read it, write what was held, tell DefaultsNews.
  void takeUpFile();
  // The step record of `key` with `from` as the value on disk; false when it could not be written.
  bool writePendingLocked(const QString& key, qint64 from, qint64 value);
  // After a write: each held batch's record is dropped, or rebased on the value now on disk.
  void rebasePendingLocked();
  // Moves an unreadable file out of the way; 0 when it moved or was gone already, else the
  // errno of the move.
  int moveAsideLocked() const;
  bool writeLocked();
  // Logs, in one line, and notes why a write failed (`error` is the errno of the step that
  // failed, or 0; `detail` adds what the failing step was); returns false.
  bool failedLocked(int error, const QString& detail = {});
  // Where the steps of `key` are kept; empty for a key that cannot name a file.
  QString pendingPath(const QString& key) const;

  QString name_;
  QString file_;
  mutable QMutex mutex_;
  mutable QVariantMap values_;
  // Entries of the file that are not a typed value, kept to be written back unchanged.
  mutable QJsonObject foreign_;
  // Keys set or removed here and not yet written: a merge keeps this store's word on them.
  mutable QSet<QString> touched_;
  // The version last read or written; none before the first read.
  mutable std::optional<Stamp> stamp_;
  // The version at stamp_ could not be read: nothing is written over it but a user's change,
  // which moves it aside first.
  mutable bool unreadable_ = false;
  // Where and why, for the user.
  mutable QString unreadableWhere_, unreadableWhy_;
  // The values as the file holds them (what could be read of it, and for the rest what it held
  // when last read or written), before this store's changes not yet written.
  mutable QVariantMap fileValues_;
  // Writes were held because the file did not parse: they are written once it does.
  bool heldWrites_ = false;
  // Keys whose batch ended in this run with a value not yet on disk: their step records stay.
  QSet<QString> heldPending_;
  std::unique_ptr<FileWatch> watch_;
  // watch() was asked for before the folder was there: the first write that makes it starts it.
  bool watchOnceMade_ = false;
  // Outlived by a watch start queued on the application's thread only while the store is there.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::optional<QString> writeFailure_;
};

}  // namespace platform
