#include "core/CodesModel.h"

#include <QCoroFuture>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QPromise>
#include <QScopeGuard>
#include <QThreadPool>
#include <functional>
#include <memory>

#include "codes/CodeBridge.h"
#include "codes/DeliveryMatcher.h"
#include "codes/MessagesDB.h"
#include "codes/SigninCodeWatcher.h"
#include "core/API.h"
#include "core/APIFailure.h"
#include "core/Format.h"
#include "core/MailConnector.h"
#include "core/ModelServices.h"
#include "core/ModelText.h"
#include "core/Publish.h"
#include "core/SourcesDownload.h"
#include "platform/Log.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

using APIFailure::settle;

namespace {
using Access = codes::MessagesDB::Access;

// A busy database says nothing about access: no value, and the state stays.
std::optional<CodesModel::MessagesAccess> accessOf(Access a) {
  switch (a) {
    case Access::granted: return CodesModel::MessagesAccess::granted;
    case Access::needsFullDiskAccess: return CodesModel::MessagesAccess::needsFullDiskAccess;
    case Access::noMessages: return CodesModel::MessagesAccess::noMessages;
    case Access::busy: return std::nullopt;
  }
  return std::nullopt;
}

// Runs `work` on a pool thread and hands its result back to the awaiting coroutine. Whatever
// touches chat.db goes this way: a database held locked by another program makes each
// statement wait up to 2 s, and the main thread never waits on the file.
template <typename T>
QCoro::Task<T> offMain(std::function<T()> work) {
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
    promise->addResult(work());
    promise->finish();
  });
  co_return co_await future;
}

QDateTime firstLookBack() { return QDateTime::currentDateTimeUtc().addSecs(-CodesModel::kFirstLookBackSeconds); }

// The access probe and, when asked for and granted, the row before the last two days.
struct Probe {
  Access access = Access::noMessages;
  std::optional<qint64> first;
};

Probe probe(bool wantFirst, const QString& folder) {
  Probe p;
  p.access = codes::MessagesDB::access(folder);
  if (wantFirst && p.access == Access::granted) p.first = codes::MessagesDB::cursor(firstLookBack(), folder);
  return p;
}

// What a scan reads: the probe, the cursor the rows follow (the stored one, else the row
// before the last two days), the rows, and the matcher's answer for each.
struct Read {
  Access access = Access::noMessages;
  std::optional<qint64> after;
  QList<codes::IncomingText> texts;
  QList<bool> shaped;
};

// The switches as the settings file has them. Each lets data leave this computer (delivery texts
// to the service, codes to the browser, mail read for codes), so one the file may hold but that
// could not be read is off, never its default.
bool storedMessagesOn() {
  return !Profile::defaults().unsure(Settings::readMessages.key()) && Settings::readMessages.coerced();
}
bool storedCodesOn() {
  return !Profile::defaults().unsure(Settings::ostrelCodes.key()) && Settings::ostrelCodes.value();
}

// Text, a fraction or a negative number is no cursor: starting from row 0 would send every
// delivery text ever received.
std::optional<qint64> storedCursor() {
  if (const auto c = Settings::messagesCursor.stored(); c && *c >= 0) return c;
  return std::nullopt;
}

Read readTexts(int limit, const codes::PackageSources& sources, const QString& folder) {
  Read r;
  // A run that ended inside a scan left the rows it had sent as steps beside the settings.
  Settings::messagesCursor.recoverPending();
  r.access = codes::MessagesDB::access(folder);
  if (r.access != Access::granted) return r;
  // A position the settings file may hold but that could not be read is no reason to start
  // two days back: the rows after it would go again. The scan waits for the file to read.
  if (Profile::defaults().unsure(Settings::messagesCursor.key())) return r;
  std::optional<qint64> stored = storedCursor();
  // A position past the newest row (a database replaced by a smaller one) would read nothing
  // for good: it is taken back to the newest row.
  if (stored) {
    const std::optional<qint64> last = codes::MessagesDB::lastRow(folder);
    if (last && *stored > std::max<qint64>(0, *last)) {
      platform::Log::info("life", QStringLiteral("delivery texts: the stored position %1 is past the newest row %2; "
                                                 "it is taken back")
                                      .arg(*stored)
                                      .arg(*last));
      stored = std::max<qint64>(0, *last);
      Settings::messagesCursor.set(*stored);
    }
  }
  r.after = stored ? stored : codes::MessagesDB::cursor(firstLookBack(), folder);
  if (!r.after) return r;
  if (!stored && !storedCursor()) Settings::messagesCursor.set(*r.after);
  if (auto rows = codes::MessagesDB::incoming(*r.after, limit, folder)) r.texts = std::move(*rows);
  r.shaped.reserve(r.texts.size());
  for (const codes::IncomingText& t : r.texts)
    r.shaped << codes::DeliveryMatcher::isDeliveryShaped(t.sender, t.text, sources);
  return r;
}

