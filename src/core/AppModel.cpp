/*
 * Builds the account model, publishes its state through setters, and runs its start, wake and
 * refresh sequences. A demo model fills itself with sample data in the constructor, and start()
 * and the refreshes then do nothing. A live model begins with a keyring read; that read and
 * start() hand over to each other, so whichever comes second begins the first refresh or the check
 * of sign-in methods. The coroutines hold a QPointer to the model and test it after a wait before
 * touching members again, because the model can be destroyed while they are suspended.
 */
#include "core/AppModel.h"

#include <QUrl>

#include "codes/CodeBridge.h"
#include "core/API.h"
#include "core/APIFailure.h"
#include "core/ModelServices.h"
#include "core/ModelText.h"
#include "core/Publish.h"
#include "platform/Profile.h"
#include "platform/Settings.h"
#include "platform/Wake.h"

// Lets the codes side use the account without owning it. It keeps only a reference, so it reads
// the current state on each call, and it passes failures to the model's own handle(), where a lost
// sign-in also signs the account out.
class AppModel::CodesAccount final : public CodesModel::Account {
 public:
  explicit CodesAccount(AppModel& model) : m_(model) {}
  bool signedIn() const override { return m_.signedIn_; }
  quint64 signOuts() const override { return m_.signOuts_; }
  APIClient& api() override { return *m_.api_; }
  void handle(const std::exception_ptr& failure) override { m_.handle(failure); }
  QCoro::Task<> refreshPackages() override { return m_.refreshPackages(); }

 private:
  AppModel& m_;
};

AppModel::Busy::Busy(AppModel* model) : m(model) { ++m->busy_; }
// The guard may live in a coroutine that outlasts the model; the QPointer is null by then, and the
// count is left alone.
AppModel::Busy::~Busy() {
  if (m) --m->busy_;
}

AppModel::AppModel(bool demo, QObject* parent)
    // The one bridge of the process; it opens nothing until startCodes().
    : AppModel(demo, demo ? nullptr : ModelServices::makeCodeBridge(), parent) {}

AppModel::AppModel(bool demo, std::unique_ptr<codes::CodeBridge> bridge, QObject* parent)
    : QObject(parent),
      api_(std::make_unique<APIClient>()),
      quorvane_(std::make_unique<ModelServices::BrowserRun>()),
      demo_(demo),
      codesAccount_(std::make_unique<CodesAccount>(*this)),
      codes_(std::make_unique<CodesModel>(demo, *codesAccount_, demo ? nullptr : std::move(bridge))),
      loginItem_(std::make_unique<LoginItemModel>(demo)) {
  connect(loginItem_.get(), &LoginItemModel::failed, this, [this](const QString& text) { setErrorText(text); });
  if (!demo_) {
    notifications_ = &platform::Notifications::shared();
    // A test profile never reads the keyring.
    if (!Profile::active()) {
      // Set before the call, because a coroutine runs at once up to its first suspension and
      // clears this flag itself when the read is done.
      readingToken_ = true;
      readStoredToken();
    }
  } else {
    quorvaneReady_ = true;
    loadDemo();
  }
}

AppModel::~AppModel() {
  // The codes side sends with the account's client and reports to its fields: it goes first.
  codes_.reset();
}

QString AppModel::host() const { return ModelText::host(); }

// --- publishing ---------------------------------------------------------------------------

