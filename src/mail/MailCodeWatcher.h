#pragma once
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "codes/SigninCode.h"
#include "core/MailState.h"
#include "mail/MailCancel.h"
#include "mail/MailFetching.h"
#include "mail/MailStore.h"

namespace codes {
class CodeBridge;
}
namespace platform {
class Defaults;
}

// Keeps the e-mail code connector running once mail is connected: polls the mailboxes through
// the gateway, hands each new sign-in code to `deliver` as a code from e-mail, and reports the
// connector's state. Main thread only. One poll loop at a time: a restart cancels the running
// loop, and the new one waits for it to end before it checks.
class MailCodeWatcher : public QObject {
  Q_OBJECT
 public:
  using Deliver = std::function<void(const codes::SigninCode&)>;

  static constexpr int kIntervalMs = 90 * 1000;
  static constexpr int kFastIntervalMs = 15 * 1000;
  // Refresh tokens that expire sooner than this.
  static constexpr qint64 kRefreshMarginSeconds = 120;
  static constexpr qint64 kSeenSeconds = 900;
  static constexpr int kFullReadsPerCheck = 3;
  static constexpr int kMaxCounted = 500;

  // The mailboxes to ask, read at the start of every check, so a list the user edits while
  // the application runs counts from the next check on.
  using Mailboxes = std::function<QStringList()>;

  MailCodeWatcher(std::shared_ptr<MailFetching> client, MailStore store, platform::Defaults& defaults, Deliver deliver,
                  Mailboxes mailboxes, QObject* parent = nullptr);
  // A fixed list of mailboxes.
  MailCodeWatcher(std::shared_ptr<MailFetching> client, MailStore store, platform::Defaults& defaults, Deliver deliver,
                  QStringList mailboxes, QObject* parent = nullptr);
  ~MailCodeWatcher() override;

  // The application's watcher: a client of the configured servers, the keyring, the
  // application's store, the configured mailboxes, and the bridge's offer.
  static std::unique_ptr<MailCodeWatcher> forBridge(codes::CodeBridge& bridge, QObject* parent = nullptr);

  bool enabled() const { return enabled_; }
  // Every assignment restarts the loop with a check.
  void setEnabled(bool on);
  bool fast() const { return fast_; }
  // A change restarts the loop, with a check when switched on.
  void setFast(bool on);
  void restart(bool checkNow);
  // A connect finished with these tokens.
  void signedIn(const MailLink::Tokens& tokens);
  // The user disconnected, or the registration is gone: not connected at once. A stored sign-in
  // the store cannot remove (a locked keyring) is reported as failed once the store says so, and
  // the next check tries again.
  void signOut();

  // Told every reported state, on the main thread.
  std::function<void(const MailState&)> onState;
  static QString label(const MailState& state) { return MailState::label(state); }
  // What a mailbox's search reply means for a check: read, skipped (the provider refused
  // access), failed, or held back for approval.
  enum class Outcome { read, skipped, failed, heldBack };
  static Outcome outcome(const MailLink::ToolReply& reply);
  QStringList mailboxes() const { return mailboxes_(); }

  // Tests shorten the poll intervals.
  void setIntervals(int slowMs, int fastMs);

  // Failure sentences of the watcher's own.
  static QString keyringLockedText();
  static QString forgetFailedText();
  // Names the settings file that holds the Settings::mailBoxes list.
  static QString noMailboxText(const QString& settingsFile);
  static QString refusedAgainText();
  static QString nothingReadText();

 private:
  struct Loop;
  static QCoro::Task<> runLoop(QPointer<MailCodeWatcher> self, std::shared_ptr<Loop> previous, std::shared_ptr<Loop> me,
                               bool checkNow, int intervalMs);
  QCoro::Task<> check(MailCancelToken cancel);
  // The steps of a check. A step that awaits returns false when the check ended in it; `pass`
  // lives in the check's frame, which awaits the step.
  struct Pass;
  // The tokens to check with, or none after reporting why there are none.
  QCoro::Task<std::optional<MailLink::Tokens>> tokensForCheck(const Pass& pass);
  QCoro::Task<bool> searchMailboxes(Pass& pass, QStringList boxes);
  QCoro::Task<bool> readNewest(Pass& pass);
  // The number of codes newly counted, or none when taking a code ended the watcher.
  std::optional<int> offerCodes(const Pass& pass);
  void finishCheck(const Pass& pass, int count);
  QCoro::Task<std::optional<MailLink::Tokens>> refreshed(MailLink::Tokens tokens, qint64 account);
  // Checks use the tokens from memory until the store has them, so none reads what was stored
  // before them.
  void keep(const MailLink::Tokens& tokens);
  QCoro::Task<> storeKept(MailLink::Tokens tokens);
  QCoro::Task<> forgetStored(qint64 account);
  void report(const MailState& state);
  bool alreadyCounted(const QString& id, const QDateTime& until);
  void counted(int n);
  void newAccount();

  std::shared_ptr<MailFetching> client_;
  MailStore store_;
  platform::Defaults& defaults_;
  Deliver deliver_;
  Mailboxes mailboxes_;
  bool enabled_ = false;
  bool fast_ = false;
  std::shared_ptr<Loop> loop_;
  qint64 account_ = 0;
  // Cancelled when the account generation moves on: a refresh of an old account aborts.
  MailCancelToken accountCancel_;
  QMap<QString, QDateTime> seen_;
  std::optional<MailLink::Tokens> unsaved_;
  // Set from a sign-out until the store has removed the sign-in.
  bool forgetPending_ = false;
  std::optional<QString> lastLogged_;
  int slowMs_ = kIntervalMs;
  int fastMs_ = kFastIntervalMs;
};