QJsonObject ingestBody(const codes::IncomingText& t) {
  return {{"from", t.sender},
          {"subject", "Text message"},
          {"text", codes::DeliveryMatcher::head(t.text)},
          {"received_at", t.date.toMSecsSinceEpoch()},
          {"source", "messages"},
          {"external_id", "messages:" + (t.guid.isEmpty() ? QString::number(t.rowid) : t.guid)}};
}
}  // namespace

CodesModel::Busy::Busy(CodesModel* model) : m(model) { ++m->busy_; }
CodesModel::Busy::~Busy() {
  if (m) --m->busy_;
}

CodesModel::CodesModel(bool demo, Account& account, std::unique_ptr<codes::CodeBridge> bridge, QObject* parent)
    : QObject(parent), demo_(demo), account_(account), bridge_(std::move(bridge)) {
  if (!demo_) {
    messagesOn_ = storedMessagesOn();
    codesOn_ = storedCodesOn();
    // A settings file fixed, broken or changed by hand is run on at once.
    connect(&platform::DefaultsNews::shared(), &platform::DefaultsNews::reread, this,
            [this](platform::Defaults* store) {
              if (store == &Profile::defaults()) followSettingsFile();
            });
  }
}

void CodesModel::followSettingsFile() {
  // A change the disk refused holds for this run: the file's older word does not undo it.
  if (const bool on = storedMessagesOn(); on != messagesOn_ && !unsaved(Settings::readMessages.key())) {
    messagesOn_ = on;
    emit messagesOnChanged();
    messagesChanged();
  }
  if (const bool on = storedCodesOn(); on != codesOn_ && !unsaved(Settings::ostrelCodes.key())) {
    codesOn_ = on;
    emit codesOnChanged();
    if (codesStarted_) applyCodesSwitch();
  }
}

CodesModel::~CodesModel() {
  // A connect still waiting finds its attempt gone when the sign-in ends under it.
  ++connectAttempt_;
  // The watchers read into the bridge: they go first, and all before the fields they report to.
  mail_.reset();
  watcher_.reset();
  bridge_.reset();
}

// --- publishing ---------------------------------------------------------------------------

void CodesModel::setMessagesAccess(MessagesAccess v) { TW_PUBLISH(messagesAccess_, v, messagesAccessChanged); }
void CodesModel::setMessagesLog(const std::optional<QString>& v) { TW_PUBLISH(messagesLog_, v, messagesLogChanged); }
void CodesModel::setOstrelConnected(bool v) { TW_PUBLISH(ostrelConnected_, v, ostrelConnectedChanged); }
void CodesModel::setCodesBridgeError(const std::optional<QString>& v, const QString& remedy) {
  if (codesBridgeError_ == v && codesBridgeRemedy_ == remedy) return;
  codesBridgeError_ = v;
  codesBridgeRemedy_ = remedy;
  emit codesBridgeErrorChanged();
}
void CodesModel::setSources(const codes::PackageSources& v) { TW_PUBLISH(sources_, v, sourcesChanged); }
void CodesModel::setMailState(const MailState& v) { TW_PUBLISH(mailState_, v, mailStateChanged); }

void CodesModel::setMessagesOn(bool on) {
  // Every assignment stores and restarts, also one to the same value.
  messagesOn_ = on;
  emit messagesOnChanged();
  store(Settings::readMessages.key(), on);
  messagesChanged();
}