void AppModel::setSignedIn(bool v) { TW_PUBLISH(signedIn_, v, signedInChanged); }
void AppModel::setEmail(const QString& v) { TW_PUBLISH(email_, v, emailChanged); }
void AppModel::setSignIn(const SignIn& v) { TW_PUBLISH(signIn_, v, signInChanged); }
void AppModel::setQuorvaneReady(bool v) { TW_PUBLISH(quorvaneReady_, v, quorvaneReadyChanged); }
void AppModel::setReview(const std::optional<Review>& v) { TW_PUBLISH(review_, v, reviewChanged); }
void AppModel::setPackages(const QList<Package>& v) { TW_PUBLISH(packages_, v, packagesChanged); }
void AppModel::setPackageFilter(const QString& v) { TW_PUBLISH(packageFilter_, v, packageFilterChanged); }
void AppModel::setAlerts(const QList<Alert>& v) { TW_PUBLISH(alerts_, v, alertsChanged); }
void AppModel::setAlertFilter(const QString& v) { TW_PUBLISH(alertFilter_, v, alertFilterChanged); }
void AppModel::setEvents(const QList<AlertEvent>& v) { TW_PUBLISH(events_, v, eventsChanged); }
void AppModel::setUnseenCount(int v) { TW_PUBLISH(unseenCount_, v, unseenCountChanged); }
void AppModel::setNotifyMatrix(const NotifyMatrix& v) { TW_PUBLISH(notify_, v, notifyChanged); }
void AppModel::setLastRefresh(const QDateTime& v) {
  TW_PUBLISH(lastRefresh_, std::optional<QDateTime>(v), lastRefreshChanged);
}
void AppModel::setErrorText(const std::optional<QString>& v) { TW_PUBLISH(errorText_, v, errorTextChanged); }
void AppModel::setSample(bool v) { TW_PUBLISH(sample_, v, sampleChanged); }
void AppModel::setNotifyStatus(NotifyStatus v) { TW_PUBLISH(notifyStatus_, v, notifyStatusChanged); }
void AppModel::setRequestedSection(std::optional<TidewickSection> s) {
  // Every request counts, also a repeat of the same page.
  requestedSection_ = s;
  emit requestedSectionChanged();
}

void AppModel::beginRefresh() {
  // Only the edges are signalled: with two overlapping refreshes the count goes 0, 1, 2, 1, 0, and
  // listeners hear of the first step and the last one.
  if (refreshCount_++ == 0) {
    emit refreshingChanged();
  }
}

void AppModel::endRefresh() {
  if (--refreshCount_ == 0) {
    emit refreshingChanged();
  }
}

// --- demo -----------------------------------------------------------------------------------

void AppModel::loadDemo() {
  setSignedIn(true);
  setEmail(ModelText::demoEmail());
  const ModelServices::Demo data = ModelServices::demo();
  setReview(data.review);
  QList<Package> open;
  for (const Package& p : data.packages) {
    static const QStringList done{"delivered", "received", "archived", "returned"};
    // The sample list shows only packages still under way, so the finished states are dropped
    // here.
    if (!done.contains(p.status)) open << p;
  }
  setPackages(open);
  setAlerts(data.alerts);
  setEvents(data.events);
  setUnseenCount(1);
  setLastRefresh(QDateTime::currentDateTime());
  setSample(true);
  setNotifyMatrix({{"alert_fired", {{"email", true}, {"push", true}}},
                   {"page_trouble", {{"email", false}, {"push", false}}},
                   {"package_each", {{"email", false}, {"push", true}}},
                   {"package_review", {{"email", true}}}});
  codes_->loadDemo();
  setNotifyStatus(NotifyStatus::Authorized);
}

// --- start ----------------------------------------------------------------------------------

void AppModel::start() {
  if (demo_) return;
  refreshNotificationStatus();
  // While the keyring is still being read neither branch runs; readStoredToken() makes the same
  // choice once it knows the answer.
  if (signedIn_) refreshThenPoll();
  else if (!readingToken_) checkSignInMethods();

  // A non-null timer also tells readStoredToken() that start() has run, so it must stay null until
  // here.
  pollTimer_ = new QTimer(this);
  // 300 * 1000 gives 300,000 ms. The first tick comes one full interval after the start, so the
  // first poll is left to refreshThenPoll().
  pollTimer_->setInterval(kPollSeconds * 1000);
  pollTimer_->setTimerType(Qt::CoarseTimer);  // leeway like the design's 30 s tolerance
  connect(pollTimer_, &QTimer::timeout, this, [this] { pollEvents(); });
  pollTimer_->start();

  wake_ = new platform::Wake(this);
  connect(wake_, &platform::Wake::didWake, this, &AppModel::wokeUp);

  codes_->messagesChanged();
  loginItem_->pushOnce();
  codes_->startCodes();
  codes_->loadSources();
}

