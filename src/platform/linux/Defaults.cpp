#include "platform/Defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/FileWatch.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace platform {
namespace {

// Each value is written as {"<type>": value} so that a reload gives back the same type.
std::optional<QJsonValue> encode(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool: return QJsonObject{{"bool", v.toBool()}};
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
      // Text keeps all 64 bits; a JSON number would round above 2^53.
      return QJsonObject{{"integer", QString::number(v.toLongLong())}};
    case QMetaType::ULongLong:
    case QMetaType::ULong: {
      const qulonglong u = v.toULongLong();
      if (u > qulonglong(std::numeric_limits<qint64>::max())) return std::nullopt;
      return QJsonObject{{"integer", QString::number(qint64(u))}};
    }
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = v.toDouble();
      if (!std::isfinite(d)) return std::nullopt;
      return QJsonObject{{"double", d}};
    }
    case QMetaType::QString: return QJsonObject{{"string", v.toString()}};
    case QMetaType::QByteArray: return QJsonObject{{"data", QString::fromLatin1(v.toByteArray().toBase64())}};
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
      QJsonArray arr;
      for (const QVariant& item : v.toList()) {
        auto e = encode(item);
        if (!e) return std::nullopt;
        arr.append(*e);
      }
      return QJsonObject{{"array", arr}};
    }
    case QMetaType::QVariantMap: {
      QJsonObject obj;
      const QVariantMap m = v.toMap();
      for (auto it = m.begin(); it != m.end(); ++it) {
        auto e = encode(it.value());
        if (!e) return std::nullopt;
        obj.insert(it.key(), *e);
      }
      return QJsonObject{{"dictionary", obj}};
    }
    default: return std::nullopt;
  }
}

QVariant decode(const QJsonValue& j) {
  if (!j.isObject()) return {};
  const QJsonObject o = j.toObject();
  if (o.size() != 1) return {};
  const QString type = o.begin().key();
  const QJsonValue v = o.begin().value();
  if (type == "bool" && v.isBool()) return v.toBool();
  if (type == "integer" && v.isString()) {
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok);
    return ok ? QVariant(n) : QVariant();
  }
  if (type == "double" && v.isDouble()) return v.toDouble();
  if (type == "string" && v.isString()) return v.toString();
  if (type == "data" && v.isString()) return QByteArray::fromBase64(v.toString().toLatin1());
  if (type == "array" && v.isArray()) {
    QVariantList list;
    for (const auto& item : v.toArray()) {
      QVariant d = decode(item);
      if (!d.isValid()) return {};
      list.append(d);
    }
    return list;
  }
  if (type == "dictionary" && v.isObject()) {
    QVariantMap map;
    const QJsonObject inner = v.toObject();
    for (auto it = inner.begin(); it != inner.end(); ++it) {
      QVariant d = decode(it.value());
      if (!d.isValid()) return {};
      map.insert(it.key(), d);
    }
    return map;
  }
  return {};
}

bool validSuiteName(const QString& name) {
  return !name.isEmpty() && name.size() <= 200 && !name.contains('/') && !name.contains(QChar(0)) && name != "." &&
         name != "..";
}

// One read of the settings file. Anything but a regular file is never opened, so a link to a
// device or a pipe can neither hang the read nor feed it without end.
struct FileRead {
  enum class Kind { absent, ok, unreadable } kind = Kind::absent;
  QString why;          // for the log, when unreadable
  bool looked = false;  // st holds what was found at the path
  struct stat st {};
  QByteArray bytes;
};

bool stamped(const QByteArray& path, struct stat* st) { return ::stat(path.constData(), st) == 0; }

