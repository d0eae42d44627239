/*
 * Each call here works on the calling thread and checks for a test profile before it touches the
 * keyring. Only post() changes threads: it hands work to a single serial queue made on first use.
 */
#include "core/Keychain.h"

#include <QStringDecoder>

#include "platform/Profile.h"
#include "platform/SerialQueue.h"

namespace Keychain {

TokenRead readToken() {
  if (Profile::active()) return {};
  const auto item = platform::Keychain::read(kService, kAccount);
  if (item.status != platform::Keychain::Status::Ok) return {item.status, std::nullopt};
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decode(item.data);
  // The decoder runs when its result becomes a QString, so the error is asked for afterwards.
  // Stateless makes a sequence cut off at the end an error too.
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

void post(std::function<void()> work) {
  // Never destroyed: a keyring call still waiting at quit holds up nothing.
  static auto* queue = new platform::SerialQueue(QStringLiteral("com.quorvane.tidewick.keyring"));
  queue->async(std::move(work));
}

}  // namespace Keychain
