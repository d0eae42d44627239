#include "core/ModelServices.h"

#include <QDesktopServices>
#include <QHostAddress>

#include "core/API.h"
#include "selftest/Fixtures.h"

#if __has_include("core/Keychain.h")
#include "core/Keychain.h"
#define TW_HAVE_KEYCHAIN 1
#endif
#if __has_include("core/QuorvaneSignIn.h")
#include "core/QuorvaneSignIn.h"
#define TW_HAVE_QUORVANE 1
#endif
#if __has_include("platform/Workspace.h")
#include "platform/Workspace.h"
#define TW_HAVE_WORKSPACE 1
#endif

namespace ModelServices {

std::optional<QString> readToken() {
#ifdef TW_HAVE_KEYCHAIN
  return Keychain::read();
#else
  return std::nullopt;
#endif
}

bool saveToken(const QString& token) {
#ifdef TW_HAVE_KEYCHAIN
  return Keychain::save(token);
#else
  return false;
#endif
}

void deleteToken() {
#ifdef TW_HAVE_KEYCHAIN
  Keychain::remove();
#endif
}

namespace {
std::function<bool(const QUrl&)>& pageOpener() {
  static std::function<bool(const QUrl&)> f;
  return f;
}
}  // namespace

void setPageOpener(std::function<bool(const QUrl&)> opener) { pageOpener() = std::move(opener); }

bool openPage(const QUrl& url) {
  // The service names the page; only a web page may come of it, never a local program or file.
  const bool loopback = url.scheme() == "http" && QHostAddress(url.host()).isLoopback();
  if (!url.isValid() || (url.scheme() != "https" && !loopback) || url.host().isEmpty()) return false;
  if (pageOpener()) return pageOpener()(url);
#ifdef TW_HAVE_WORKSPACE
  return platform::Workspace::open(url);
#else
  return QDesktopServices::openUrl(url);
#endif
}

std::optional<PKCE> makePKCE() {
#ifdef TW_HAVE_QUORVANE
  auto p = QuorvaneSignIn::makePKCE();
  if (!p) return std::nullopt;
  return PKCE{p->verifier, p->challenge};
#else
  return std::nullopt;
#endif
}

std::optional<QUrl> startURL(const QUrl& apiBase, const QString& challenge, const QString& client, const QString& name) {
#ifdef TW_HAVE_QUORVANE
  return QuorvaneSignIn::startURL(apiBase, challenge, client, name);
#else
  return std::nullopt;
#endif
}

struct BrowserRun::Impl {
#ifdef TW_HAVE_QUORVANE
  QuorvaneSignIn runner;
#endif
};

BrowserRun::BrowserRun() : d(std::make_unique<Impl>()) {}
BrowserRun::~BrowserRun() = default;

QCoro::Task<std::optional<QString>> BrowserRun::run(const QUrl& start) {
#ifdef TW_HAVE_QUORVANE
  co_return co_await d->runner.run(start);
#else
  co_return std::nullopt;
#endif
}

void BrowserRun::cancel() {
#ifdef TW_HAVE_QUORVANE
  d->runner.cancelSession();
#endif
}

bool acceptCallback(const QUrl& url) {
#ifdef TW_HAVE_QUORVANE
  return QuorvaneSignIn::gate().accept(url);
#else
  return false;
#endif
}

void endWait() {
#ifdef TW_HAVE_QUORVANE
  QuorvaneSignIn::gate().end();
#endif
}

Demo demo() { return {Fixtures::review(), Fixtures::packages(), Fixtures::alerts(), Fixtures::events()}; }

}  // namespace ModelServices