FileRead readFile(const QString& file, qint64 maxBytes) {
  FileRead r;
  const QByteArray path = QFile::encodeName(file);
  if (!stamped(path, &r.st)) {
    if (errno == ENOENT) return r;
    r.kind = FileRead::Kind::unreadable;
    r.why = QString::fromLocal8Bit(strerror(errno));
    return r;
  }
  r.looked = true;
  r.kind = FileRead::Kind::unreadable;
  if (!S_ISREG(r.st.st_mode)) {
    r.why = QStringLiteral("not a regular file");
    return r;
  }
  const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileRead{};
    r.why = QString::fromLocal8Bit(strerror(errno));
    return r;
  }
  // The file may have been swapped between the look and the open: judge what was opened.
  if (::fstat(fd, &r.st) != 0 || !S_ISREG(r.st.st_mode)) {
    ::close(fd);
    r.why = QStringLiteral("not a regular file");
    return r;
  }
  if (r.st.st_size > maxBytes) {
    ::close(fd);
    r.why = QStringLiteral("larger than %1 bytes").arg(maxBytes);
    return r;
  }
  // Never more than the cap, even from a file that grows while it is read.
  r.bytes.resize(maxBytes + 1);
  qsizetype got = 0;
  while (got < r.bytes.size()) {
    const ssize_t n = ::read(fd, r.bytes.data() + got, size_t(r.bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.why = QString::fromLocal8Bit(strerror(errno));
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    got += n;
  }
  ::close(fd);
  if (got > maxBytes) {
    r.why = QStringLiteral("larger than %1 bytes").arg(maxBytes);
    return r;
  }
  r.bytes.truncate(got);
  r.kind = FileRead::Kind::ok;
  return r;
}

// What can be taken from a settings file that does not parse as a whole: every member of the
// top-level object whose key and value are complete. A missing closing brace or a comma too many
// costs nothing; a value that does not parse, or is cut off by the end of the file, costs only
// itself. Nested values are taken whole or not at all, so a list is never read short.
struct Salvage {
  QJsonObject members;
  bool any = false;  // the text opens an object at all
};

qsizetype skipSpace(const QByteArray& b, qsizetype i) {
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
  return i;
}

// The end of the string that opens at `i` (one past its closing quote), or -1 when the text ends
// inside it.
qsizetype stringEnd(const QByteArray& b, qsizetype i) {
  for (++i; i < b.size(); ++i) {
    if (b[i] == '\\') ++i;
    else if (b[i] == '"') return i + 1;
    else if (b[i] == '\n') return -1;  // a string never spans lines: the quote was lost
  }
  return -1;
}

// Where the member that begins at `i` ends: the comma or closing brace of the top-level object
// after it, or the end of the text. `cut` tells whether the text ended inside a nested value.
qsizetype memberEnd(const QByteArray& b, qsizetype i, bool* cut) {
  int depth = 0;
  *cut = false;
  while (i < b.size()) {
    const char c = b[i];
    if (c == '"') {
      const qsizetype e = stringEnd(b, i);
      if (e < 0) {
        // An unclosed string ends at its line: what follows may still be read.
        const qsizetype nl = b.indexOf('\n', i);
        if (nl < 0) {
          *cut = true;
          return b.size();
        }
        i = nl;
        continue;
      }
      i = e;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) return i;
    ++i;
  }
  *cut = depth > 0;
  return i;
}

// One JSON value standing alone, or nothing.
std::optional<QJsonValue> valueOf(const QByteArray& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return std::nullopt;
  return doc.array().first();
}

Salvage salvage(const QByteArray& b) {
  Salvage s;
  qsizetype i = skipSpace(b, 0);
  if (i >= b.size() || b[i] != '{') return s;
  s.any = true;
  ++i;
  while (true) {
    i = skipSpace(b, i);
    if (i >= b.size() || b[i] == '}') break;
    if (b[i] == ',') {
      ++i;
      continue;
    }
    bool cut = false;
    const qsizetype end = memberEnd(b, i, &cut);
    // key ":" value, each whole, or the member is passed over.
    if (!cut && b[i] == '"') {
      const qsizetype keyEnd = stringEnd(b, i);
      if (keyEnd > 0 && keyEnd <= end) {
        const qsizetype colon = skipSpace(b, keyEnd);
        if (colon < end && b[colon] == ':') {
          const QByteArray value = b.mid(colon + 1, end - colon - 1).trimmed();
          // A number the end of the text runs into may have lost digits.
          const bool mayBeShort = end == b.size() && !value.isEmpty() && std::isdigit(uchar(value.back()));
          const std::optional<QJsonValue> key = valueOf(b.mid(i, keyEnd - i));
          const std::optional<QJsonValue> v = mayBeShort ? std::nullopt : valueOf(value);
          if (key && key->isString() && v) s.members.insert(key->toString(), *v);
        }
      }
    }
    if (end >= b.size()) break;
    // A closing bracket of the top level where a member should end: the object ends here.
    if (b[end] == '}' || b[end] == ']') break;
    i = end + 1;
  }
  return s;
}

void logLine(const QString& line) { Log::notice("defaults", line); }

QMutex& registryMutex() {
  static QMutex m;
  return m;
}

// Stores live for the process, as user defaults do; the registry is never torn down, so no
// store dies under a thread that still holds it at exit.
QHash<QString, Defaults*>& registry() {
  static auto* stores = new QHash<QString, Defaults*>;
  return *stores;
}

// How many UsersChange scopes are open on this thread.
thread_local int usersChanges = 0;

// Where in the text a parser stopped, as an editor shows it: 1-based line and column.
QString placeOf(const QByteArray& bytes, int offset) {
  const qsizetype at = std::clamp<qsizetype>(offset, 0, bytes.size());
  const QByteArray before = bytes.left(at);
  const qsizetype lineStart = before.lastIndexOf('\n') + 1;
  // Columns count characters, not bytes, as an editor's do.
  const qsizetype column = QString::fromUtf8(before.mid(lineStart)).size() + 1;
  return QStringLiteral("line %1, column %2").arg(before.count('\n') + 1).arg(column);
}

}  // namespace