QCoro::Task<> AppModel::readStoredToken() {
  Busy busy(this);
  QPointer<AppModel> self(this);
  // Remembered before the wait, so that a sign-out during the read can be told from none at all,
  // even when signedIn_ is false both times.
  const quint64 account = signOuts_;
  QCoro::Task<ModelServices::StoredToken> reading = ModelServices::readToken();
  const ModelServices::StoredToken stored = co_await std::move(reading);
  if (!self) co_return;
  readingToken_ = false;
  // A sign-in or a sign-out while the keyring took its time decided already.
  if (signedIn_ || account != signOuts_) co_return;
  if (stored.token) {
    // The client needs the token before signedIn_ is published, since listeners may react to that
    // signal with requests of their own.
    api_->setToken(*stored.token);
    setEmail(Settings::email.value());
    setSignedIn(true);
  } else if (stored.keyringFailed && Settings::email.in()) {
    // Signed out for this run, but a user who had signed in learns why instead of finding the
    // sign-in gone. A profile that never signed in stored nothing, so has nothing to unlock.
    setErrorText(QString::fromLatin1(ModelText::kKeyringLocked));
  }
  if (!pollTimer_) co_return;  // not started yet: start() goes on from here
  if (signedIn_) refreshThenPoll();
  else checkSignInMethods();
}

void AppModel::wokeUp() {
  // The network is rarely back the instant the machine wakes.
  QTimer::singleShot(kWakeDelayMs, this, [this] { pollThenRefresh(); });
}

QCoro::Task<> AppModel::refreshThenPoll() {
  QPointer<AppModel> self(this);
  co_await refreshAll();
  if (!self) co_return;
  // If the refresh ended in a sign-out, pollEvents() sees signedIn_ false and returns without a
  // request.
  co_await pollEvents();
}

QCoro::Task<> AppModel::pollThenRefresh() {
  QPointer<AppModel> self(this);
  co_await pollEvents();
  if (!self) co_return;
  // refreshAll() clears the error text at its start, so an ordinary error from the poll gives way
  // to whatever the refresh finds. After a sign-out it returns before that point, and the reason
  // for the sign-out stays visible.
  co_await refreshAll();
}

QCoro::Task<> AppModel::refreshAll() {
  if (!signedIn_ || demo_) co_return;
  Busy busy(this);
  QPointer<AppModel> self(this);
  // Overlapping refreshes each hold the flag: it drops when the last one ends.
  beginRefresh();
  setErrorText(std::nullopt);
  // QCoro tasks start when they are called, so all four loads are under way before the first
  // co_await; awaiting each call directly would run them one after another. Each load deals with
  // its own failure, so one that fails does not stop the others.
  auto me = refreshMe();
  auto alerts = refreshAlerts();
  auto events = refreshEvents();
  auto packages = refreshPackages();
  co_await std::move(me);
  co_await std::move(alerts);
  co_await std::move(events);
  co_await std::move(packages);
  if (!self) co_return;
  setLastRefresh(QDateTime::currentDateTime());
  endRefresh();
}

QCoro::Task<> AppModel::refreshFromMenu() {
  Busy busy(this);
  QPointer<AppModel> self(this);
  emit menuRefreshStarted(host());
  co_await refreshAll();
  if (!self) co_return;
  // Gives 0 when another poll is already running or when this one fails, not only when nothing new
  // fired.
  const int fired = co_await pollEvents();
  if (!self) co_return;
  // Checked after both steps, so a failure of either the refresh or the poll replaces the summary.
  if (errorText_) {
    emit menuRefreshFailed(*errorText_);
    co_return;
  }
  int watching = 0;
  // Both counts come from the published lists, so they cover just what the current alert and
  // package filters loaded.
  for (const Alert& a : alerts_)
    if (a.status == QLatin1String("active")) ++watching;
  int onTheWay = 0;
  for (const Package& p : packages_)
    if (!p.deliveredAt) ++onTheWay;
  emit menuRefreshed(fired, watching, onTheWay);
}
