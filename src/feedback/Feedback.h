#pragma once
#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <optional>

#include <QCoroTask>

class QNetworkAccessManager;

namespace platform {
class Defaults;
}

// What a report is about. The raw value travels as the report's "intent".
enum class FeedbackIntent { idea, bug, praise };

namespace FeedbackIntents {
QString rawValue(FeedbackIntent intent);
std::optional<FeedbackIntent> fromRaw(const QString& raw);
}  // namespace FeedbackIntents

// The feedback hub's facade: the configuration the application hands over once at launch, the
// values of the application's Info manifest, the Tarnby service's addresses, the reward record,
// the contact address, and the accent with its ink. Everything here lives on the main thread.
namespace Feedback {

// Configuration, written by the delegate before the reporter is activated.
extern QString appKey;
// Goes only in the "x-fb-key" header of a report; never shown or logged.
extern QString ingestKey;
extern bool snapshotAttachedByDefault;
extern std::optional<QString> assignedContactEmail;
extern std::optional<QString> composerDiagCode;
// Absent: the system accent (the palette's highlight).
extern std::optional<QColor> accentColor;

// The service's origin. Taken only when it is https, or http on a loopback address, without
// user info; anything else leaves the hub without a service (it then sends nothing).
bool setOrigin(const QUrl& origin);
QUrl origin();
bool acceptableOrigin(const QUrl& origin);
// The store-credit page behind "How it works"; only https is taken. Empty: no link.
bool setCreditURL(const QUrl& url);
QUrl creditURL();

// Whether a report can be sent at all: a key and a service address (a build made without a
// feedback address has neither).
bool canSend();

// Addresses on the origin; invalid when there is no usable origin.
QUrl endpoint();            // POST /report
QUrl screenshotEndpoint();  // POST /screenshot
QUrl rewardsEndpoint();     // GET /rewards
QUrl rewardsURL();          // with ?app=<appKey>

// The Info manifest's values. A value counts only when it is text.
void setInfo(const QVariantMap& info);
QString productName();   // CFBundleDisplayName, else CFBundleName, else "this app"
QString version();       // CFBundleShortVersionString, else empty
QString build();         // CFBundleVersion, else empty
QString versionLabel();  // "<version> (<build>)"

// The one network session of the hub: no cookies, no cache, redirects only on the same origin.
QNetworkAccessManager& session();

// Idle time-outs of the hub's requests and its other waits, in milliseconds (tests change them).
struct Timeouts {
  int rewardsMs = 8000;
  int screenshotMs = 45000;
  int reportMs = 60000;
  // The pause before a screenshot's second upload after a failure that waiting can mend.
  int retryGapMs = 700;
  // How long the report's code shows as copied after a click.
  int copiedMarkMs = 1800;
};
Timeouts& timeouts();

// Largest reply bodies read; a longer one counts as unreadable.
constexpr qint64 kReplyLimit = 1024LL * 1024;
constexpr qint64 kRewardsReplyLimit = 64LL * 1024;

struct Rewards {
  struct Copy {
    QString settingsLine, sheetLine, confirmBug, confirmIdea;
  };
  qint64 baseUSD = 0;
  qint64 maxUSD = 0;
  QString source;
  Copy copy;

  static Rewards builtIn();
  // Nothing unless every key is there with its type (integers whole and in range).
  static std::optional<Rewards> decode(const QByteArray& json);
  QByteArray encode() const;
};

// "quorvane.fb.rewards." + appKey, in the standard defaults.
QString rewardsCacheKey();
// The cached record, else the built-in one. Never fails.
Rewards rewards();
// One background fetch; a 200 whose body decodes replaces the cache. Nothing when appKey is
// empty or no service is configured.
void refreshRewards();
// The same fetch, for a caller that waits for it.
QCoro::Task<> refreshRewardsNow();

extern const QStringList contactEmailDefaultsKeys;
QStringList defaultContactKeys();
bool plausibleContact(const QString& text);
QString resolveContactEmail(platform::Defaults& defaults, const std::optional<QStringList>& keys = std::nullopt);
void rememberContact(const QString& text);

// No store receipt on this system.
QString distributionChannel();

QColor accent();
QColor accentInk(const QColor& fill);

}  // namespace Feedback