Defaults::UsersChange::UsersChange() { ++usersChanges; }
Defaults::UsersChange::~UsersChange() { --usersChanges; }

DefaultsNews& DefaultsNews::shared() {
  // Never torn down: a store may tell its news while the process ends.
  static auto* news = new DefaultsNews;
  return *news;
}

Defaults& Defaults::standard() { return *suite(kStandardSuite); }

Defaults* Defaults::suite(const QString& name) {
  if (!validSuiteName(name)) return nullptr;
  Defaults* d;
  {
    QMutexLocker lock(&registryMutex());
    if (Defaults* known = registry().value(name)) return known;
    d = new Defaults(name, Paths::preferencesFolder() + "/" + name + ".json");
    registry().insert(name, d);
  }
  // Watched from the application's thread, whichever thread opened it.
  (void)DefaultsNews::shared();
  if (QCoreApplication* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, [d] { d->watch(); });
  return d;
}

QList<Defaults*> Defaults::unreadableSuites() {
  QList<Defaults*> stores;
  {
    QMutexLocker lock(&registryMutex());
    stores = registry().values();
  }
  std::sort(stores.begin(), stores.end(), [](Defaults* a, Defaults* b) { return a->file_ < b->file_; });
  stores.removeIf([](Defaults* d) { return !d->unreadable(); });
  return stores;
}

std::unique_ptr<Defaults> Defaults::scratch(const QString& file) {
  return std::unique_ptr<Defaults>(new Defaults(QFileInfo(file).completeBaseName(), file));
}

Defaults::Defaults(const QString& name, const QString& file) : name_(name), file_(file) { reload(); }

Defaults::~Defaults() = default;

void Defaults::watch() {
  QMutexLocker lock(&mutex_);
  if (watch_) return;
  // Opening a store makes nothing on disk: a folder not there yet holds no file to fix by hand,
  // and is watched once the first write has made it.
  if (!QFileInfo(QFileInfo(file_).path()).isDir()) {
    watchOnceMade_ = true;
    return;
  }
  watchOnceMade_ = false;
  watch_ = std::make_unique<FileWatch>();
  const QString name = QFileInfo(file_).fileName();
  // An editor saves by writing in place or by renaming a new file over the old: the folder sees
  // both.
  const int folder = watch_->add(QFileInfo(file_).path(),
                                 FileWatch::Modified | FileWatch::ClosedWritten | FileWatch::Created |
                                     FileWatch::Deleted | FileWatch::MovedIn | FileWatch::MovedOut,
                                 true);
  watch_->onChanges = [this, folder, name](const std::vector<FileWatch::Change>& changes) {
    for (const FileWatch::Change& c : changes)
      if ((c.watch == folder && c.name == name) || (c.events & FileWatch::Overflow)) {
        takeUpFile();
        return;
      }
  };
}

void Defaults::takeUpFile() {
  bool reread;
  {
    QMutexLocker lock(&mutex_);
    const std::optional<Stamp> before = stamp_;
    refreshLocked();
    reread = stamp_ != before;
    settleHeldLocked();
  }
  if (reread) emit DefaultsNews::shared().reread(this);
}

