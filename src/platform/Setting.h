#pragma once
#include <QString>
#include <QVariant>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/Defaults.h"

namespace platform {

// One setting: the key it is stored under, its type, the value it has while its store holds
// none of that type, and the store it lives in. The key is part of the stored file's format, so
// it never changes once released; readers and writers name the setting, never the key's text.
//
// Each read or write takes the store it works on, or without one the setting's own store: code
// handed a store (a check's scratch store) passes it, everything else uses the setting's own.
template <class T>
class Setting {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, qint64> || std::is_same_v<T, double> ||
                    std::is_same_v<T, QString> || std::is_same_v<T, QByteArray> || std::is_same_v<T, QVariantList> ||
                    std::is_same_v<T, QVariantMap>,
                "a setting has one of the types the store keeps");

 public:
  using Home = Defaults& (*)();

  Setting(const char* key, Home home, T fallback = T()) : key_(key), home_(home), fallback_(std::move(fallback)) {}

  QString key() const { return QString::fromLatin1(key_); }
  const T& fallback() const { return fallback_; }
  Defaults& home() const { return home_(); }

  // Whether the store holds the key, with a value of any type.
  bool in(const Defaults& d) const { return d.contains(key()); }
  // The stored value when it has the setting's type; nothing otherwise.
  std::optional<T> stored(const Defaults& d) const {
    if constexpr (std::is_same_v<T, bool>) return d.boolIfBool(key());
    else if constexpr (std::is_same_v<T, qint64>) return d.integerIfInteger(key());
    else if constexpr (std::is_same_v<T, double>) return d.doubleIfNumber(key());
    else if constexpr (std::is_same_v<T, QString>) return d.stringIfString(key());
    else if constexpr (std::is_same_v<T, QByteArray>) return d.dataIfData(key());
    else if constexpr (std::is_same_v<T, QVariantList>) return d.arrayIfArray(key());
    else return d.dictionaryIfDictionary(key());
  }
  // The stored value, or the fallback when the store holds none of the setting's type.
  T value(const Defaults& d) const { return stored(d).value_or(fallback_); }
  // The stored value read with the store's user-defaults coercions (a text "YES" is true, a
  // whole-number text is a number, anything else false, 0 or ""); the fallback when absent.
  T coerced(const Defaults& d) const {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, qint64> || std::is_same_v<T, QString>,
                  "the store coerces to a flag, a whole number or a text only");
    if (!in(d)) return fallback_;
    if constexpr (std::is_same_v<T, bool>) return d.boolValue(key());
    else if constexpr (std::is_same_v<T, qint64>) return d.integerValue(key());
    else return d.stringValue(key());
  }
  // Whatever is stored, as a number (the store's coercions); 0 when absent.
  double number(const Defaults& d) const { return d.doubleValue(key()); }
  // Whatever is stored, with its own type; an invalid QVariant when absent.
  QVariant object(const Defaults& d) const { return d.object(key()); }

  // Returns false when the file could not be written (the value then holds for this run).
  bool set(Defaults& d, const T& v) const { return d.set(key(), QVariant::fromValue(v)); }
  void remove(Defaults& d) const { d.remove(key()); }
  // A whole-number setting stepped many times in one batch (Defaults::notePending).
  bool notePending(Defaults& d, qint64 from, qint64 v) const { return d.notePending(key(), from, v); }
  bool settlePending(Defaults& d, qint64 v) const { return d.settlePending(key(), v); }
  void recoverPending(Defaults& d) const { d.recoverPending(key()); }

  bool in() const { return in(home()); }
  std::optional<T> stored() const { return stored(home()); }
  T value() const { return value(home()); }
  T coerced() const { return coerced(home()); }
  double number() const { return number(home()); }
  QVariant object() const { return object(home()); }
  bool set(const T& v) const { return set(home(), v); }
  void remove() const { remove(home()); }
  bool notePending(qint64 from, qint64 v) const { return notePending(home(), from, v); }
  bool settlePending(qint64 v) const { return settlePending(home(), v); }
  void recoverPending() const { recoverPending(home()); }
  // The file the setting's own store keeps it in.
  QString file() const { return home().filePath(); }

 private:
  const char* key_;
  Home home_;
  T fallback_;
};

}  // namespace platform
