#pragma once
#include <QCoroTask>
#include <QString>
#include <functional>

#include "core/MailState.h"

// The e-mail code connector as the model drives it: the mail watcher and the mail sign-in. The
// mail library builds it above this floor and the launch hands it to a live model before the
// model starts. The watcher inside comes into being on first use. Main thread only.
class MailConnector {
 public:
  // How one sign-in ended.
  struct SignIn {
    enum class Kind {
      signedIn,           // `hand` gives the tokens to the watcher
      cancelled,          // the page was cancelled or the connect was stopped
      registrationReset,  // the account server no longer knows the application's registration
      failed,             // `text` says why
    };
    Kind kind = Kind::cancelled;
    QString text;
    std::function<void()> hand;
  };

  virtual ~MailConnector() = default;

  // The watcher.
  virtual void setOnState(std::function<void(const MailState&)> onState) = 0;
  virtual bool fast() = 0;
  virtual void setFast(bool on) = 0;
  // Every assignment restarts the poll loop with a check.
  virtual void setEnabled(bool on) = 0;
  virtual void restart(bool checkNow) = 0;
  // Not connected at once; a stored sign-in that cannot be removed is reported later as a state.
  virtual void signOut() = 0;

  // The sign-in, with a client of its own for each attempt.
  virtual QCoro::Task<SignIn> signIn() = 0;
  // Ends a sign-in in progress as cancelled.
  virtual void cancelSheet() = 0;
};
