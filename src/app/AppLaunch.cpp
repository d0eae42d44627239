#include "app/AppLaunch.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <memory>
#include <optional>

#include "core/AppModel.h"
#include "core/ModelServices.h"
#include "core/ModelText.h"
#include "mail/MailConnection.h"
#include "notices/Notices.h"
#include "platform/App.h"
#include "platform/Log.h"
#include "platform/Profile.h"
#include "platform/Settings.h"

namespace AppLaunch {
namespace {
QCoro::Task<> signInForDemo(QPointer<AppModel> model, QString token) {
  if (!model) co_return;
  const auto failure = co_await model->signInWithToken(std::move(token));
  if (failure)
    platform::Log::info("life", QStringLiteral("demo: sign-in to the local service failed: %1").arg(*failure));
}

// scripts/run hands the local stand-in's token over in the environment; only a throwaway
// profile pointed at a service on this machine takes it, so no real account is ever touched.
void demoSignIn(AppModel& model) {
  const QByteArray raw = qgetenv("TIDEWICK_DEMO_TOKEN");
  // Not passed on to anything this process starts.
  qunsetenv("TIDEWICK_DEMO_TOKEN");
  if (raw.isEmpty() || model.signedIn()) return;
  const bool storedBase = Settings::apiBase.stored().has_value();
  if (!acceptsDemoToken(Profile::active(), storedBase, model.api().base())) {
    platform::Log::info("life", QStringLiteral("demo: token ignored outside a test profile on a local service"));
    return;
  }
  platform::Log::info("life",
                      QStringLiteral("demo: signing in to the local service at %1").arg(model.api().base().toString()));
  signInForDemo(&model, QString::fromUtf8(raw));
}
}  // namespace

void explain(const QString& message, const QString& informative, const std::function<void()>& allow) {
  // Shown without a nested event loop, so a sign-in flow never waits inside it.
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Tidewick"), message);
  box->setInformativeText(informative);
  QPushButton* yes = box->addButton(QString::fromLatin1("Allow Notifications"), QMessageBox::AcceptRole);
  box->addButton(QString::fromLatin1("Not Now"), QMessageBox::RejectRole);
  box->setDefaultButton(yes);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // A modal alert of the application: it holds every window until answered, in front of them.
  box->setWindowModality(Qt::ApplicationModal);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [yes, allow](QAbstractButton* b) {
    if (b == static_cast<QAbstractButton*>(yes) && allow) allow();
  });
  box->show();
  box->raise();
  platform::App::shared().activateWindow(box->windowHandle());
}

bool acceptsDemoToken(bool profileActive, bool baseStored, const QUrl& base) {
  return ModelServices::loopbackTestService(profileActive, baseStored, base);
}

bool hasNews(const AppModel& model) {
  const auto review = model.review();
  return model.unseenCount() > 0 || (review && (!review->today.isEmpty() || !review->late.isEmpty()));
}

QString toolTip(bool news) { return news ? QStringLiteral("Tidewick: something new") : QStringLiteral("Tidewick"); }

void bindGlyph(AppModel& model, QObject* context, const std::function<void(bool news)>& apply) {
  // Every poll changes the review: the item's icons are drawn and sent again only when the news
  // state itself changes. The tray host tints the named icon; the pixmaps read on any bar.
  auto shown = std::make_shared<std::optional<bool>>();
  auto update = [&model, apply, shown] {
    const bool news = hasNews(model);
    if (*shown == news) return;
    *shown = news;
    apply(news);
  };
  QObject::connect(&model, &AppModel::unseenCountChanged, context, update);
  QObject::connect(&model, &AppModel::reviewChanged, context, update);
  update();
}

void startModel(AppModel& model) {
  // The service's host as the model names it, also once this model is gone.
  Notices::hostSource() = [] { return ModelText::host(); };
  // The e-mail code connector reads into the model's code bridge.
  if (model.codes().codeBridge()) model.codes().setMail(MailConnection::forBridge(*model.codes().codeBridge()));
  model.start();
  demoSignIn(model);
}

void open(const QStringList& args) {
  for (int i = 1; i < args.size(); ++i) {
    // The mail sign-in judges the text as it was written: scheme and host with case.
    if (MailSignIn::acceptCallback(args[i])) continue;
    const QUrl url(args[i], QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty()) ModelServices::acceptCallback(url);
  }
}

}  // namespace AppLaunch
