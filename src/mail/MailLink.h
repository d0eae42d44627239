#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace platform {
class Defaults;
}

// The e-mail code connector's addresses, message builders and readers. Everything here is
// pure: the time is a parameter, and nothing touches state.
namespace MailLink {

inline constexpr const char* kRedirectURI = "tidewick://mail-oauth";
inline constexpr const char* kCallbackScheme = "tidewick";
inline constexpr const char* kCallbackHost = "mail-oauth";
inline constexpr const char* kScope = "openid email offline_access";
inline constexpr const char* kClientName = "Tidewick for Linux (email codes)";
inline constexpr const char* kClientInfoName = "Tidewick for Linux";
inline constexpr const char* kProtocolVersion = "2025-06-18";

// Offer window: at most this old and at most this far in the future, both inclusive.
inline constexpr qint64 kWindowPastSeconds = 720;
inline constexpr qint64 kWindowFutureSeconds = 120;
// Rows taken from one reply; the gateway is asked for 25.
inline constexpr int kMaxRowsPerReply = 100;
// Longest gateway or account-server text that is logged or shown.
inline constexpr int kMaxShownText = 300;

// The account server's and the gateway's origins.
struct Endpoints {
  QUrl account;  // scheme, host and port only
  QUrl gateway;

  QUrl registerURL() const;
  QUrl authorizeURL() const;
  QUrl tokenURL() const;
  // The gateway origin + "/mcp": the address of every call and the OAuth "resource".
  QUrl gatewayEndpoint() const;
  bool valid() const { return account.isValid() && gateway.isValid(); }

  // From the build configuration (https only). Under a test profile, Settings::mailAccountOrigin
  // and Settings::mailGatewayOrigin may point at a server on this machine.
  static Endpoints configured();
  // An origin (scheme, host, port) when the text is https, or http on a loopback address when
  // `allowLoopback`; otherwise an invalid URL.
  static QUrl origin(const QString& text, bool allowLoopback);
};

// The mailboxes every check asks, in order: Settings::mailBoxes of the store when it has usable
// entries, else the build's list. Entries that are not short plain texts are dropped. Without a
// store, the setting's own.
QStringList mailboxes(const platform::Defaults& store);
QStringList mailboxes();
QStringList configuredMailboxes();
// The mailboxes the last finished check could read (Settings::mailBoxesRead), by the same rule.
QStringList mailboxesRead(const platform::Defaults& store);
QStringList mailboxesRead();
inline constexpr int kMaxMailboxes = 10;

// ---- tokens

struct Tokens {
  QString clientID;                // the OAuth client the tokens were issued to
  QString access;                  // the gateway's bearer token
  std::optional<QString> refresh;  // absent when the account server issued none
  QDateTime expiresAt;
  bool operator==(const Tokens&) const = default;
};

// The keyring item's data: {"clientID", "access", "refresh" when present, "expiresAt" in
// seconds since 2001-01-01 UTC}. Reading refuses wrong types and missing members; an expiry
// out of any sensible range reads as already expired.
QByteArray encode(const Tokens& tokens);
std::optional<Tokens> decode(const QByteArray& data);

// What the store holds: tokens, none, or an item that is there but locked, which is not the
// same as none. With no keyring service (or one that cannot say) the store holds none.
struct Stored {
  std::optional<Tokens> tokens;
  bool unreadable = false;
};

inline constexpr const char* kKeyringService = "com.quorvane.tidewick";
inline constexpr const char* kKeyringAccount = "mail_link";
inline constexpr const char* kKeyringLabel = "Tidewick email codes sign-in";

// The keyring item, asked and answered on the calling thread (MailStore::keychain runs these on
// the keyring's own). Under a test profile nothing is read, written or removed: load gives none,
// save false, forget succeeds.
Stored loadStored();
std::optional<Tokens> load();
bool save(const Tokens& tokens);
// True when no item is left (removed, there was none, or there is no keyring service).
bool forget();

// ---- OAuth

std::optional<QUrl> authorize(const Endpoints& endpoints, const QString& clientID, const QString& challenge,
                              const QString& state);
// The code of a callback that is exactly tidewick://mail-oauth with the expected state. The
// text form judges scheme and host with case, as the address was written.
std::optional<QString> callbackCode(const std::optional<QUrl>& url, const QString& state);
std::optional<QString> callbackCode(const QString& raw, const QString& state);
// Whether the address is a mail sign-in callback at all (scheme and host).
bool isCallback(const QString& raw);
bool isCallback(const QUrl& url);
using Pairs = QList<QPair<QString, QString>>;
QByteArray form(const Pairs& pairs);
std::optional<QString> oauthError(const QByteArray& body);
QString retryPhrase(const std::optional<QString>& header);
// The JSON body of the registration request.
QJsonObject registration();

// ---- gateway messages

QString query(const QDateTime& now);
// A reply body to its JSON-RPC object: a whole JSON object, else the first event of an event
// stream whose data holds a non-null "result" or "error".
std::optional<QJsonObject> rpcResult(const QByteArray& body);

// Reads an event stream as it arrives. Lines and line ends split across reads are joined; the
// answer for a complete body is rpcResult's.
class EventReader {
 public:
  // Feeds more bytes; the reply once an event gave one.
  std::optional<QJsonObject> feed(const QByteArray& bytes);
  // The body ended: the reply, judging the last event and the body as a whole.
  std::optional<QJsonObject> finish();
  qsizetype size() const { return body_.size(); }
  // Whether the bytes so far end inside an event: a line or an event not yet closed.
  bool midEvent() const { return hasData_ || scanned_ < body_.size(); }

