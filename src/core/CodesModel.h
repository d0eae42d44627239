#pragma once
#include <qcoro/qcorotask.h>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <exception>
#include <memory>
#include <optional>

#include "codes/MessagesDB.h"
#include "codes/PackageSources.h"
#include "core/MailState.h"

class APIClient;
class MailConnector;
namespace codes {
class CodeBridge;
class SigninCodeWatcher;
}  // namespace codes

// The sign-in codes and delivery texts of the running application: the code bridge and the
// watchers that read into it (Messages and e-mail), Messages access and the delivery-text scan,
// and the package-sources list the scan matches against. It lives on the main thread; every
// published property has its own change signal.
class CodesModel : public QObject {
  Q_OBJECT
 public:
  // Access to the Messages database as the delivery-text reader last found it.
  enum class MessagesAccess { granted, needsFullDiskAccess, noMessages };

  // What the delivery-text scan needs of the signed-in account: it sends the texts with the
  // account's client, stops when the account goes, and has the account's packages read again
  // after it added some.
  class Account {
   public:
    virtual ~Account() = default;
    virtual bool signedIn() const = 0;
    // Raised by every sign-out, so a scan of the old account stops even if a new one begins.
    virtual quint64 signOuts() const = 0;
    virtual APIClient& api() = 0;
    // The account's error sink: a lost sign-in signs out, anything else is shown.
    virtual void handle(const std::exception_ptr& failure) = 0;
    virtual QCoro::Task<> refreshPackages() = 0;
  };

  // A live model takes the process's one bridge, which opens nothing until startCodes(); a demo
  // model has no bridge and no watcher, and codeWatcher() is then never called.
  CodesModel(bool demo, Account& account, std::unique_ptr<codes::CodeBridge> bridge, QObject* parent = nullptr);
  ~CodesModel() override;

  bool demo() const { return demo_; }

  // Published state.
  bool messagesOn() const { return messagesOn_; }
  void setMessagesOn(bool on);
  MessagesAccess messagesAccess() const { return messagesAccess_; }
  std::optional<QString> messagesLog() const { return messagesLog_; }
  bool codesOn() const { return codesOn_; }
  void setCodesOn(bool on);
  // Why the last change of a switch's setting ("readMessages", "ostrelCodes") was not saved,
  // as the view says it ("Could not save this setting: the disk is full"); nothing once saved.
  std::optional<QString> unsaved(const QString& key) const;
  bool ostrelConnected() const { return ostrelConnected_; }
  std::optional<QString> codesBridgeError() const { return codesBridgeError_; }
  // What the user does about codesBridgeError where quitting and reopening alone does not help;
  // empty otherwise. Changes with it, under the same signal.
  const QString& codesBridgeRemedy() const { return codesBridgeRemedy_; }
  // The delivery senders and store names the scan matches against; starts as the built-in list.
  const codes::PackageSources& sources() const { return sources_; }

  // A demo model shows Messages as readable.
  void loadDemo();
  // Returns at once: the access probe runs off the main thread and publishes when it answers;
  // busy() counts it until then.
  void messagesChanged();

  codes::CodeBridge* codeBridge() const { return bridge_.get(); }
  codes::SigninCodeWatcher& codeWatcher();
  void startCodes();
  // Synchronous: the bridge drops its clients and removes its socket. Part of the quit step.
  void stopCodes();
  QCoro::Task<> loadSources();
  QCoro::Task<> scanMessages();
  // The package-sources list: on the service's web origin, or, under a test profile whose
  // stored service is on this machine, on that service's origin.
  QUrl sourcesAddress() const;
  // Tests shorten the download's limits.
  void setSourcesLimits(int timeoutMs, qint64 maxBytes) {
    sourcesTimeoutMs_ = timeoutMs;
    sourcesMaxBytes_ = maxBytes;
  }
  static constexpr int kScanRows = 300;
  static constexpr qint64 kFirstLookBackSeconds = 172800;

