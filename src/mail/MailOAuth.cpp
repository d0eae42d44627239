// Addresses and the OAuth messages of the e-mail connector.
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <limits>

#include "mail/MailError.h"
#include "mail/MailLink.h"
#include "platform/Defaults.h"
#include "platform/JsonBody.h"
#include "platform/Loopback.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

#ifndef TIDEWICK_MAIL_ACCOUNT_ORIGIN
#define TIDEWICK_MAIL_ACCOUNT_ORIGIN ""
#endif
#ifndef TIDEWICK_MAIL_GATEWAY_ORIGIN
#define TIDEWICK_MAIL_GATEWAY_ORIGIN ""
#endif
#ifndef TIDEWICK_MAIL_BOXES
#define TIDEWICK_MAIL_BOXES ""
#endif

const char* MailError::what() const noexcept {
  switch (kind_) {
    case Kind::invalidGrant: return "invalid grant";
    case Kind::invalidClient: return "invalid client";
    case Kind::gatewayUnauthorized: return "gateway unauthorized";
  }
  // Reached only by a value outside the enum; the switch has no default.
  return "mail error";
}

namespace MailLink {

namespace {

// An invalid origin stays invalid instead of becoming a bare path, so callers such as authorize()
// can test the finished URL.
QUrl withPath(const QUrl& origin, const char* path) {
  if (!origin.isValid()) return {};
  QUrl u = origin;
  u.setPath(QString::fromLatin1(path));
  return u;
}

// A mailbox as the gateway takes it: a short text without spaces or control characters.
std::optional<QString> usableMailbox(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty() || t.size() > 254) return std::nullopt;
  // Format characters are invisible, so two entries that look alike could otherwise differ.
  for (QChar c : t)
    if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return std::nullopt;
  return t;
}

// Keeps the order and drops repeats after trimming: "a@x", " b@x", "a@x " gives a@x, b@x. The
// limit counts entries kept, not entries looked at, so unusable ones take no place.
QStringList usableMailboxes(const QStringList& texts) {
  QStringList out;
  for (const QString& t : texts) {
    if (out.size() == kMaxMailboxes) break;
    if (auto m = usableMailbox(t); m && !out.contains(*m)) out << *m;
  }
  return out;
}

}  // namespace

QUrl Endpoints::registerURL() const { return withPath(account, "/api/auth/mcp/register"); }
QUrl Endpoints::authorizeURL() const { return withPath(account, "/api/auth/mcp/authorize"); }
QUrl Endpoints::tokenURL() const { return withPath(account, "/api/auth/mcp/token"); }
QUrl Endpoints::gatewayEndpoint() const { return withPath(gateway, "/mcp"); }

// Accepts a bare origin and builds a new URL from its scheme, host and port alone. With
// allowLoopback the address must also pass isLoopbackOrigin, whether it is http or https.
QUrl Endpoints::origin(const QString& text, bool allowLoopback) {
  const QUrl u(text.trimmed(), QUrl::StrictMode);
  if (!u.isValid() || u.host().isEmpty() || !u.userInfo().isEmpty() || u.hasQuery() || u.hasFragment()) return {};
  // One trailing slash is accepted and dropped, since withPath() sets the path later.
  if (!u.path().isEmpty() && u.path() != u"/") return {};
  const QString scheme = u.scheme().toLower();
  const bool ok = scheme == u"https" || (allowLoopback && scheme == u"http");
  if (!ok || (allowLoopback && !platform::isLoopbackOrigin(u))) return {};
  QUrl o;
  o.setScheme(scheme);
  o.setHost(u.host());
  // Without an explicit port this is -1, which leaves the port unset.
  o.setPort(u.port());
  return o;
}

Endpoints Endpoints::configured() {
  Endpoints e{origin(QString::fromUtf8(TIDEWICK_MAIL_ACCOUNT_ORIGIN), false),
              origin(QString::fromUtf8(TIDEWICK_MAIL_GATEWAY_ORIGIN), false)};
  // Only a test profile may point the connector at a server on this machine (scripts/run);
  // nothing in the environment can move where the tokens go.
  if (Profile::active()) {
    // A stored text that is no valid origin leaves the build's value in place.
    if (auto s = Settings::mailAccountOrigin.stored())
      if (QUrl u = origin(*s, true); u.isValid()) e.account = u;
    if (auto s = Settings::mailGatewayOrigin.stored())
      if (QUrl u = origin(*s, true); u.isValid()) e.gateway = u;
  }
  return e;
}

