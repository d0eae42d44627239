#include "platform/Defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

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

Defaults& Defaults::standard() { return *suite(kStandardSuite); }

Defaults* Defaults::suite(const QString& name) {
  if (!validSuiteName(name)) return nullptr;
  QMutexLocker lock(&registryMutex());
  if (Defaults* d = registry().value(name)) return d;
  auto* d = new Defaults(name, Paths::preferencesFolder() + "/" + name + ".json");
  registry().insert(name, d);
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
  QVariantMap values;
  QJsonObject foreign;
  // An empty file holds nothing to lose: it reads as no keys.
  if (r.kind == FileRead::Kind::ok && !r.bytes.trimmed().isEmpty()) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
      // What was last read stays in use; the file is the user's choices, never replaced on
      // Tidewick's own account.
      const bool parsed = error.error == QJsonParseError::NoError;
      unreadableWhere_ = parsed ? QString() : placeOf(r.bytes, error.offset);
      unreadableWhy_ = parsed ? QStringLiteral("it holds no settings object") : error.errorString();
      logLine(QStringLiteral("settings file %1 does not parse (%2%3); nothing is written over it until it is fixed "
                             "or a setting is changed in Settings, which keeps it aside")
                  .arg(file_, unreadableWhere_.isEmpty() ? QString() : unreadableWhere_ + QStringLiteral(": "),
                       unreadableWhy_));
      stamp_ = read;
      unreadable_ = true;
      return;
    }
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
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
  } else if (r.kind == FileRead::Kind::unreadable) {
    logLine(QStringLiteral("settings file %1 cannot be read (%2); nothing is written over it until it is fixed or a "
                           "setting is changed in Settings, which keeps it aside")
                .arg(file_, r.why));
    unreadableWhere_.clear();
    unreadableWhy_ = r.why;
    stamp_ = read;
    unreadable_ = true;
    return;
  }
  // This store's own changes not yet written keep their word over the file's.
  for (const QString& key : touched_) {
    foreign.remove(key);
    if (values_.contains(key)) values.insert(key, values_.value(key));
    else values.remove(key);
  }
  values_ = values;
  foreign_ = foreign;
  stamp_ = read;
  unreadable_ = false;
  unreadableWhere_.clear();
  unreadableWhy_.clear();
}

void Defaults::reload() {
  QMutexLocker lock(&mutex_);
  stamp_.reset();
  refreshLocked();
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

int Defaults::moveAsideLocked() const {
  const QString stem = file_ + QStringLiteral(".unreadable-") +
                       QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QByteArray from = QFile::encodeName(file_);
  for (int n = 1; n < 100; ++n) {
    const QString aside = n == 1 ? stem : stem + QStringLiteral("-%1").arg(n);
    // The entry itself moves (a link stays a link) and nothing already there is replaced.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(aside).constData(), RENAME_NOREPLACE) ==
        0) {
      logLine(QStringLiteral("settings file %1 could not be read; it is kept as %2").arg(file_, aside));
      return 0;
    }
    // Taken before anything else runs: a log line may leave an errno of its own.
    const int why = errno;
    if (why == ENOENT) return 0;  // gone already: nothing to keep
    if (why != EEXIST) return why;
  }
  return EEXIST;
}

bool Defaults::writeLocked() {
  // What another writer put there since the last read is merged in, not written over.
  refreshLocked();
  // Tidewick's own writes would rest on the defaults an unreadable file reads as: written, they
  // would stand for every choice the user made in it. They wait in memory (touched_ keeps them
  // over the file once it reads again) until the user changes a setting.
  if (unreadable_ && usersChanges == 0) return true;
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
  stamp_ = stampOf<Stamp>(st);
  touched_.clear();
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
  return QStringLiteral(
             "Tidewick could not read its settings file %1 (%2%3). Until it can, it runs on the settings it starts "
             "with and saves nothing over that file. Fix the file and open Settings again, or change a setting here "
             "to start afresh: the file is then kept as %4.unreadable-<time>.")
      .arg(u->file, u->where.isEmpty() ? QString() : u->where + QStringLiteral(": "), u->why, name);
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

bool Defaults::settlePending(const QString& key, qint64 value) {
  const bool stored = set(key, value);
  // Dropped only once the settings file holds the value: a run that ends in between leaves
  // steps whose starting value no longer matches, and they are thrown away.
  if (stored) {
    const QString path = pendingPath(key);
    if (!path.isEmpty()) ::unlink(QFile::encodeName(path).constData());
  }
  return stored;
}

void Defaults::recoverPending(const QString& key) {
  const QString path = pendingPath(key);
  if (path.isEmpty()) return;
  const std::optional<PendingStep> step = readPending(path);
  struct stat st {};
  if (!step && ::lstat(QFile::encodeName(path).constData(), &st) != 0) return;  // the usual case: none
  if (step && integerIfInteger(key) == step->from) {
    logLine(QStringLiteral("settings file %1: \"%2\" taken from the steps an earlier run left").arg(file_, key));
    if (!set(key, step->value)) return;
  }
  ::unlink(QFile::encodeName(path).constData());
}

}  // namespace platform
