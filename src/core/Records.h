#pragma once
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

// Tolerant readers of the service's JSON. A missing value, null or a value of the wrong type
// reads as absent; only a record's missing id refuses it. Numbers that are not finite, and
// whole numbers outside the signed 64-bit range, read as absent.
namespace J {
// A non-empty text; a number or Boolean as its decimal text (42, 1.5, true is 1).
std::optional<QString> str(const QJsonObject& o, const QString& key);
// The texts of an array (empty ones kept, numbers and Booleans as text, others skipped).
QStringList strings(const QJsonObject& o, const QString& key);
// A text for the screen: str made fit to show (platform::outsideText: no direction controls or
// control characters, cut at 300 characters). Every field a view shows is read through these
// two; ids and addresses, which go back to the service or the browser, are read as they are.
std::optional<QString> text(const QJsonObject& o, const QString& key);
QStringList texts(const QJsonObject& o, const QString& key);
// A number (never a Boolean), or a text that is a whole floating-point literal once every
// "," is removed.
std::optional<double> num(const QJsonObject& o, const QString& key);
// An array made only of objects; anything else is empty as a whole.
QList<QJsonObject> dicts(const QJsonObject& o, const QString& key);
// A Boolean; a number by its integer part; a text by "1", "true", "yes" (any case).
std::optional<bool> boolean(const QJsonObject& o, const QString& key);

// A number truncated toward zero, when it fits a signed 64-bit integer.
std::optional<qint64> integer(const QJsonObject& o, const QString& key);
std::optional<qint64> wholeNumber(double d);
// Seconds, or milliseconds when above 1e11, since 1970; zero or less is none.
std::optional<QDateTime> instant(const QJsonObject& o, const QString& key);
std::optional<QDateTime> instantFrom(std::optional<double> value);
// The decimal text of a number as the readers write it: 42, 1.5, -3, 1e+21.
QString numberText(double d);

// A reply's body parsed for these readers. A number no double holds reads as null (1e400) or 0
// (1e-400) instead of failing the whole body, and a whole number past 64 bits as its digits (a
// text), so an id of 20 digits keeps every one of them instead of its nearest double.
QJsonDocument parse(const QByteArray& body, QJsonParseError* error);
}  // namespace J

struct Alert {
  QString id;
  QString type = QStringLiteral("change");
  QString title = QStringLiteral("Alert");
  std::optional<QString> url;
  QString status = QStringLiteral("active");
  std::optional<qint64> frequencyMin;
  std::optional<double> price;
  std::optional<double> low;
  std::optional<bool> available;
  std::optional<bool> met;
  std::optional<QDateTime> lastChecked;
  std::optional<QDateTime> nextCheck;
  std::optional<QDateTime> lastTriggered;
  qint64 triggerCount = 0;
  std::optional<QString> lastError;
  std::optional<QString> currency;

  static std::optional<Alert> from(const QJsonObject& o);
  static const QMap<QString, QString>& typeNames();
  QString typeName() const;
  // The one-line current value: price, stock, condition, or what the watch is doing.
  QString reading() const;
  bool operator==(const Alert&) const = default;
};

struct AlertEvent {
  QString id;
  std::optional<QString> alertID;
  QString kind = QStringLiteral("triggered");
  QString summary = QStringLiteral("Something changed");
  QDateTime ts;
  std::optional<QString> title;
  std::optional<QString> url;
  std::optional<bool> push;

  // An event without "ts" is dated `now`.
  static std::optional<AlertEvent> from(const QJsonObject& o, const QDateTime& now = QDateTime::currentDateTimeUtc());
  bool operator==(const AlertEvent&) const = default;
};

struct Package {
  QString id;
  QString title;
  std::optional<QString> merchant;
  QStringList items;
  std::optional<QString> orderNumber;
  std::optional<double> total;
  std::optional<QString> currency;
  std::optional<QString> carrier;
  std::optional<QString> carrierName;
  std::optional<QString> trackingNumber;
  std::optional<QString> trackingURL;
  QString status = QStringLiteral("ordered");
  std::optional<QString> eta;
  std::optional<QDateTime> deliveredAt;
  std::optional<QString> returnBy;
  std::optional<QString> lastUpdate;
  std::optional<QString> source;
  std::optional<QDateTime> updatedAt;

  static std::optional<Package> from(const QJsonObject& o);
  static const QMap<QString, QString>& statusNames();
  QString statusName() const;
  // "Delivered 3pm", "Arrives today", "Arrives Mon, Dec 14", else the status name.
  QString whenLine(const QDateTime& now = QDateTime::currentDateTime()) const;
  bool operator==(const Package&) const = default;
};

struct Review {
  QString date;
  QList<Package> arrived;
  QList<Package> today;
  QList<Package> late;
  QList<Package> onTheWay;
  QList<Package> returnsClosing;
  QList<Package> bought;
  QList<Package> quiet;

  static Review from(const QJsonObject& o, const QDateTime& now = QDateTime::currentDateTime());
  bool operator==(const Review&) const = default;
};

struct DraftAlert {
  QString type = QStringLiteral("custom");
  QString title = QStringLiteral("New alert");
  QString url;
  QString query;
  std::optional<double> targetPrice;
  std::optional<double> dropPct;
  QStringList keywords;
  QString rule;

  static DraftAlert from(const QJsonObject& o);
  // The body of the create-alert request.
  QJsonObject createBody() const;
  bool operator==(const DraftAlert&) const = default;
};

struct Me {
  QString email;
  std::optional<QString> name;
  QMap<QString, qint64> counts;

  static Me from(const QJsonObject& o);
};

// First letter of each space-separated word upper case, the rest lower case.
QString capitalizedWords(const QString& text);
