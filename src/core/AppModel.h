#pragma once
#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <optional>

#include "core/CodesModel.h"
#include "core/LoginItemModel.h"
#include "core/Records.h"
#include "core/TidewickSection.h"
#include "platform/Notifications.h"

class APIClient;
namespace ModelServices {
class BrowserRun;
}
namespace platform {
class Wake;
}

// The application's one observable model: the account with its alerts, packages and
// notifications here, and the parts it owns for the other subjects (codes()). It lives on the
// main thread; every published property has its own change signal.
class AppModel : public QObject {
  Q_OBJECT
 public:
  // Progress of an interactive sign-in.
  struct SignIn {
    enum class Kind { waiting, failed, idle, starting, browser, expired };
    Kind kind = Kind::idle;
    QString code;       // waiting
    QUrl url;           // waiting
    QDateTime expires;  // waiting
    QString message;    // failed
    // waiting: whether the browser took the page when it was last asked to open it; when it did
    // not, the person must be told the address, not that the page is open.
    bool pageOpened = true;

    static SignIn idle() { return {}; }
    static SignIn starting() { return {Kind::starting, {}, {}, {}, {}}; }
    static SignIn browser() { return {Kind::browser, {}, {}, {}, {}}; }
    static SignIn expired() { return {Kind::expired, {}, {}, {}, {}}; }
    static SignIn failed(const QString& text) { return {Kind::failed, {}, {}, {}, text}; }
    static SignIn waiting(const QString& code, const QUrl& url, const QDateTime& expires, bool pageOpened = true) {
      return {Kind::waiting, code, url, expires, {}, pageOpened};
    }
    bool operator==(const SignIn&) const = default;
  };

  using MessagesAccess = CodesModel::MessagesAccess;

  // Notification type -> channel -> on.
  using NotifyMatrix = QMap<QString, QMap<QString, bool>>;
  using NotifyStatus = platform::Notifications::Status;

  // The running application's live model is the one its delegate makes. A live model's code
  // bridge is the support folder's socket, unless one is given.
  explicit AppModel(bool demo, QObject* parent = nullptr);
  AppModel(bool demo, std::unique_ptr<codes::CodeBridge> bridge, QObject* parent = nullptr);
  ~AppModel() override;

  // Sign-in codes and delivery texts: the code bridge, Messages, e-mail and package sources.
  CodesModel& codes() { return *codes_; }
  const CodesModel& codes() const { return *codes_; }
  // Open at login; a change it could not make shows in errorText.
  LoginItemModel& loginItem() { return *loginItem_; }

  APIClient& api() { return *api_; }
  bool demo() const { return demo_; }
  platform::Notifications& notifications() { return *notifications_; }
  // Tests point the model at their own notification centre before starting it.
  void setNotifications(platform::Notifications* n) { notifications_ = n; }

  // Published state.
  bool signedIn() const { return signedIn_; }
  QString email() const { return email_; }
  SignIn signIn() const { return signIn_; }
  bool quorvaneReady() const { return quorvaneReady_; }
  std::optional<Review> review() const { return review_; }
  QList<Package> packages() const { return packages_; }
  QString packageFilter() const { return packageFilter_; }
  void setPackageFilter(const QString& v);
  QList<Alert> alerts() const { return alerts_; }
  QString alertFilter() const { return alertFilter_; }
  void setAlertFilter(const QString& v);
  QList<AlertEvent> events() const { return events_; }
  int unseenCount() const { return unseenCount_; }
  void setUnseenCount(int v);
  NotifyMatrix notify() const { return notify_; }
  std::optional<QDateTime> lastRefresh() const { return lastRefresh_; }
  bool refreshing() const { return refreshCount_ > 0; }
  std::optional<QString> errorText() const { return errorText_; }
  void setErrorText(const std::optional<QString>& v);
  bool sample() const { return sample_; }
  NotifyStatus notifyStatus() const { return notifyStatus_; }
  std::optional<TidewickSection> requestedSection() const { return requestedSection_; }
  void setRequestedSection(std::optional<TidewickSection> s);

