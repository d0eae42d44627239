#pragma once
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "core/Records.h"

namespace codes {
class CodeBridge;
}

// The model's seam to the services it leans on: the token store, the browser sign-in runner
// and its gate, the workspace, and the demo data.
namespace ModelServices {
struct StoredToken {
  std::optional<QString> token;
  bool keyringFailed = false;  // locked or unreachable: not the same as "no token"
};
// The keyring answers when its service does (a bus call waits 25 s for one that hangs), so these
// run on a thread of the keyring's own, one after another in the order asked, and only their
// answers come back to the calling thread.
QCoro::Task<StoredToken> readToken();
// False when the keyring refused the token, or under a test profile.
QCoro::Task<bool> saveToken(QString token);
// Nothing to wait for: later calls run after it.
void deleteToken();

// Opens a web page in the user's browser: https, or http on a loopback address. `failed` runs
// when the browser fails after it was asked.
bool openPage(const QUrl& url, const std::function<void()>& failed = {});
// Replaces the browser while set (tests, under a platform::ScopedOverride); empty means the browser.
// A slot of the process, not a part given to the model: the sign-in view's "again" button and a
// notification's click open pages without a model, and a test of the launch never builds the
// model it signs in with.
std::function<bool(const QUrl&)>& pageOpenerHook();

struct PKCE {
  QString verifier;
  QString challenge;
};
std::optional<PKCE> makePKCE();
std::optional<QUrl> startURL(const QUrl& apiBase, const QString& challenge, const QString& client, const QString& name);

// One browser sign-in run and the gate its callback comes through.
class BrowserRun {
 public:
  BrowserRun();
  ~BrowserRun();
  // The code, or none when cancelled or taken over; throws an APIError with the sentence to show.
  QCoro::Task<std::optional<QString>> run(const QUrl& start);
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
// Offers a URL the system opened; true when it was a sign-in callback.
bool acceptCallback(const QUrl& url);
void endWait();

// The live model's code bridge: the support folder's socket, the configured peer requirement,
// hardening on. Tests give a model a bridge of their own.
std::unique_ptr<codes::CodeBridge> makeCodeBridge();

// Whether the stored service is a stand-in on this machine that a throwaway profile points at:
// only then may a test token sign in, and only then is the package-sources list read there.
bool loopbackTestService(bool profileActive, bool baseStored, const QUrl& base);

struct Demo {
  std::optional<Review> review;
  QList<Package> packages;
  QList<Alert> alerts;
  QList<AlertEvent> events;
};
Demo demo();
}  // namespace ModelServices
