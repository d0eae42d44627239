#include "app/AppLaunch.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <optional>

#include "app/AppFeedback.h"
#include "core/API.h"
#include "core/AppModel.h"
#include "core/ModelServices.h"
#include "mail/MailConnection.h"
#include "notices/Notices.h"
#include "panel/PanelWindow.h"
#include "platform/App.h"
#include "platform/Appearance.h"
#include "platform/IconTheme.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/Profile.h"
#include "platform/QuitPath.h"
#include "platform/Screens.h"
#include "platform/Settings.h"
#include "platform/StatusItem.h"
#include "platform/XEmbedTray.h"
#include "system/AppPresence.h"
#include "system/TouchDensity.h"
#include "ui/AppIcon.h"
#include "ui/StatusGlyph.h"
#include "updater/KXUpdateExperience.h"

namespace AppLaunch {
namespace {
void showWindow(TidewickSection s) {
  if (showHook()) showHook()(s);
  else AppModel::shared().setRequestedSection(s);
}

QPointer<platform::StatusItem>& trayItem() {
  static QPointer<platform::StatusItem> item;
  return item;
}

QPointer<QMenu>& trayMenuRef() {
  static QPointer<QMenu> menu;
  return menu;
}

QPointer<PanelToggle>& panelToggle() {
  static QPointer<PanelToggle> toggle;
  return toggle;
}

// An X11 tray (XEmbed), and Qt's own tray icon shown in it while no StatusNotifierWatcher serves.
QPointer<platform::XEmbedTray>& xembedTray() {
  static QPointer<platform::XEmbedTray> tray;
  return tray;
}
QPointer<QSystemTrayIcon>& xembedIcon() {
  static QPointer<QSystemTrayIcon> icon;
  return icon;
}

bool xembedTrayThere() { return xembedTray() && xembedTray()->available(); }

// The icon where the user clicked it: the item's place as its host told it, or Qt's tray icon's.
QRect iconGeometry() {
  if (QSystemTrayIcon* icon = xembedIcon()) return icon->geometry();
  platform::StatusItem* item = trayItem();
  return item ? item->geometry() : QRect();
}

// Notice cards sit by the tray icon when the desktop tells where it is.
std::optional<QRectF> trayFrame() {
  if (!trayItem()) return std::nullopt;
  const QRect g = iconGeometry();
  if (g.isEmpty()) return std::nullopt;
  // Bottom-left origin over the whole desktop, as the notice kit measures.
  return platform::Screens::toBottomLeft(QRectF(g));
}

QIcon glyphIcon(const QList<QImage>& pixmaps) {
  QIcon icon;
  for (const QImage& image : pixmaps) icon.addPixmap(QPixmap::fromImage(image));
  return icon;
}

// The glyph by name from the installed theme, or from the theme this copy carries, and as
// pixels for hosts that draw what they are given.
void setGlyph(platform::StatusItem& item, bool news) {
  const QString name = StatusGlyph::iconName(news);
  const QString themePath =
      platform::IconTheme::installed(name) ? QString() : platform::IconTheme::localThemePath(name);
  QList<QImage> pixmaps;
  for (int side : {16, 22, 24, 32, 48}) pixmaps << StatusGlyph::barImage(news, QSize(side, side));
  item.setIcon(name, themePath, pixmaps);
  item.setToolTip(toolTip(news));
  if (QSystemTrayIcon* icon = xembedIcon()) {
    icon->setIcon(glyphIcon(pixmaps));
    icon->setToolTip(item.toolTip());
  }
}

// Qt's tray icon stands in for the item where only an X11 tray is there, with the item's glyph,
// menu and click; a StatusNotifierWatcher that comes later takes the item instead.
void showXEmbedIconWhereNeeded() {
  platform::StatusItem* item = trayItem();
  const bool wanted = item && item->isVisible() && !item->hostAvailable() && xembedTrayThere();
  if (!wanted) {
    delete xembedIcon().data();
    return;
  }
  if (xembedIcon()) return;
  auto* icon = new QSystemTrayIcon(glyphIcon(item->pixmaps()), item);
  xembedIcon() = icon;
  icon->setToolTip(item->toolTip());
  icon->setContextMenu(trayMenuRef());
  QObject::connect(icon, &QSystemTrayIcon::activated, icon, [](QSystemTrayIcon::ActivationReason why) {
    if (PanelToggle* panel = panelToggle(); panel && why == QSystemTrayIcon::Trigger) panel->toggle();
  });
  icon->show();
}

void trayHostsChanged() {
  showXEmbedIconWhereNeeded();
  platform::StatusItem* item = trayItem();
  if (item) AppPresence::shared().setTrayHostPresent(item->hostAvailable() || xembedTrayThere());
}

void installTray() {
  // A prohibited application shows no tray at all.
  if (platform::App::shared().policy() == platform::App::Policy::Prohibited) return;
  // The item waits for a tray host, also one that starts after us or restarts; until one is
  // there, presence acts as taskbar only.
  auto* item = new platform::StatusItem(QString::fromLatin1(AppIcon::kName), QStringLiteral("Tidewick"));
  item->setParent(qApp);
  trayItem() = item;
  auto* xembed = new platform::XEmbedTray(item);
  xembedTray() = xembed;
  AppPresence& presence = AppPresence::shared();
  presence.setTrayHostPresent(item->hostAvailable() || xembed->available());
  QObject::connect(item, &platform::StatusItem::hostAvailableChanged, &presence, [] { trayHostsChanged(); });
  QObject::connect(xembed, &platform::XEmbedTray::availableChanged, &presence, [] { trayHostsChanged(); });
  AppModel& model = AppModel::shared();
  bindGlyph(model, item, [item](bool news) { setGlyph(*item, news); });
  // The left click opens the panel, or closes it; the panel opens in the mode of the input that
  // opened it.
  auto* panel = new PanelToggle(model,
                                {[](TidewickSection s) { showWindow(s); }, [] { TouchDensity::shared().settleNow(); },
                                 [] { return iconGeometry(); }},
                                item);
  panelToggle() = panel;
  QObject::connect(item, &platform::StatusItem::activated, panel, [panel] { panel->toggle(); });
  auto* menu = new QMenu;
  trayMenuRef() = menu;
  QObject::connect(item, &QObject::destroyed, menu, &QObject::deleteLater);
  addSectionItems(menu, item, true);
  // The updater's items come after Refresh, then "Send Feedback…", then Quit.
  AppFeedback::addTrayEntry(menu);
  menu->addSeparator();
  QObject::connect(menu->addAction(QStringLiteral("Quit Tidewick")), &QAction::triggered, qApp,
                   [] { platform::QuitPath::quit(); });
  item->setMenu(menu, [](QObject* m) {
    auto* shown = qobject_cast<QMenu*>(m);
    return shown ? shown->actions() : QList<QAction*>{};
  });
  QObject::connect(item, &platform::StatusItem::contextMenuRequested, menu, [menu](QPoint at) { menu->popup(at); });
  // Shown once presence knows the choice: taskbar only never registers an icon.
}

QCoro::Task<> signInForDemo(QString token) {
  const auto failure = co_await AppModel::shared().signInWithToken(std::move(token));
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
  signInForDemo(QString::fromUtf8(raw));
}

void explain(const QString& message, const QString& informative, std::function<void()> allow) {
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
}  // namespace

std::function<void(TidewickSection)>& showHook() {
  static std::function<void(TidewickSection)> f;
  return f;
}

void addSectionItems(QMenu* menu, QObject* context, bool withSettings) {
  int index = 0;
  for (TidewickSection s : {TidewickSection::today, TidewickSection::packages, TidewickSection::alerts}) {
    QString title = TidewickSections::rawValue(s);
    title[0] = title[0].toUpper();
    QAction* a = menu->addAction(title);
    a->setData(index);
    a->setShortcut(QKeySequence(Qt::CTRL | (Qt::Key_1 + index)));
    QObject::connect(a, &QAction::triggered, context, [s] { showWindow(s); });
    ++index;
  }
  if (withSettings) {
    QAction* settings = menu->addAction(QString::fromUtf8("Settings\u2026"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QObject::connect(settings, &QAction::triggered, context, [] { showWindow(TidewickSection::settings); });
  }
  menu->addSeparator();
  QAction* refresh = menu->addAction(QStringLiteral("Refresh"));
  refresh->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  refresh->setProperty(KXUpdateExperience::kItemsAfterProperty, true);
  QObject::connect(refresh, &QAction::triggered, context, [] { AppModel::shared().refreshFromMenu(); });
}

void installAppMenuItems(QMenuBar* bar) {
  if (!bar) return;
  auto* view = new QMenu(QStringLiteral("View"), bar);
  addSectionItems(view, view, false);
  const QList<QAction*> top = bar->actions();
  const qsizetype at = std::min<qsizetype>(top.size(), 2);
  bar->insertMenu(at < top.size() ? top[at] : nullptr, view);
  // Settings… goes into the application menu unless something there already answers Ctrl+,.
  QMenu* app = top.isEmpty() ? nullptr : top.first()->menu();
  if (!app) return;
  const QKeySequence comma(Qt::CTRL | Qt::Key_Comma);
  const QList<QAction*> items = app->actions();
  for (QAction* a : items)
    if (a->shortcut() == comma) return;
  auto* settings = new QAction(QString::fromUtf8("Settings\u2026"), app);
  settings->setShortcut(comma);
  QObject::connect(settings, &QAction::triggered, app, [] { showWindow(TidewickSection::settings); });
  const qsizetype i = std::min<qsizetype>(items.size(), 2);
  app->insertAction(i < items.size() ? items[i] : nullptr, settings);
}

bool acceptsDemoToken(bool profileActive, bool baseStored, const QUrl& base) {
  return ModelServices::loopbackTestService(profileActive, baseStored, base);
}

bool hasTray() { return trayItem() && (trayItem()->hostAvailable() || xembedTrayThere()); }
platform::StatusItem* tray() { return trayItem(); }
QMenu* trayMenu() { return trayMenuRef(); }
PanelToggle* panel() { return panelToggle(); }

void removeTray() {
  delete trayItem().data();
  // The next launch judges afresh whether a tray host is there.
  AppPresence::shared().setTrayHostPresent(true);
}

void setTrayVisible(bool on) {
  if (platform::StatusItem* item = trayItem()) item->setVisible(on);
  showXEmbedIconWhereNeeded();
}

bool trayShown() {
  const platform::StatusItem* item = trayItem();
  return item && item->isVisible() && (item->hostAvailable() || xembedIcon());
}

bool hasNews(const AppModel& model) {
  const auto review = model.review();
  return model.unseenCount() > 0 || (review && (!review->today.isEmpty() || !review->late.isEmpty()));
}

QString toolTip(bool news) { return news ? QStringLiteral("Tidewick: something new") : QStringLiteral("Tidewick"); }

void bindGlyph(AppModel& model, QObject* context, std::function<void(bool news)> apply) {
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

void notificationClicked(const QVariantMap& userInfo) {
  const QVariant v = userInfo.value("alert_id");
  const QString id = v.typeId() == QMetaType::QString ? v.toString() : QString();
  // Acted on from the event loop, as the platform's callback would be.
  QTimer::singleShot(0, qApp, [id] {
    const QUrl page(APIClient::webOrigin().toString() + "/app/#/alert/" + id, QUrl::StrictMode);
    if (!id.isEmpty() && page.isValid() && ModelServices::openPage(page)) return;
    showWindow(TidewickSection::alerts);
  });
}

void didFinishLaunching() {
  AppModel& model = AppModel::shared();
  AppModel::setExplainer(&explain);
  AppModel::setNoticeHooks(Notices::modelHooks());
  Notices::hostSource() = [] { return AppModel::shared().host(); };
  Notices::adopt(&trayFrame, [](TidewickSection s) { showWindow(s); });
  platform::Notifications::shared().setClickHandler(
      [](const QString&, const QVariantMap& userInfo) { notificationClicked(userInfo); });
  platform::Appearance::shared().watch();
  installTray();
  // The e-mail code connector reads into the model's code bridge.
  if (model.codeBridge()) model.setMail(MailConnection::forBridge(*model.codeBridge()));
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