QStringList configuredMailboxes() {
  // Both ";" and "," separate entries; empty pieces are dropped by usableMailbox().
  return usableMailboxes(QString::fromUtf8(TIDEWICK_MAIL_BOXES).split(QRegularExpression(QStringLiteral("[;,]"))));
}

namespace {
QStringList storedMailboxes(const QVariantList& stored) {
  QStringList texts;
  // Values of other types are skipped, not converted, so a stored number never turns into a
  // mailbox name.
  for (const QVariant& v : stored)
    if (v.typeId() == QMetaType::QString) texts << v.toString();
  return usableMailboxes(texts);
}
}  // namespace

// The fallback is decided after filtering: a stored list with nothing but unusable entries counts
// as empty and gives the build's list.
QStringList mailboxes(const platform::Defaults& store) {
  const QStringList boxes = storedMailboxes(Settings::mailBoxes.value(store));
  return boxes.isEmpty() ? configuredMailboxes() : boxes;
}

// No fallback here: an empty result means no mailbox is recorded as read, which the build's list
// would hide.
QStringList mailboxesRead(const platform::Defaults& store) {
  return storedMailboxes(Settings::mailBoxesRead.value(store));
}

QStringList mailboxes() { return mailboxes(Settings::mailBoxes.home()); }

QStringList mailboxesRead() { return mailboxesRead(Settings::mailBoxesRead.home()); }

// ---- OAuth

std::optional<QUrl> authorize(const Endpoints& endpoints, const QString& clientID, const QString& challenge,
                              const QString& state) {
  QUrl u = endpoints.authorizeURL();
  if (!u.isValid()) return std::nullopt;
  // Each value is one query value whatever it holds: "&", "+", "#" and "=" are encoded too.
  auto enc = [](const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v, ":/")); };
  // The values are still raw here and are encoded once, below. A state of "a+b&c" goes out as
  // state=a%2Bb%26c, while ":" and "/" stay readable.
  const QList<QPair<QString, QString>> items = {
      {QStringLiteral("response_type"), QStringLiteral("code")},
      {QStringLiteral("client_id"), clientID},
      {QStringLiteral("redirect_uri"), QString::fromLatin1(kRedirectURI)},
      {QStringLiteral("code_challenge"), challenge},
      {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
      {QStringLiteral("scope"), QString::fromLatin1(kScope)},
      {QStringLiteral("resource"), endpoints.gatewayEndpoint().toString()},
      {QStringLiteral("state"), state},
  };
  QStringList parts;
  for (const auto& [name, value] : items) parts << name + u'=' + enc(value);
  // The query is already encoded, so strict mode takes it as it stands instead of repairing it; a
  // bad one makes the URL invalid, which the next line catches.
  u.setQuery(parts.join(u'&'), QUrl::StrictMode);
  if (!u.isValid()) return std::nullopt;
  return u;
}

bool isCallback(const QString& raw) {
  static const QString prefix =
      QStringLiteral("%1://%2").arg(QLatin1String(kCallbackScheme), QLatin1String(kCallbackHost));
  if (!raw.startsWith(prefix)) return false;
  if (raw.size() == prefix.size()) return true;
  const QChar next = raw[prefix.size()];
  return next == u'?' || next == u'/' || next == u'#';
}

// QUrl has already lowered the case of scheme and host, so this form does not judge case as the
// text form does.
bool isCallback(const QUrl& url) { return isCallback(url.toString(QUrl::FullyEncoded)); }

