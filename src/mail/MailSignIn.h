#pragma once
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "core/QuorvaneSignIn.h"
#include "mail/MailCancel.h"
#include "mail/MailLink.h"
#include "mail/MailStore.h"

class MailClient;
namespace platform {
class Defaults;
}

// The one-slot waiter through which a tidewick://mail-oauth callback reaches the connect that
// waits for it. A callback is taken only for a waiting connect, with the exact scheme, host
// and state; the account sign-in's tidewick://auth is never taken here. Main thread.
class MailCallbackGate : public QObject {
 public:
  // Longest callback address looked at.
  static constexpr int kMaxCallbackLength = 8192;

  struct Result {
    std::optional<QString> code;
    std::optional<APIError> error;
  };
  using Callback = std::function<void(const Result&)>;

  // True when the address is a mail sign-in callback (taken whether or not it was used).
  bool accept(const QString& raw);
  // Arms the gate for a state; an older wait still pending is answered first with nothing.
  void begin(const QString& state, int timeoutMs, Callback onResult);
  // Answers a waiting connect with nothing.
  void cancel();
  // Disarms without answering.
  void end();
  bool pending() const { return bool(onResult_); }

 private:
  void finish(const Result& r);
  void disarm();
  quint64 generation_ = 0;
  QString state_;
  Callback onResult_;
  std::unique_ptr<QTimer> timer_;
};

// Connecting the mail gateway: registration (once), the Quorvane sign-in page in the default
// browser with PKCE, the callback through the gate, and the code exchange.
class MailSignIn : public QObject {
  Q_OBJECT
 public:
  // How long a sign-in page may take before the connect gives up.
  static constexpr int kWaitMs = 600 * 1000;

  // `store` gives the stored tokens' client id; `defaults` keeps Settings::mailClientID.
  MailSignIn(MailStore store, platform::Defaults& defaults, QObject* parent = nullptr);
  ~MailSignIn() override;  // NOLINT(bugprone-exception-escape): see the definition

  // The process-wide gate; the application offers it every URL a later launch hands over.
  static MailCallbackGate& gate();
  static bool acceptCallback(const QString& raw) { return gate().accept(raw); }

  // The tokens, or nothing when the sign-in page was cancelled. Throws APIError with the
  // sentence to show, or MailError::invalidClient (the stored registration is then removed).
  QCoro::Task<std::optional<MailLink::Tokens>> connect(std::shared_ptr<MailClient> client);
  // Whether a sign-in page is being waited for.
  bool sheet() const { return waiting_ != nullptr; }
  // Ends the connect as a cancel: a waiting page, a registration or an exchange in flight; the
  // connect returns nothing.
  void cancelSheet();

  // Tests: how the page is opened, and whether the desktop routes the callback to us.
  void setOpener(std::function<bool(const QUrl&)> opener) {
    opener_ = [opener = std::move(opener)](const QUrl& u, const std::function<void()>&) { return opener(u); };
  }
  void setCallbackRoute(std::function<bool()> route) { route_ = std::move(route); }
  void setWaitMs(int ms) { waitMs_ = ms; }

  // Makes sure a tidewick:// callback reaches this program, as the account sign-in does: when
  // no installed desktop entry routes the scheme here, a per-user handler is registered.
  // `problem` names a file in the way when one is to blame (see WebAuth).
  static bool ensureCallbackRoute(QString* problem = nullptr);

 private:
  QCoro::Task<std::optional<QString>> runSheet(QUrl url, QString state);

  MailStore store_;
  platform::Defaults& defaults_;
  // Opens the page; a browser that fails after it was asked calls the second argument.
  std::function<bool(const QUrl&, const std::function<void()>&)> opener_;
  std::function<bool()> route_;
  // What the last route check found in the way; empty when nothing is to blame.
  QString routeProblem_;
  int waitMs_ = kWaitMs;
  std::shared_ptr<ResumeOnce<std::optional<QString>>> waiting_;
  MailCancelToken connectCancel_;
};
