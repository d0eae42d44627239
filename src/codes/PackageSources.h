#pragma once
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace codes {

// Known delivery senders and carrier/retailer names: the built-in list, optionally widened by
// the list downloaded from the service (a JSON file of no fixed shape).
struct PackageSources {
  QSet<QString> senders;  // normalised handles
  QStringList names;      // lower case
  QString origin;         // "built-in", or the host the list came from

  bool operator==(const PackageSources&) const = default;

  static const PackageSources& builtIn();
  // Walks any JSON value for sender and name lists and merges them with the built-in list;
  // nothing when it holds neither. Capped so a large or hostile file cannot slow every scan.
  static std::optional<PackageSources> fromRemote(const QJsonValue& value);
  static std::optional<PackageSources> fromRemote(const QJsonValue& value, const QString& originHost);
  // Trimmed and lower-cased; a phone number or short code becomes its digits alone, without
  // the North American leading 1.
  static QString normalizeSender(const QString& sender);
};

}  // namespace codes