  // The e-mail code connector. A live model gets its connector from the launch before it
  // starts; a demo model has none, never asks the keyring, and its e-mail actions do nothing.
  void setMail(std::unique_ptr<MailConnector> mail);
  MailConnector* mail() const { return mail_.get(); }
  MailState mailState() const { return mailState_; }
  // The screenshot renderer shows a demo model's section in a chosen state; the connector's
  // reports set it on a live model.
  void setMailState(const MailState& v);
  quint64 connectAttempt() const { return connectAttempt_; }
  bool connectInFlight() const { return connectInFlight_; }
  // One sign-in at a time: a press while one runs does nothing.
  void connectEmail();
  void cancelConnectEmail();
  // Cancels any sign-in and forgets the stored one.
  void disconnectEmail();
  // A check of the connected account at once.
  void checkEmailAgain();

  // Whether a probe, scan or download of this model is still running (tests wait on it).
  int busy() const { return busy_; }

 signals:
  void messagesOnChanged();
  void messagesAccessChanged();
  void messagesLogChanged();
  void codesOnChanged();
  void ostrelConnectedChanged();
  void codesBridgeErrorChanged();
  void unsavedChanged();
  void sourcesChanged();
  void mailStateChanged();

 private:
  // Counts the model's running operations for busy().
  struct Busy {
    QPointer<CodesModel> m;
    explicit Busy(CodesModel* model);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
  };
  // Stores a switch's setting and notes whether the disk took it.
  void store(const QString& key, bool on);

  // Setters that publish.
  void setMessagesAccess(MessagesAccess v);
  void setMessagesLog(const std::optional<QString>& v);
  void setOstrelConnected(bool v);
  void setCodesBridgeError(const std::optional<QString>& v, const QString& remedy = {});
  void setSources(const codes::PackageSources& v);

  void applyCodesSwitch();
  // The switches as the settings file now has them, applied where they changed.
  void followSettingsFile();
  // The probe's answer; a busy database leaves the state as it was.
  void noteMessagesAccess(codes::MessagesDB::Access a);
  // The stored "messagesCursor" when it is a whole number of at least 0; anything else is
  // absent.
  std::optional<qint64> storedMessagesCursor() const;
  // messagesChanged()'s work after the timer stopped: the probe off the main thread, then the
  // first cursor, the timer and a scan, unless a later change has begun a check of its own.
  QCoro::Task<> recheckMessages(quint64 check);
  QCoro::Task<> runConnectEmail(quint64 attempt);

  const bool demo_;
  Account& account_;
  bool messagesOn_ = false;
  MessagesAccess messagesAccess_ = MessagesAccess::needsFullDiskAccess;
  std::optional<QString> messagesLog_;
  bool codesOn_ = true;
  bool ostrelConnected_ = false;
  std::optional<QString> codesBridgeError_;
  QString codesBridgeRemedy_;
  QMap<QString, QString> unsaved_;
  codes::PackageSources sources_ = codes::PackageSources::builtIn();

  // The bridge outlives the watcher that reads into it (members go in reverse order).
  std::unique_ptr<codes::CodeBridge> bridge_;
  std::unique_ptr<codes::SigninCodeWatcher> watcher_;
  // Its watcher offers into the bridge: it goes before the bridge.
  std::unique_ptr<MailConnector> mail_;
  MailState mailState_ = MailState::notConnected();
  // Raised by every connect, cancel and disconnect: an older attempt's result is dropped.
  quint64 connectAttempt_ = 0;
  bool connectInFlight_ = false;
  int sourcesTimeoutMs_ = 30000;
  qint64 sourcesMaxBytes_ = 1 << 20;

  QTimer* messagesTimer_ = nullptr;
  bool scanningMessages_ = false;
  // Raised by every messagesChanged(): a probe answering late is dropped.
  quint64 messagesCheck_ = 0;
  bool codesStarted_ = false;
  int busy_ = 0;
};
