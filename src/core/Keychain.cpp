#include "core/Keychain.h"

#include <QStringDecoder>
#include <atomic>

#include "platform/Log.h"
#include "platform/Profile.h"

namespace Keychain {

TokenRead readToken() {
  if (Profile::active()) return {};
  const auto item = platform::Keychain::read(kService, kAccount);
  if (item.status != platform::Keychain::Status::Ok) return {item.status, std::nullopt};
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decode(item.data);
  if (decode.hasError()) return {platform::Keychain::Status::NotFound, std::nullopt};
  return {platform::Keychain::Status::Ok, text};
}

std::optional<QString> read() { return readToken().token; }

bool save(const QString& token) {
  if (Profile::active()) return false;
  return platform::Keychain::save(kService, kAccount, kLabel, token.toUtf8()) == platform::Keychain::Status::Ok;
}

void remove() {
  if (Profile::active()) return;
  platform::Keychain::remove(kService, kAccount);
}

}  // namespace Keychain

namespace Life {

namespace {
std::atomic<bool> gMuted{false};
}

void log(const QString& line) {
  if (gMuted.load()) return;
  platform::Log::notice("life", line);
}

QString launchedLine(const char* version, const char* build, const QString& path) {
  auto text = [](const char* v) {
    const QString t = v ? QString::fromUtf8(v).trimmed() : QString();
    return t.isEmpty() ? QStringLiteral("?") : t;
  };
  return QStringLiteral("launched %1 (%2) from %3").arg(text(version), text(build), path);
}

void setMuted(bool muted) { gMuted.store(muted); }
bool muted() { return gMuted.load(); }

}  // namespace Life