 private:
  std::optional<QJsonObject> line(QByteArray text);
  std::optional<QJsonObject> endEvent();
  QByteArray body_;
  qsizetype scanned_ = 0;   // the start of the line not yet complete
  qsizetype searched_ = 0;  // how far that line was searched for its end
  QByteArray data_;
  bool hasData_ = false;
  std::optional<QJsonObject> found_;
};

// ---- replies

struct Hit {
  QString id;  // "email:" + 16 hex of the message reference
  QString code;
  QString from;  // the service's name
  QDateTime receivedAt;
  bool operator==(const Hit&) const = default;
};

struct Pending {
  QString id;
  QString mailbox;
  QString gmailID;  // the gateway's id, for mail_read
  QString from;     // as the row gave it
  QString subject;
  QDateTime receivedAt;
  bool operator==(const Pending&) const = default;
};

struct ToolReply {
  enum class Kind { text, structured, heldBack, failed };
  Kind kind = Kind::text;
  QString text;  // text, heldBack, failed
  QList<Hit> hits;
  QList<Pending> pending;

  static ToolReply makeText(const QString& t) { return {Kind::text, t, {}, {}}; }
  static ToolReply makeStructured(const QList<Hit>& h, const QList<Pending>& p) { return {Kind::structured, {}, h, p}; }
  static ToolReply makeHeldBack(const QString& t) { return {Kind::heldBack, t, {}, {}}; }
  static ToolReply makeFailed(const QString& t) { return {Kind::failed, t, {}, {}}; }
  QString describe() const;
  bool operator==(const ToolReply&) const = default;
};

ToolReply toolReply(const QJsonObject& reply, const QDateTime& now = QDateTime::currentDateTimeUtc());
QList<Hit> parse(const QString& text, const QDateTime& now);
QList<Hit> hits(const QJsonArray& messages, const QDateTime& now);
QList<Pending> pending(const QJsonArray& messages, const QDateTime& now);
std::optional<Hit> hit(const QString& sender, const QString& subject, const QString& snippet, const QString& ref,
                       const QDateTime& at, const QDateTime& now);
std::optional<Hit> bodyHit(const Pending& pending, const QString& body, const QDateTime& now);
std::optional<QDateTime> date(const QString& text, const QDateTime& now);
QString displayName(const QString& sender);
QString entities(const QString& text);
QString codeID(const Hit& hit);
QString offerKey(const Hit& hit);
QString messageID(const QString& ref);
bool inWindow(const QDateTime& at, const QDateTime& now);
const QRegularExpression& signinShape();
// A hit as the checks name it: code + " from " + service.
QString describe(const Hit& hit);
QString describe(const QList<Hit>& hits);

// A server's text made fit to log or show: as platform::outsideText makes every text from
// outside, each secret replaced, on one line, cut to kMaxShownText characters.
QString scrub(const QString& text, const QStringList& secrets = {});

}  // namespace MailLink