namespace {
template <typename Stamp>
Stamp stampOf(const struct stat& st) {
  Stamp s;
  s.present = true;
  s.device = quint64(st.st_dev);
  s.inode = quint64(st.st_ino);
  s.size = qint64(st.st_size);
  s.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}
}  // namespace

void Defaults::refreshLocked() const {
  struct stat st {};
  const bool present = stamped(QFile::encodeName(file_), &st);
  const Stamp now = present ? stampOf<Stamp>(st) : Stamp{};
  if (stamp_ && *stamp_ == now) return;

  const FileRead r = readFile(file_, kMaxFileBytes);
  const Stamp read = r.looked ? stampOf<Stamp>(r.st) : Stamp{};
  QJsonObject members;
  bool whole = true;
  // An empty file holds nothing to lose: it reads as no keys.
  if (r.kind == FileRead::Kind::ok && !r.bytes.trimmed().isEmpty()) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
      // The file is the user's choices, never replaced on Tidewick's own account: what can be
      // read of it is used, and nothing is written over it.
      const bool parsed = error.error == QJsonParseError::NoError;
      unreadableWhere_ = parsed ? QString() : placeOf(r.bytes, error.offset);
      unreadableWhy_ = parsed ? QStringLiteral("it holds no settings object") : error.errorString();
      members = salvage(r.bytes).members;
      whole = false;
      logLine(QStringLiteral("settings file %1 does not parse (%2%3); %4 of its entries are read, and nothing is "
                             "written over it until it is fixed or a setting is changed in Settings, which keeps it "
                             "aside")
                  .arg(file_, unreadableWhere_.isEmpty() ? QString() : unreadableWhere_ + QStringLiteral(": "),
                       unreadableWhy_)
                  .arg(members.size()));
    } else {
      members = doc.object();
    }
  } else if (r.kind == FileRead::Kind::unreadable) {
    logLine(QStringLiteral("settings file %1 cannot be read (%2); nothing is written over it until it is fixed or a "
                           "setting is changed in Settings, which keeps it aside")
                .arg(file_, r.why));
    unreadableWhere_.clear();
    unreadableWhy_ = r.why;
    whole = false;
  }
  QVariantMap values;
  QJsonObject foreign;
  for (auto it = members.begin(); it != members.end(); ++it) {
    QVariant v = decode(it.value());
    if (v.isValid()) {
      values.insert(it.key(), v);
    } else {
      // Once per entry and version of it, not at every read of a file that holds it.
      if (foreign_.value(it.key()) != it.value())
        logLine(QStringLiteral("settings file %1: the entry \"%2\" is not a typed value and is left as it stands")
                    .arg(file_, it.key()));
      foreign.insert(it.key(), it.value());
    }
  }
  if (!whole) {
    // What could not be read now stays as it was last read: the file may still hold it.
    for (auto it = fileValues_.begin(); it != fileValues_.end(); ++it)
      if (!values.contains(it.key()) && !foreign.contains(it.key())) values.insert(it.key(), it.value());
    for (auto it = foreign_.begin(); it != foreign_.end(); ++it)
      if (!values.contains(it.key()) && !foreign.contains(it.key()) && !touched_.contains(it.key()))
        foreign.insert(it.key(), it.value());
  }
  fileValues_ = values;
  // This store's own changes not yet written keep their word over the file's.
  for (const QString& key : touched_) {
    foreign.remove(key);
    if (values_.contains(key)) values.insert(key, values_.value(key));
    else values.remove(key);
  }
  values_ = values;
  foreign_ = foreign;
  stamp_ = read;
  unreadable_ = !whole;
  if (whole) {
    unreadableWhere_.clear();
    unreadableWhy_.clear();
  }
}

void Defaults::settleHeldLocked() {
  if (heldWrites_ && !unreadable_) {
    logLine(QStringLiteral("settings file %1 reads again; the changes held for it are written").arg(file_));
    writeLocked();
  }
}

void Defaults::reload() {
  QMutexLocker lock(&mutex_);
  stamp_.reset();
  refreshLocked();
  settleHeldLocked();
}

