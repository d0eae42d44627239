#include "platform/Defaults.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <cmath>

#include "platform/Paths.h"

namespace platform {
namespace {

// Each value is written as {"<type>": value} so that a reload gives back the same type.
std::optional<QJsonValue> encode(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool:
      return QJsonObject{{"bool", v.toBool()}};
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
    case QMetaType::QString:
      return QJsonObject{{"string", v.toString()}};
    case QMetaType::QByteArray:
      return QJsonObject{{"data", QString::fromLatin1(v.toByteArray().toBase64())}};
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
    default:
      return std::nullopt;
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
    for (const QJsonValue& item : v.toArray()) {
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
  return !name.isEmpty() && name.size() <= 200 && !name.contains('/') && !name.contains(QChar(0)) &&
         name != "." && name != "..";
}

QMutex& registryMutex() {
  static QMutex m;
  return m;
}

}  // namespace

Defaults& Defaults::standard() { return *suite(kStandardSuite); }

Defaults* Defaults::suite(const QString& name) {
  if (!validSuiteName(name)) return nullptr;
  QMutexLocker lock(&registryMutex());
  // Stores live for the process, as user defaults do; the registry is never torn down, so no
  // store dies under a thread that still holds it at exit.
  static auto* stores = new QHash<QString, Defaults*>;
  if (Defaults* d = stores->value(name)) return d;
  auto* d = new Defaults(name, Paths::preferencesFolder() + "/" + name + ".json");
  stores->insert(name, d);
  return d;
}

std::unique_ptr<Defaults> Defaults::scratch(const QString& file) {
  return std::unique_ptr<Defaults>(new Defaults(QFileInfo(file).completeBaseName(), file));
}

Defaults::Defaults(const QString& name, const QString& file) : name_(name), file_(file) { reload(); }

void Defaults::reload() {
  QVariantMap loaded;
  QFile f(file_);
  if (f.open(QIODevice::ReadOnly)) {
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    const QJsonObject root = doc.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
      QVariant v = decode(it.value());
      if (v.isValid()) loaded.insert(it.key(), v);
    }
  }
  QMutexLocker lock(&mutex_);
  values_ = loaded;
}

bool Defaults::contains(const QString& key) const {
  QMutexLocker lock(&mutex_);
  return values_.contains(key);
}

QVariant Defaults::object(const QString& key) const {
  QMutexLocker lock(&mutex_);
  return values_.value(key);
}

QStringList Defaults::keys() const {
  QMutexLocker lock(&mutex_);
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
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::LongLong:
      return v.toLongLong() != 0;
    case QMetaType::Double:
      return v.toDouble() != 0.0;
    case QMetaType::QString: {
      const QString s = v.toString().trimmed();
      if (s.compare("yes", Qt::CaseInsensitive) == 0 || s.compare("true", Qt::CaseInsensitive) == 0)
        return true;
      bool ok = false;
      const double d = s.toDouble(&ok);
      return ok && d != 0.0;
    }
    default:
      return false;
  }
}

qint64 Defaults::integerValue(const QString& key) const {
  const QVariant v = object(key);
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool() ? 1 : 0;
    case QMetaType::LongLong:
      return v.toLongLong();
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
    default:
      return 0;
  }
}

double Defaults::doubleValue(const QString& key) const {
  const QVariant v = object(key);
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool() ? 1.0 : 0.0;
    case QMetaType::LongLong:
    case QMetaType::Double:
      return v.toDouble();
    case QMetaType::QString: {
      bool ok = false;
      const double d = v.toString().trimmed().toDouble(&ok);
      return ok && std::isfinite(d) ? d : 0.0;
    }
    default:
      return 0.0;
  }
}

QString Defaults::stringValue(const QString& key) const {
  const QVariant v = object(key);
  switch (v.typeId()) {
    case QMetaType::QString:
      return v.toString();
    case QMetaType::LongLong:
      return QString::number(v.toLongLong());
    case QMetaType::Double:
      return QString::number(v.toDouble());
    default:
      return {};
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
    written = writeLocked();
  }
  emit changed(key);
  return written;
}

void Defaults::remove(const QString& key) {
  {
    QMutexLocker lock(&mutex_);
    if (!values_.remove(key)) return;
    writeLocked();
  }
  emit changed(key);
}

void Defaults::clear() {
  QMutexLocker lock(&mutex_);
  values_.clear();
  writeLocked();
}

bool Defaults::writeLocked() {
  QJsonObject root;
  for (auto it = values_.begin(); it != values_.end(); ++it) root.insert(it.key(), *encode(it.value()));
  if (!Paths::ensureFolder(QFileInfo(file_).path())) return false;
  // QSaveFile writes a temporary file and renames it: a crash leaves the old file or the new one.
  QSaveFile f(file_);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  f.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
  return f.commit();
}

}  // namespace platform