// The state is compared before the code is looked at, so a callback that belongs to another
// sign-in attempt yields nothing, even with a code in it.
std::optional<QString> callbackCode(const QString& raw, const QString& state) {
  if (!isCallback(raw)) return std::nullopt;
  const QUrl url(raw, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  // Decoding undoes percent codes only: "%2B" reads as "+", and a plain "+" stays a plus, not a
  // space.
  const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
  // When a name is repeated the first one counts. A missing name gives none, which differs from a
  // name with an empty value.
  auto first = [&](const char* name) -> std::optional<QString> {
    for (const auto& [n, v] : items)
      if (n == QLatin1String(name)) return v;
    return std::nullopt;
  };
  const auto gotState = first("state");
  if (!gotState || *gotState != state) return std::nullopt;
  auto code = first("code");
  if (!code || code->isEmpty()) return std::nullopt;
  return code;
}

std::optional<QString> callbackCode(const std::optional<QUrl>& url, const QString& state) {
  if (!url) return std::nullopt;
  return callbackCode(url->toString(QUrl::FullyEncoded), state);
}

// Builds a form body. Names are written as they are, so callers must pass names that need no
// encoding. A space in a value becomes %20. A value with a lone surrogate has no UTF-8 form and is
// sent empty, as "name=", not altered.
QByteArray form(const Pairs& pairs) {
  QByteArray out;
  for (const auto& [name, value] : pairs) {
    if (!out.isEmpty()) out += '&';
    out += name.toUtf8();
    out += '=';
    bool encodable = true;
    for (qsizetype i = 0; i < value.size(); ++i) {
      const QChar c = value[i];
      // A proper pair is stepped over as one, so any surrogate met after that is a lone one.
      if (c.isHighSurrogate() && i + 1 < value.size() && value[i + 1].isLowSurrogate()) ++i;
      else if (c.isSurrogate()) encodable = false;
    }
    if (encodable) out += QUrl::toPercentEncoding(value);
  }
  return out;
}

// None means the body names no OAuth error: it is not a JSON object, or its "error" is missing or
// not a string.
std::optional<QString> oauthError(const QByteArray& body) {
  const QJsonDocument doc = platform::jsonBody(body);
  if (!doc.isObject()) return std::nullopt;
  const QJsonValue e = doc.object().value(QStringLiteral("error"));
  if (!e.isString()) return std::nullopt;
  return e.toString();
}

// Turns a delay in seconds into words: "60" gives "in about a minute", "90" gives "in 2 minutes".
// Zero, negative numbers, dates and numbers beyond 64 bits all give "in a few minutes".
QString retryPhrase(const std::optional<QString>& header) {
  QString few = QStringLiteral("in a few minutes");
  if (!header) return few;
  QString t = *header;
  while (!t.isEmpty() && (t.front() == u' ' || t.front() == u'\t')) t.remove(0, 1);
  while (!t.isEmpty() && (t.back() == u' ' || t.back() == u'\t')) t.chop(1);
  bool negative = false;
  qsizetype at = 0;
  if (at < t.size() && (t[at] == u'+' || t[at] == u'-')) negative = t[at++] == u'-';
  // Covers an empty header as well as a lone sign.
  if (at == t.size()) return few;
  // Digits only, within 64 bits; the minutes are rounded up without overflowing.
  qint64 s = 0;
  for (; at < t.size(); ++at) {
    const QChar c = t[at];
    if (c < u'0' || c > u'9') return few;
    const int digit = c.unicode() - u'0';
    if (negative) {
      // Negative numbers are built downwards. The test comes before the multiplication, because
      // signed overflow is undefined behaviour.
      if (s < (std::numeric_limits<qint64>::min() + digit) / 10) return few;
      s = s * 10 - digit;
    } else {
      if (s > (std::numeric_limits<qint64>::max() - digit) / 10) return few;
      s = s * 10 + digit;
    }
  }
  if (s <= 0) return few;
  if (s <= 60) return QStringLiteral("in about a minute");
  // Rounds up: 120 gives 2 and 121 gives 3. Adding 59 before dividing could overflow near the
  // largest value.
  const qint64 minutes = s / 60 + (s % 60 != 0 ? 1 : 0);
  return QStringLiteral("in %1 minutes").arg(minutes);
}

QJsonObject registration() {
  // "none" registers a client without a secret; the S256 challenge in authorize() ties the code to
  // the sign-in instead. The redirect address must be the one authorize() sends, so both use
  // kRedirectURI.
  return QJsonObject{
      {"client_name", QString::fromLatin1(kClientName)},
      {"redirect_uris", QJsonArray{QString::fromLatin1(kRedirectURI)}},
      {"token_endpoint_auth_method", "none"},
      {"grant_types", QJsonArray{"authorization_code", "refresh_token"}},
      {"response_types", QJsonArray{"code"}},
      {"scope", QString::fromLatin1(kScope)},
  };
}

}  // namespace MailLink