bool Defaults::unsure(const QString& key) const {
  QMutexLocker lock(&mutex_);
  refreshLocked();
  return (unreadable_ && !values_.contains(key)) || foreign_.contains(key);
}

bool Defaults::contains(const QString& key) const {
  QMutexLocker lock(&mutex_);
  refreshLocked();
  return values_.contains(key);
}

QVariant Defaults::object(const QString& key) const {
  QMutexLocker lock(&mutex_);
  refreshLocked();
  return values_.value(key);
}

QStringList Defaults::keys() const {
  QMutexLocker lock(&mutex_);
  refreshLocked();
  return values_.keys();
}

std::optional<bool> Defaults::boolIfBool(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  return std::nullopt;
}

std::optional<qint64> Defaults::integerIfInteger(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() == QMetaType::LongLong) return v.toLongLong();
  return std::nullopt;
}

std::optional<double> Defaults::doubleIfNumber(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Double) return v.toDouble();
  return std::nullopt;
}

std::optional<QString> Defaults::stringIfString(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() == QMetaType::QString) return v.toString();
  return std::nullopt;
}

std::optional<QByteArray> Defaults::dataIfData(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() == QMetaType::QByteArray) return v.toByteArray();
  return std::nullopt;
}

std::optional<QVariantList> Defaults::arrayIfArray(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() == QMetaType::QVariantList) return v.toList();
  return std::nullopt;
}

std::optional<QVariantMap> Defaults::dictionaryIfDictionary(const QString& key) const {
  const QVariant v = object(key);
  if (v.typeId() == QMetaType::QVariantMap) return v.toMap();
  return std::nullopt;
}

bool Defaults::boolValue(const QString& key) const {
  const QVariant v = object(key);
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::LongLong: return v.toLongLong() != 0;
    case QMetaType::Double: return v.toDouble() != 0.0;
    case QMetaType::QString: {
      const QString s = v.toString().trimmed();
      if (s.compare("yes", Qt::CaseInsensitive) == 0 || s.compare("true", Qt::CaseInsensitive) == 0) return true;
      bool ok = false;
      const double d = s.toDouble(&ok);
      return ok && d != 0.0;
    }
    default: return false;
  }
}

qint64 Defaults::integerValue(const QString& key) const {
  const QVariant v = object(key);
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool() ? 1 : 0;
    case QMetaType::LongLong: return v.toLongLong();
    case QMetaType::Double: {
      const double d = v.toDouble();
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
      return qint64(d);
    }
    case QMetaType::QString: {
      bool ok = false;
      const qint64 n = v.toString().trimmed().toLongLong(&ok);
      return ok ? n : 0;
    }
    default: return 0;
  }
}

double Defaults::doubleValue(const QString& key) const {
  const QVariant v = object(key);
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool() ? 1.0 : 0.0;
    case QMetaType::LongLong:
    case QMetaType::Double: return v.toDouble();
    case QMetaType::QString: {
      bool ok = false;
      const double d = v.toString().trimmed().toDouble(&ok);
      return ok && std::isfinite(d) ? d : 0.0;
    }
    default: return 0.0;
  }
}

QString Defaults::stringValue(const QString& key) const {
  const QVariant v = object(key);
  switch (v.typeId()) {
    case QMetaType::QString: return v.toString();
    case QMetaType::LongLong: return QString::number(v.toLongLong());
    case QMetaType::Double: return QString::number(v.toDouble());
    default: return {};
  }
}

bool Defaults::set(const QString& key, const QVariant& value) {
  if (!value.isValid()) {
    remove(key);
    return true;
  }
  if (!encode(value)) return false;
  // Normalise to the stored type so a read in this run equals a read after a restart.
  const QVariant normal = decode(*encode(value));
  bool written;
  {
    QMutexLocker lock(&mutex_);
    values_.insert(key, normal);
    foreign_.remove(key);
    touched_.insert(key);
    written = writeLocked();
  }
  emit changed(key);
  return written;
}

void Defaults::remove(const QString& key) {
  {
    QMutexLocker lock(&mutex_);
    refreshLocked();
    const bool had = values_.remove(key) > 0;
    if (!had && !foreign_.contains(key)) return;
    foreign_.remove(key);
    touched_.insert(key);
    writeLocked();
  }
  emit changed(key);
}

