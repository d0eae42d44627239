/*
 * Adapts the token store, browser sign-in, code bridge and demo data to the model. Token calls run
 * on the keyring's queue: reads and saves are awaited, a delete is posted and left. Each
 * BrowserRun owns a runner whose pages open through openPage(), while acceptCallback() and
 * endWait() act on the one gate that runs share.
 */
#include "core/ModelServices.h"

#include <memory>

#include "codes/CodeBridge.h"
#include "codes/PeerVerification.h"
#include "core/API.h"
#include "core/Fixtures.h"
#include "core/Keychain.h"
#include "core/QuorvaneSignIn.h"
#include "platform/Loopback.h"
#include "platform/Paths.h"
#include "platform/Workspace.h"

namespace ModelServices {
std::function<bool(const QUrl&)>& pageOpenerHook() {
  static std::function<bool(const QUrl&)> f;
  return f;
}

QCoro::Task<StoredToken> readToken() {
  // Made before the await: with GCC 12, a std::function made inside the co_await expression
  // corrupted the heap.
  QCoro::Task<StoredToken> reading = Keychain::onThread<StoredToken>([] {
    const Keychain::TokenRead r = Keychain::readToken();
    using S = platform::Keychain::Status;
    // No item gives {nullopt, false} and a locked keyring {nullopt, true}, so the caller can tell
    // signed out from unreadable.
    return StoredToken{r.token, r.status == S::Locked || r.status == S::Unavailable || r.status == S::NoService};
  });
  co_return co_await std::move(reading);
}

QCoro::Task<bool> saveToken(QString token) {
  // The lambda carries its own copy of the token, because it runs later on the queue's thread.
  QCoro::Task<bool> saving = Keychain::onThread<bool>([token] { return Keychain::save(token); });
  co_return co_await std::move(saving);
}

void deleteToken() {
  Keychain::post([] { Keychain::remove(); });
}

bool openPage(const QUrl& url, const std::function<void()>& failed) {
  // The service names the page; only a web page may come of it, never a local program or file.
  if (!platform::Workspace::isAllowed(url)) return false;
  // Asked after the address check, so a replacement opener sees only allowed pages. It is not
  // handed `failed`.
  if (pageOpenerHook()) return pageOpenerHook()(url);
  return platform::Workspace::open(url, {}, failed);
}

std::optional<PKCE> makePKCE() {
  auto p = QuorvaneSignIn::makePKCE();
  if (!p) return std::nullopt;
  return PKCE{p->verifier, p->challenge};
}

std::optional<QUrl> startURL(const QUrl& apiBase, const QString& challenge, const QString& client,
                             const QString& name) {
  return QuorvaneSignIn::startURL(apiBase, challenge, client, name);
}

struct BrowserRun::Impl {
  QuorvaneSignIn runner;
};

BrowserRun::BrowserRun() : d(std::make_unique<Impl>()) {
  d->runner.setOpener(
      QuorvaneSignIn::Opener([](const QUrl& u, const std::function<void()>& failed) { return openPage(u, failed); }));
}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
BrowserRun::~BrowserRun() = default;

QCoro::Task<std::optional<QString>> BrowserRun::run(const QUrl& start) { return d->runner.run(start); }

void BrowserRun::cancel() { d->runner.cancel(); }

bool acceptCallback(const QUrl& url) { return QuorvaneSignIn::gate().accept(url); }

void endWait() { QuorvaneSignIn::gate().end(); }

std::unique_ptr<codes::CodeBridge> makeCodeBridge() {
  return std::make_unique<codes::CodeBridge>(platform::Paths::codeSocketPath(), codes::peer::configuredRequirement(),
                                             true);
}

bool loopbackTestService(bool profileActive, bool baseStored, const QUrl& base) {
  // All conditions must hold: a loopback address alone is not enough without an active profile and
  // a stored base.
  if (!profileActive || !baseStored || !base.isValid()) return false;
  return platform::isLoopbackOrigin(base);
}

Demo demo() { return {Fixtures::review(), Fixtures::packages(), Fixtures::alerts(), Fixtures::events()}; }

}  // namespace ModelServices
