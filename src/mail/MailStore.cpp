#include "mail/MailStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "core/Keychain.h"
#include "platform/Keychain.h"
#include "platform/Profile.h"

namespace MailLink {

namespace {

// 2001-01-01 00:00:00 UTC, the origin of the stored expiry.
constexpr qint64 kReferenceMs = 978307200000LL;
// About 300 years either side: anything beyond is nonsense and reads as expired.
constexpr double kMaxReferenceSeconds = 1e10;

}  // namespace

QByteArray encode(const Tokens& t) {
  QJsonObject o{{"clientID", t.clientID},
                {"access", t.access},
                {"expiresAt", double(t.expiresAt.toMSecsSinceEpoch() - kReferenceMs) / 1000.0}};
  if (t.refresh) o.insert("refresh", *t.refresh);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<Tokens> decode(const QByteArray& data) {
  const QJsonDocument doc = QJsonDocument::fromJson(data);
  if (!doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  const QJsonValue client = o.value(QStringLiteral("clientID"));
  const QJsonValue access = o.value(QStringLiteral("access"));
  const QJsonValue refresh = o.value(QStringLiteral("refresh"));
  const QJsonValue expires = o.value(QStringLiteral("expiresAt"));
  if (!client.isString() || !access.isString() || !expires.isDouble()) return std::nullopt;
  if (!refresh.isUndefined() && !refresh.isNull() && !refresh.isString()) return std::nullopt;
  Tokens t;
  t.clientID = client.toString();
  t.access = access.toString();
  if (refresh.isString()) t.refresh = refresh.toString();
  const double seconds = expires.toDouble();
  t.expiresAt = std::isfinite(seconds) && std::fabs(seconds) <= kMaxReferenceSeconds
                    ? QDateTime::fromMSecsSinceEpoch(kReferenceMs + qint64(std::llround(seconds * 1000.0)), Qt::UTC)
                    : QDateTime::fromMSecsSinceEpoch(kReferenceMs, Qt::UTC);
  return t;
}

Stored loadStored() {
  if (Profile::active()) return {};
  const auto item = platform::Keychain::read(kKeyringService, kKeyringAccount);
  switch (item.status) {
    case platform::Keychain::Status::Ok: return {decode(item.data), false};
    // Only a sign-in known to be there and locked is a pause; with no keyring service, or one
    // that cannot say, the connector is not connected and a new connect keeps its tokens in
    // memory.
    case platform::Keychain::Status::Locked: return {std::nullopt, true};
    case platform::Keychain::Status::NotFound:
    case platform::Keychain::Status::NoService:
    case platform::Keychain::Status::Unavailable: return {};
  }
  return {};
}

std::optional<Tokens> load() { return loadStored().tokens; }

bool save(const Tokens& tokens) {
  if (Profile::active()) return false;
  return platform::Keychain::save(kKeyringService, kKeyringAccount, kKeyringLabel, encode(tokens)) ==
         platform::Keychain::Status::Ok;
}

bool forget() {
  if (Profile::active()) return true;
  const auto status = platform::Keychain::remove(kKeyringService, kKeyringAccount);
  // With no keyring service nothing was ever stored, so nothing is left.
  return status == platform::Keychain::Status::Ok || status == platform::Keychain::Status::NotFound ||
         status == platform::Keychain::Status::NoService;
}

}  // namespace MailLink

// Each awaitable form reads the store's fields before its first await: the store may be gone by
// the time the keyring answers. The work is made before the await: with GCC 12 a std::function
// made inside the co_await expression corrupted the heap.
QCoro::Task<MailLink::Stored> MailStore::loaded() const {
  if (!onKeyringThread) co_return load();
  QCoro::Task<MailLink::Stored> loading = Keychain::onThread<MailLink::Stored>(load);
  co_return co_await std::move(loading);
}

QCoro::Task<bool> MailStore::saved(MailLink::Tokens tokens) const {
  if (!onKeyringThread) co_return save(tokens);
  QCoro::Task<bool> saving = Keychain::onThread<bool>([save = save, tokens] { return save(tokens); });
  co_return co_await std::move(saving);
}

QCoro::Task<bool> MailStore::forgotten() const {
  if (!onKeyringThread) co_return forget();
  QCoro::Task<bool> forgetting = Keychain::onThread<bool>(forget);
  co_return co_await std::move(forgetting);
}

MailStore MailStore::keychain() {
  return MailStore{[] { return MailLink::loadStored(); }, [](const MailLink::Tokens& t) { return MailLink::save(t); },
                   [] { return MailLink::forget(); }, true};
}