void Defaults::clear() {
  QMutexLocker lock(&mutex_);
  refreshLocked();
  for (auto it = values_.keyBegin(); it != values_.keyEnd(); ++it) touched_.insert(*it);
  for (const QString& key : foreign_.keys()) touched_.insert(key);
  values_.clear();
  foreign_ = QJsonObject();
  writeLocked();
}

namespace {
// Moves `from` to `to` unless something is there already; 0 or the errno. Where the file system
// refuses the exchange flag (NFS and others answer EINVAL), a second name is made and the first
// removed, which never replaces either; where it takes no second name (a folder, a file system
// without links), a rename that looked first.
int moveWithoutReplacing(const QByteArray& from, const QByteArray& to) {
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
  int why = errno;
  if (why != EINVAL && why != ENOSYS) return why;
  // The entry itself gets the second name: a link stays a link.
  if (::linkat(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 0) == 0) {
    if (::unlink(from.constData()) == 0 || errno == ENOENT) return 0;
    why = errno;
    ::unlink(to.constData());
    return why;
  }
  why = errno;
  if (why == EEXIST || why == ENOENT) return why;
  struct stat st {};
  if (::lstat(to.constData(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}
}  // namespace

int Defaults::moveAsideLocked() const {
  const QString stem = file_ + QStringLiteral(".unreadable-") +
                       QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QByteArray from = QFile::encodeName(file_);
  for (int n = 1; n < 100; ++n) {
    const QString aside = n == 1 ? stem : stem + QStringLiteral("-%1").arg(n);
    // The entry itself moves (a link stays a link) and nothing already there is replaced.
    const int why = moveWithoutReplacing(from, QFile::encodeName(aside));
    if (why == 0) {
      logLine(QStringLiteral("settings file %1 could not be read; it is kept as %2").arg(file_, aside));
      return 0;
    }
    if (why == ENOENT) return 0;  // gone already: nothing to keep
    if (why != EEXIST) return why;
  }
  return EEXIST;
}

bool Defaults::writeLocked() {
  // What another writer put there since the last read is merged in, not written over.
  refreshLocked();
  // Tidewick's own writes would rest on what could be read of a file that does not parse:
  // written, they would stand for every choice the user made in the rest of it. They wait in
  // memory (touched_ keeps them over the file once it reads again) until it reads again or the
  // user changes a setting, and they are not on disk meanwhile.
  if (unreadable_ && usersChanges == 0) {
    heldWrites_ = true;
    return false;
  }
  if (unreadable_) {
    if (const int why = moveAsideLocked())
      return failedLocked(why, QStringLiteral("it could not be read nor moved aside, and nothing is written over it"));
    unreadable_ = false;
    stamp_ = Stamp{};
  }
  QJsonObject root = foreign_;
  for (auto it = values_.begin(); it != values_.end(); ++it) root.insert(it.key(), *encode(it.value()));
  errno = 0;
  if (!Paths::ensureFolder(QFileInfo(file_).path())) return failedLocked(errno);
  // QSaveFile writes a temporary file and renames it: a crash leaves the old file or the new one.
  QSaveFile f(file_);
  if (!f.open(QIODevice::WriteOnly)) return failedLocked(errno);
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  f.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
  // The renamed file keeps the temporary file's identity: note it as the version last written.
  // Another writer's file replacing it gets another inode, since ours still exists while
  // theirs is made; an edit in place moves the modification time.
  struct stat st {};
  if (!f.flush() || ::fstat(f.handle(), &st) != 0) {
    const int why = errno;
    f.cancelWriting();
    return failedLocked(why);
  }
  if (!f.commit()) return failedLocked(errno);
  if (watchOnceMade_) {
    watchOnceMade_ = false;
    // Queued: this thread holds the store's lock, and the watch lives on the application's thread.
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app,
          [this, alive = std::weak_ptr<int>(life_)] {
            if (alive.lock()) watch();
          },
          Qt::QueuedConnection);
    }
  }
  stamp_ = stampOf<Stamp>(st);
  touched_.clear();
  fileValues_ = values_;
  heldWrites_ = false;
  rebasePendingLocked();
  if (writeFailure_) logLine(QStringLiteral("settings file %1 written again").arg(file_));
  writeFailure_.reset();
  return true;
}

bool Defaults::failedLocked(int error, const QString& detail) {
  // The error a step left is the best word; where it left none, the folder itself tells.
  const QString folder = QFileInfo(file_).path();
  struct statvfs fs {};
  const bool known = ::statvfs(QFile::encodeName(folder).constData(), &fs) == 0;
  QString why;
  if (error == ENOSPC || error == EDQUOT || (error == 0 && known && fs.f_bavail == 0))
    why = QStringLiteral("the disk is full");
  else if (error == EROFS || error == EACCES || error == EPERM || (error == 0 && known && (fs.f_flag & ST_RDONLY)))
    why = QStringLiteral("the settings folder is read-only");
  else why = QStringLiteral("the settings file could not be written");
  logLine(QStringLiteral("settings file %1 could not be written: %2 (%3)%4; the change holds until Tidewick quits")
              .arg(file_, why, error ? QString::fromLocal8Bit(strerror(error)) : QStringLiteral("no error code"),
                   detail.isEmpty() ? QString() : QStringLiteral("; ") + detail));
  writeFailure_ = why;
  return false;
}

std::optional<Defaults::Unreadable> Defaults::unreadable() const {
  QMutexLocker lock(&mutex_);
  refreshLocked();
  if (!unreadable_) return std::nullopt;
  return Unreadable{file_, unreadableWhere_, unreadableWhy_};
}

std::optional<QString> Defaults::unreadableNote() const {
  const std::optional<Unreadable> u = unreadable();
  if (!u) return std::nullopt;
  const QString name = QFileInfo(u->file).fileName();
  const QString folder = QFileInfo(u->file).path();
  QString note = QStringLiteral(
                     "Tidewick could not read all of its settings file %1 (%2%3). It runs on every setting it could "
                     "read; a switch it could not read that hands your data on stays off. It saves nothing over that "
                     "file, and takes it up as soon as you fix it.")
                     .arg(u->file, u->where.isEmpty() ? QString() : u->where + QStringLiteral(": "), u->why);
  // A folder or file of another owner (a start with sudo leaves them so) cannot be changed by
  // this account: the way back goes through its owner first.
  struct stat st {};
  for (const QString& path : {folder, u->file}) {
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || st.st_uid == ::geteuid()) continue;
    // Quoted for the shell whatever the path holds: pasted, it runs as the one command it shows.
    const QString quoted = "'" + QString(folder).replace("'", R"('\'')") + "'";
    return note + QStringLiteral(
                      " The settings folder belongs to another user, so Tidewick cannot change it. Give it "
                      "back to this account with: sudo chown -R \"$(id -un)\": %1")
                      .arg(quoted);
  }
  return note + QStringLiteral(
                    " Or change a setting here to start afresh: the file is then kept as %1.unreadable-<time>, "
                    "and the new one keeps every setting that could be read.")
                    .arg(name);
}