  // The screenshot renderer shapes its demo models with these; the service's replies set them
  // on a live model.
  void setReview(const std::optional<Review>& v);
  void setEvents(const QList<AlertEvent>& v);
  void setSample(bool v);

  // The service's web host as shown inside sentences.
  QString host() const;

  // Start and refresh.
  void loadDemo();
  void start();
  QCoro::Task<> refreshAll();
  QCoro::Task<> refreshFromMenu();

  // The codes side's calls the design makes on the model itself; the rest of that side is
  // reached through codes().
  bool messagesOn() const { return codes_->messagesOn(); }
  MessagesAccess messagesAccess() const { return codes_->messagesAccess(); }
  bool codesOn() const { return codes_->codesOn(); }
  bool ostrelConnected() const { return codes_->ostrelConnected(); }
  MailState mailState() const { return codes_->mailState(); }
  void messagesChanged() { codes_->messagesChanged(); }
  codes::SigninCodeWatcher& codeWatcher() { return codes_->codeWatcher(); }
  void startCodes() { codes_->startCodes(); }
  QCoro::Task<> loadSources() { return codes_->loadSources(); }
  QCoro::Task<> scanMessages() { return codes_->scanMessages(); }
  void connectEmail() { codes_->connectEmail(); }
  void cancelConnectEmail() { codes_->cancelConnectEmail(); }
  void disconnectEmail() { codes_->disconnectEmail(); }

  // Open at login as the design asks the model itself.
  bool loginItemOn() const { return loginItem_->on(); }
  bool loginItemNeedsApproval() const { return loginItem_->needsApproval(); }
  void setLoginItem(bool on) { loginItem_->set(on); }

  // Refresh, polling and notifications.
  QCoro::Task<int> pollEvents();
  QCoro::Task<> checkSignInMethods();
  QCoro::Task<> refreshMe();
  QCoro::Task<> refreshAlerts();
  QCoro::Task<> refreshEvents();
  QCoro::Task<> refreshPackages();
  void refreshNotificationStatus();
  void requestNotifications();
  void explainThenRequestNotifications();

  // User actions. The notes follow one rule: none = nothing done, "!" first = an error.
  void setNotify(const QString& type, const QString& channel, bool on);
  void signOut(const std::optional<QString>& reason = std::nullopt);
  // True once the service took the change (a view then tells what it did).
  QCoro::Task<bool> alertAction(Alert alert, QString action);
  QCoro::Task<std::optional<QString>> createAlert(QString text);
  QCoro::Task<std::optional<QString>> addPackage(QString text);
  QCoro::Task<bool> setPackageStatus(Package package, QString status);

  // Sign-in.
  void startQuorvaneSignIn();
  void startDeviceSignIn();
  void cancelSignIn();
  // Asks the browser again for the page of the code shown ("Open the page again"); signIn()
  // then says whether it opened.
  void openSignInPage();
  QCoro::Task<std::optional<QString>> signInWithToken(QString pasted);

  // Whether a refresh, poll, sign-in, scan or download of this model or its parts is still
  // running (tests wait on it).
  int busy() const { return busy_ + codes_->busy(); }

  static constexpr int kPollSeconds = 300;
  static constexpr int kWakeDelayMs = 8000;

 signals:
  void signedInChanged();
  void emailChanged();
  void signInChanged();
  void quorvaneReadyChanged();
  void reviewChanged();
  void packagesChanged();
  void packageFilterChanged();
  void alertsChanged();
  void alertFilterChanged();
  void eventsChanged();
  void unseenCountChanged();
  void notifyChanged();
  void lastRefreshChanged();
  void refreshingChanged();
  void errorTextChanged();
  void sampleChanged();
  void notifyStatusChanged();
  void requestedSectionChanged();