void CodesModel::setCodesOn(bool on) {
  codesOn_ = on;
  emit codesOnChanged();
  if (demo_) return;
  store(Settings::ostrelCodes.key(), on);
  applyCodesSwitch();
}

std::optional<QString> CodesModel::unsaved(const QString& key) const {
  const auto it = unsaved_.constFind(key);
  return it == unsaved_.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

void CodesModel::store(const QString& key, bool on) {
  // A setting the disk refused still holds for this run; the person is told it will not last.
  platform::Defaults& defaults = Profile::defaults();
  // The other switch, where the file could not be read, is stored as it runs and shows: a file
  // written afresh without it would turn it back to its default.
  for (const auto& [other, value] :
       {std::pair{Settings::readMessages.key(), messagesOn_}, std::pair{Settings::ostrelCodes.key(), codesOn_}})
    if (other != key && defaults.unsure(other)) defaults.set(other, value);
  const bool saved = defaults.set(key, on);
  const std::optional<QString> before = unsaved(key);
  if (saved) unsaved_.remove(key);
  else unsaved_.insert(key, defaults.unsavedNote().value_or(QStringLiteral("Could not save this setting")));
  if (before != unsaved(key)) emit unsavedChanged();
}

void CodesModel::loadDemo() { setMessagesAccess(MessagesAccess::granted); }

void CodesModel::messagesChanged() {
  if (demo_) return;
  if (messagesTimer_) {
    messagesTimer_->stop();
    messagesTimer_->deleteLater();
    messagesTimer_ = nullptr;
  }
  recheckMessages(++messagesCheck_);
}

// --- code bridge -----------------------------------------------------------------------------

codes::SigninCodeWatcher& CodesModel::codeWatcher() {
  // Only a live model has a bridge; the views never ask a demo model for its watcher.
  Q_ASSERT(bridge_);
  if (!watcher_) {
    watcher_ = std::make_unique<codes::SigninCodeWatcher>(*bridge_);
    // Set before the watcher's first turn: it reads the callback on its own queue.
    QPointer<CodesModel> self(this);
    watcher_->onAccess = [self](codes::MessagesDB::Access a) {
      if (self && self->codesOn_) self->noteMessagesAccess(a);
    };
  }
  return *watcher_;
}

void CodesModel::startCodes() {
  if (demo_ || !bridge_ || codesStarted_) return;
  codesStarted_ = true;
  QPointer<CodesModel> self(this);
  bridge_->onClients = [self](int count) {
    if (!self) return;
    self->setOstrelConnected(count > 0);
    self->codeWatcher().setFast(count > 0);
    // A browser that connects brings a mail check at once; the last one leaving does not.
    if (self->mail_ && self->mail_->fast() != (count > 0)) self->mail_->setFast(count > 0);
  };
  codeWatcher();
  if (mail_)
    mail_->setOnState([self](const MailState& state) {
      // While a connect of the model's own runs, its result decides the state.
      if (self && !self->connectInFlight_) self->setMailState(state);
    });
  try {
    bridge_->start();
    setCodesBridgeError(std::nullopt);
  } catch (const codes::CodeBridge::BridgeError& e) {
    setCodesBridgeError(e.text(), e.remedy());
  }
  codeWatcher().setEnabled(codesOn_);
  if (mail_) mail_->setEnabled(codesOn_);
}

void CodesModel::stopCodes() {
  if (bridge_) bridge_->stop();
}

void CodesModel::applyCodesSwitch() {
  if (!bridge_) return;
  codeWatcher().setEnabled(codesOn_);
  // Switching restarts the watcher with a check at once.
  if (mail_) mail_->setEnabled(codesOn_);
}

// --- e-mail codes ----------------------------------------------------------------------------

void CodesModel::setMail(std::unique_ptr<MailConnector> mail) {
  // A demo model never reaches the connector (nor the keyring behind it).
  if (demo_) return;
  mail_ = std::move(mail);
}

void CodesModel::connectEmail() {
  if (demo_ || !mail_ || connectInFlight_) return;
  const quint64 attempt = ++connectAttempt_;
  connectInFlight_ = true;
  setMailState(MailState::connecting());
  runConnectEmail(attempt);
}

QCoro::Task<> CodesModel::runConnectEmail(quint64 attempt) {
  QPointer<CodesModel> self(this);
  MailConnector::SignIn result = co_await mail_->signIn();
  // Cancel, Disconnect or a newer connect moved on: this attempt's result is dropped.
  if (!self || connectAttempt_ != attempt) co_return;
  switch (result.kind) {
    case MailConnector::SignIn::Kind::signedIn:
      // What the watcher reports meanwhile waits for its next report: "connecting" stands until
      // the check it starts has ended.
      if (result.hand) result.hand();
      break;
    case MailConnector::SignIn::Kind::cancelled: setMailState(MailState::notConnected()); break;
    case MailConnector::SignIn::Kind::registrationReset:
      mail_->signOut();
      setMailState(MailState::failed(QString::fromLatin1(ModelText::kMailRegistrationReset)));
      break;
    case MailConnector::SignIn::Kind::failed: setMailState(MailState::failed(result.text)); break;
  }
  connectInFlight_ = false;
}

void CodesModel::cancelConnectEmail() {
  if (demo_ || !mail_) return;
  ++connectAttempt_;
  connectInFlight_ = false;
  mail_->cancelSheet();
  setMailState(MailState::notConnected());
}

void CodesModel::disconnectEmail() {
  if (demo_ || !mail_) return;
  ++connectAttempt_;
  connectInFlight_ = false;
  mail_->cancelSheet();
  // A sign-in that cannot be removed (a locked keyring) is reported by the watcher after this,
  // so the user learns it is still stored.
  setMailState(MailState::notConnected());
  mail_->signOut();
}

void CodesModel::checkEmailAgain() {
  if (demo_ || !mail_) return;
  mail_->restart(true);
}

// --- Messages --------------------------------------------------------------------------------

void CodesModel::noteMessagesAccess(codes::MessagesDB::Access a) {
  if (const auto access = accessOf(a)) setMessagesAccess(*access);
}

std::optional<qint64> CodesModel::storedMessagesCursor() const { return storedCursor(); }

QCoro::Task<> CodesModel::recheckMessages(quint64 check) {
  Busy busy(this);
  QPointer<CodesModel> self(this);
  const bool wantFirst = messagesOn_ && !storedMessagesCursor();
  const QString folder = codes::MessagesDB::folder();
  // Made before the await: with GCC 12, a std::function made inside the co_await expression
  // corrupted the heap.
  QCoro::Task<Probe> probing = offMain<Probe>([wantFirst, folder] { return probe(wantFirst, folder); });
  const Probe p = co_await std::move(probing);
  // A later change started a check of its own; this one's answer is dropped.
  if (!self || check != messagesCheck_) co_return;
  noteMessagesAccess(p.access);
  if (!messagesOn_) co_return;
  if (p.first && !storedMessagesCursor() && !Profile::defaults().unsure(Settings::messagesCursor.key()))
    Settings::messagesCursor.set(*p.first);
  messagesTimer_ = new QTimer(this);
  messagesTimer_->setInterval(120 * 1000);
  connect(messagesTimer_, &QTimer::timeout, this, [this] { scanMessages(); });
  messagesTimer_->start();
  scanMessages();
}

QCoro::Task<> CodesModel::scanMessages() {
  if (!messagesOn_ || !account_.signedIn() || demo_ || scanningMessages_) co_return;
  scanningMessages_ = true;
  Busy busy(this);
  QPointer<CodesModel> self(this);
  const auto done = qScopeGuard([self] {
    if (self) self->scanningMessages_ = false;
  });
  const quint64 account = account_.signOuts();
  const codes::PackageSources sources = sources_;
  const QString folder = codes::MessagesDB::folder();
  QCoro::Task<Read> reading = offMain<Read>([sources, folder] { return readTexts(kScanRows, sources, folder); });
  const Read read = co_await std::move(reading);
  if (!self) co_return;
  noteMessagesAccess(read.access);
  if (read.access != Access::granted || !read.after) co_return;

  // The settings file is the user's and may be large: while the batch runs, each sent row is
  // noted beside it, and the file itself is written once at the end, all off the main thread.
  const qint64 from = *read.after;
  int sent = 0, added = 0, refused = 0;
  qint64 finished = *read.after;  // the last row done with; the cursor never passes a row not sent
  bool failed = false;
  for (qsizetype i = 0; i < read.texts.size(); ++i) {
    const codes::IncomingText& t = read.texts[i];
    if (!messagesOn_ || !account_.signedIn() || account_.signOuts() != account) break;
    if (read.shaped[i]) {
      const APIFailure::Outcome r =
          co_await settle(account_.api().call(utf8Text("POST"), utf8Text("/packages/ingest"), ingestBody(t), true, {}));
      if (!self) co_return;
      // Refused for what it holds, the row would be refused at every scan and hold back every row
      // after it: it is passed. A failure that may pass (the network, 5xx, 429) keeps it.
      const bool passed = r.failure && APIFailure::isRefused(r.failure);
      if (passed) {
        ++refused;
        platform::Log::info("life", QStringLiteral("delivery text %1 refused by the service: %2")
                                        .arg(t.rowid)
                                        .arg(APIFailure::describe(r.failure).left(200)));
      }
      if (r.failure && !passed) {
        failed = true;
        // A service without the endpoint ends the scan quietly; a lost sign-in signs out.
        if (!APIFailure::isNotFound(r.failure)) account_.handle(r.failure);
        break;
      }
      if (!passed) {
        ++sent;
        if (J::str(r.value.json, QStringLiteral("result")).value_or(QString()) != QLatin1String("ignored")) ++added;
      }
      finished = t.rowid;
      // Noted before the next row goes out, so a crash never sends a row twice.
      QCoro::Task<bool> noting =
          offMain<bool>([from, finished] { return Settings::messagesCursor.notePending(from, finished); });
      co_await std::move(noting);
      if (!self) co_return;
      continue;
    }
    finished = t.rowid;
  }
  if (finished != from) {
    QCoro::Task<bool> settling = offMain<bool>([finished] { return Settings::messagesCursor.settlePending(finished); });
    co_await std::move(settling);
    if (!self) co_return;
  }
  if (!read.texts.isEmpty())
    platform::Log::info("life", QStringLiteral("delivery texts: %1 read, %2 sent, %3 added or updated%4%5")
                                    .arg(read.texts.size())
                                    .arg(sent)
                                    .arg(added)
                                    .arg(refused ? QStringLiteral(", %1 refused").arg(refused) : QString())
                                    .arg(failed ? QStringLiteral("; stopped at a failed send") : QString()));
  if (sent >= 1) {
    setMessagesLog(Dates::clock(QDateTime::currentDateTime()) +
                   QStringLiteral(": sent %1 delivery text%2, %3 added or updated")
                       .arg(sent)
                       .arg(sent == 1 ? QString() : QStringLiteral("s"))
                       .arg(added));
    co_await account_.refreshPackages();
  }
}

// --- package sources -------------------------------------------------------------------------

QUrl CodesModel::sourcesAddress() const {
  QUrl origin = APIClient::webOrigin();
  const bool stored = Settings::apiBase.stored().has_value();
  if (ModelServices::loopbackTestService(Profile::active(), stored, account_.api().base()))
    origin = account_.api().base().adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                                            QUrl::RemoveUserInfo);
  return QUrl(origin.toString() + QStringLiteral("/data/package-sources.json"), QUrl::StrictMode);
}

QCoro::Task<> CodesModel::loadSources() {
  if (demo_) co_return;
  Busy busy(this);
  QPointer<CodesModel> self(this);
  // The list comes once a run: a manager kept for it would keep its network thread idling for
  // the rest of the run.
  QPointer<QNetworkAccessManager> nam = new QNetworkAccessManager(this);
  const QUrl address = sourcesAddress();
  const std::optional<QJsonValue> value =
      co_await SourcesDownload::fetch(*nam, address, sourcesTimeoutMs_, sourcesMaxBytes_);
  if (nam) nam->deleteLater();
  if (!self || !value) co_return;
  if (const auto merged = codes::PackageSources::fromRemote(*value, address.host())) setSources(*merged);
}