std::optional<QString> Defaults::writeFailure() const {
  QMutexLocker lock(&mutex_);
  return writeFailure_;
}

std::optional<QString> Defaults::unsavedNote() const {
  const std::optional<QString> why = writeFailure();
  if (!why) return std::nullopt;
  return QStringLiteral("Could not save this setting: ") + *why;
}

// --- steps of a batch ------------------------------------------------------------------------

namespace {
// One record of fixed width, written over itself at offset 0: no truncation, so the file never
// holds a half-written record between two steps of one run.
constexpr int kPendingRecord = 42;

QByteArray pendingRecord(qint64 from, qint64 value) {
  char buf[kPendingRecord + 1];
  std::snprintf(buf, sizeof buf, "%20lld %20lld", static_cast<long long>(from), static_cast<long long>(value));
  buf[kPendingRecord - 1] = '\n';
  return QByteArray(buf, kPendingRecord);
}

struct PendingStep {
  qint64 from = 0, value = 0;
};

std::optional<PendingStep> readPending(const QString& path) {
  const FileRead r = readFile(path, kPendingRecord);
  if (r.kind != FileRead::Kind::ok || r.bytes.size() != kPendingRecord) return std::nullopt;
  const QList<QByteArray> parts = r.bytes.simplified().split(' ');
  if (parts.size() != 2) return std::nullopt;
  bool okFrom = false, okValue = false;
  const PendingStep step{parts[0].toLongLong(&okFrom), parts[1].toLongLong(&okValue)};
  if (!okFrom || !okValue) return std::nullopt;
  return step;
}
}  // namespace

