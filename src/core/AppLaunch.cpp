/*
 * Connects the application's parts at launch and routes what reaches it from outside.
 * didFinishLaunching sets the explainer and the click handler before it starts the model, so both
 * are in place when start() runs. A clicked notification opens its alert's web page or, failing
 * that, shows the alerts section through the hook given to setShowWindow. Addresses among the
 * launch arguments go to ModelServices as callbacks.
 */
#include "core/AppLaunch.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "core/API.h"
#include "core/AppModel.h"
#include "core/ModelServices.h"
#include "platform/Notifications.h"

namespace AppLaunch {
namespace {
// Returned by reference so that setShowWindow can replace the stored function. Until it does,
// showWindow leaves the section in the model as a request.
std::function<void(TidewickSection)>& showHook() {
  static std::function<void(TidewickSection)> f;
  return f;
}

void showWindow(TidewickSection s) {
  if (showHook()) showHook()(s);
  else AppModel::shared().setRequestedSection(s);
}

QIcon trayGlyph(bool news) {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x33, 0x33, 0x33), 3));
  p.drawEllipse(QRectF(5, 5, 22, 22));
  if (news) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xc8, 0x8a, 0x12));
    p.drawEllipse(QRectF(19, 3, 11, 11));
  }
  return QIcon(pm);
}

bool trayWatcherPresent() {
  auto* bus = QDBusConnection::sessionBus().interface();
  return bus && bus->isServiceRegistered("org.kde.StatusNotifierWatcher");
}

void installTray() {
  // A watcher that appears later is never seen: the main window is then the presence.
  if (!trayWatcherPresent() || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  auto* tray = new QSystemTrayIcon(qApp);
  AppModel& model = AppModel::shared();
  auto update = [tray, &model] {
    const auto review = model.review();
    // A review lights the dot only through its today or late entries: with nothing unseen and one
    // late entry there is news, with both lists empty there is none.
    const bool news = model.unseenCount() > 0 || (review && (!review->today.isEmpty() || !review->late.isEmpty()));
    tray->setIcon(trayGlyph(news));
    tray->setToolTip(news ? QStringLiteral("Tidewick: something new") : QStringLiteral("Tidewick"));
  };
  QObject::connect(&model, &AppModel::unseenCountChanged, tray, update);
  QObject::connect(&model, &AppModel::reviewChanged, tray, update);
  QObject::connect(tray, &QSystemTrayIcon::activated, tray, [&model](QSystemTrayIcon::ActivationReason) {
    model.refreshAll();
  });
  // The signals report later changes only, so the first icon and tooltip are set by hand before
  // the tray icon is shown.
  update();
  tray->show();
}

void explain(const QString& message, const QString& informative, std::function<void()> allow) {
  // Shown without a nested event loop, so a sign-in flow never waits inside it.
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Tidewick"), message);
  box->setInformativeText(informative);
  QPushButton* yes = box->addButton(QString::fromLatin1("Allow Notifications"), QMessageBox::AcceptRole);
  box->addButton(QString::fromLatin1("Not Now"), QMessageBox::RejectRole);
  box->setDefaultButton(yes);
  // open() returns at once, so the box must outlive this function and deletes itself on closing.
  // The handler holds its own copy of allow for the same reason.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [yes, allow](QAbstractButton* b) {
    if (b == static_cast<QAbstractButton*>(yes) && allow) allow();
  });
  box->open();
}
}  // namespace

void setShowWindow(std::function<void(TidewickSection)> show) { showHook() = std::move(show); }

void notificationClicked(const QVariantMap& userInfo) {
  const QVariant v = userInfo.value("alert_id");
  // Only a real string counts as an id. A number, which toString() would convert, gives an empty
  // id and so leads to the alerts section.
  const QString id = v.typeId() == QMetaType::QString ? v.toString() : QString();
  // Acted on from the event loop, as the platform's callback would be.
  QTimer::singleShot(0, qApp, [id] {
    const QUrl page(APIClient::webOrigin().toString() + "/app/#/alert/" + id, QUrl::StrictMode);
    // An empty id, an invalid address or a false from openPage all fall through to the window, so
    // a click still leads somewhere.
    if (!id.isEmpty() && page.isValid() && ModelServices::openPage(page)) return;
    showWindow(TidewickSection::alerts);
  });
}

void didFinishLaunching() {
  AppModel& model = AppModel::shared();
  AppModel::setExplainer(&explain);
  platform::Notifications::shared().setClickHandler(
      [](const QString&, const QVariantMap& userInfo) { notificationClicked(userInfo); });
  installTray();
  model.start();
}

void open(const QStringList& args) {
  for (int i = 1; i < args.size(); ++i) {
    const QUrl url(args[i], QUrl::StrictMode);
    // An argument without a scheme, such as a plain option, is passed over.
    if (url.isValid() && !url.scheme().isEmpty()) ModelServices::acceptCallback(url);
  }
}

}  // namespace AppLaunch
