#pragma once
#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Keychain.h"

// The Tidewick service token, one item in the user's keyring. Under a test profile every
// call leaves the keyring alone.
namespace Keychain {
inline constexpr const char* kService = "com.quorvane.tidewick";
inline constexpr const char* kAccount = "api_token";
inline constexpr const char* kLabel = "Tidewick API token";

struct TokenRead {
  platform::Keychain::Status status = platform::Keychain::Status::NotFound;
  std::optional<QString> token;  // set only when status is Ok
};

// The stored token with the keyring's state, so a locked keyring is not taken for "signed out".
TokenRead readToken();
// The stored token, or nothing (no item, not UTF-8 text, any keyring failure, a test profile).
std::optional<QString> read();
// Replaces the token; false when the keyring refused it or under a test profile.
bool save(const QString& token);
// Removes the token; the outcome is not reported. Named for what `delete` would be.
void remove();

// The keyring answers when its service does (a bus call waits 25 s for one that hangs), so the
// application's keyring calls run on a thread of the keyring's own, one after another in the
// order asked: a read asked after a write sees it. Only the answer comes back to the caller.
void post(std::function<void()> work);
template <typename T>
QCoro::Task<T> onThread(std::function<T()> work) {
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  post([promise, work = std::move(work)] {
    promise->addResult(work());
    promise->finish();
  });
  co_return co_await future;
}
}  // namespace Keychain