QString Defaults::pendingPath(const QString& key) const {
  if (key.isEmpty() || key.contains('/') || key.contains(QChar(0))) return {};
  return file_ + QStringLiteral(".") + key + QStringLiteral(".pending");
}

bool Defaults::notePending(const QString& key, qint64 from, qint64 value) {
  QMutexLocker lock(&mutex_);
  // A batch that begins from a value not yet on disk counts from what the disk holds: that is
  // what a run started after a crash reads.
  if (touched_.contains(key) && fileValues_.value(key).typeId() == QMetaType::LongLong)
    from = fileValues_.value(key).toLongLong();
  return writePendingLocked(key, from, value);
}

bool Defaults::writePendingLocked(const QString& key, qint64 from, qint64 value) {
  const QString path = pendingPath(key);
  if (path.isEmpty() || !Paths::ensureFolder(QFileInfo(file_).path())) return false;
  // Never through a link, never into a device or a pipe.
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    const QByteArray record = pendingRecord(from, value);
    ssize_t n;
    do n = ::pwrite(fd, record.constData(), size_t(record.size()), 0);
    while (n < 0 && errno == EINTR);
    ok = n == record.size();
    // A longer file (not ours) would hold more than one record.
    if (ok && st.st_size > kPendingRecord) ok = ::ftruncate(fd, kPendingRecord) == 0;
  }
  ::close(fd);
  return ok;
}

void Defaults::rebasePendingLocked() {
  for (const QString& key : std::as_const(heldPending_)) {
    const QString path = pendingPath(key);
    const std::optional<PendingStep> step = readPending(path);
    const QVariant onDisk = values_.value(key);
    // A batch begun since the held one ended has stepped past the value now written: its record
    // counts from that value. Otherwise the record has done its work.
    if (step && onDisk.typeId() == QMetaType::LongLong && step->value != onDisk.toLongLong())
      writePendingLocked(key, onDisk.toLongLong(), step->value);
    else ::unlink(QFile::encodeName(path).constData());
  }
  heldPending_.clear();
}

bool Defaults::settlePending(const QString& key, qint64 value) {
  const bool stored = set(key, value);
  const QString path = pendingPath(key);
  if (path.isEmpty()) return stored;
  QMutexLocker lock(&mutex_);
  // Dropped only once the settings file holds the value: a run that ends in between leaves
  // steps whose starting value no longer matches, and they are thrown away. A value held in
  // memory keeps its record, as the last step from what the disk holds, until it is written.
  if (stored) {
    heldPending_.remove(key);
    ::unlink(QFile::encodeName(path).constData());
  } else if (touched_.contains(key)) {
    const QVariant onDisk = fileValues_.value(key);
    const std::optional<PendingStep> last = readPending(path);
    const qint64 from = onDisk.typeId() == QMetaType::LongLong ? onDisk.toLongLong() : last ? last->from : value;
    writePendingLocked(key, from, value);
    heldPending_.insert(key);
  }
  return stored;
}

void Defaults::recoverPending(const QString& key) {
  const QString path = pendingPath(key);
  if (path.isEmpty()) return;
  {
    QMutexLocker lock(&mutex_);
    refreshLocked();
    settleHeldLocked();
    // Steps of this run's own batch wait for their value to reach the disk; steps over a value
    // that cannot be read now wait for the file to read again.
    if (heldPending_.contains(key) || (unreadable_ && !values_.contains(key))) return;
  }
  const std::optional<PendingStep> step = readPending(path);
  struct stat st {};
  if (!step && ::lstat(QFile::encodeName(path).constData(), &st) != 0) return;  // the usual case: none
  if (step && integerIfInteger(key) == step->from) {
    logLine(QStringLiteral("settings file %1: \"%2\" taken from the steps an earlier run left").arg(file_, key));
    // Held in memory while the file does not parse: the steps stay until it is written.
    if (!set(key, step->value)) {
      QMutexLocker lock(&mutex_);
      heldPending_.insert(key);
      return;
    }
  }
  ::unlink(QFile::encodeName(path).constData());
}

}  // namespace platform