  // What the notice cards tell; the application connects them to its cards, and nothing shows
  // while none is connected.
  void menuRefreshStarted(const QString& host);
  void menuRefreshFailed(const QString& errorText);
  void menuRefreshed(int fired, int watching, int onTheWay);
  void signInFinished(const QString& email);
  void alertCheckStarted(const Alert& alert);
  void alertChecked(const Alert& alert);
  void alertCheckFailed(const Alert& alert, const QString& error);
  // The notification-permission explainer is due. The application shows it without blocking,
  // and its allow button calls requestNotifications(); nothing shows while none is connected.
  void notificationsExplainerWanted(const QString& message, const QString& informative);

 private:
  // Counts the model's running operations for busy().
  struct Busy {
    QPointer<AppModel> m;
    explicit Busy(AppModel* model);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
  };
  void beginRefresh();
  void endRefresh();
  void wokeUp();

  // Setters that publish.
  void setSignedIn(bool v);
  void setEmail(const QString& v);
  void setSignIn(const SignIn& v);
  void setQuorvaneReady(bool v);
  void setPackages(const QList<Package>& v);
  void setAlerts(const QList<Alert>& v);
  void setNotifyMatrix(const NotifyMatrix& v);
  void setLastRefresh(const QDateTime& v);
  void setNotifyStatus(NotifyStatus v);

  void handle(const std::exception_ptr& error);
  // The "!" note of a failed action that returns one.
  QString failureNote(const std::exception_ptr& failure);
  void post(const AlertEvent& event);
  void postSummary(int count);
  static std::optional<NotifyMatrix> readNotify(const QJsonObject& reply);

  QCoro::Task<> refreshThenPoll();
  // Reads the stored token off the main thread and signs in with it, or says why it could not.
  QCoro::Task<> readStoredToken();
  QCoro::Task<> pollThenRefresh();
  // Ends the running sign-in, if any; the generation for the next one.
  quint64 dropSignIn();
  QCoro::Task<> runQuorvaneSignIn(quint64 generation);
  QCoro::Task<> runDeviceSignIn(quint64 generation);
  // Asks the browser for the code's page of this sign-in: false when none took it at once; a
  // browser that fails later marks the waiting state then.
  bool openDevicePage(quint64 generation, const QUrl& page);
  void markDevicePage(quint64 generation, bool opened);
  QCoro::Task<> sendNotify(QString type, QString channel, bool on, quint64 generation, std::optional<bool> before);
  void finishSignIn(const QString& token, const std::optional<QString>& email);
  QCoro::Task<> afterSignIn(QString token);

  // What the codes side sees of the account.
  class CodesAccount;

  std::unique_ptr<APIClient> api_;
  std::unique_ptr<ModelServices::BrowserRun> quorvane_;
  const bool demo_;
  bool signedIn_ = false;
  // The stored token is still being read from the keyring, away from the main thread.
  bool readingToken_ = false;
  QString email_;
  SignIn signIn_;
  bool quorvaneReady_ = false;
  std::optional<Review> review_;
  QList<Package> packages_;
  QString packageFilter_ = QStringLiteral("active");
  QList<Alert> alerts_;
  QString alertFilter_ = QStringLiteral("live");
  QList<AlertEvent> events_;
  int unseenCount_ = 0;
  NotifyMatrix notify_;
  std::optional<QDateTime> lastRefresh_;
  int refreshCount_ = 0;
  std::optional<QString> errorText_;
  bool sample_ = false;
  NotifyStatus notifyStatus_ = NotifyStatus::NotDetermined;
  std::optional<TidewickSection> requestedSection_;
  // Raised by every sign-out, so a scan of the old account stops even if a new one begins.
  quint64 signOuts_ = 0;

  QTimer* pollTimer_ = nullptr;
  platform::Wake* wake_ = nullptr;
  platform::Notifications* notifications_ = nullptr;
  quint64 signInGeneration_ = 0;
  QMap<QString, quint64> notifyCellGeneration_;
  bool pollingEvents_ = false;
  int busy_ = 0;

  // Made after the account it reads from and gone before it.
  std::unique_ptr<CodesAccount> codesAccount_;
  std::unique_ptr<CodesModel> codes_;
  std::unique_ptr<LoginItemModel> loginItem_;
};
