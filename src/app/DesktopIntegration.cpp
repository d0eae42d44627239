#include "app/DesktopIntegration.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "app/AppFeedback.h"
#include "app/AppLaunch.h"
#include "core/API.h"
#include "core/AppModel.h"
#include "core/Life.h"
#include "core/ModelServices.h"
#include "panel/PanelWindow.h"
#include "platform/App.h"
#include "platform/IconTheme.h"
#include "platform/QuitPath.h"
#include "platform/Screens.h"
#include "platform/StatusItem.h"
#include "platform/XEmbedTray.h"
#include "system/AppPresence.h"
#include "system/TouchDensity.h"
#include "ui/AppIcon.h"
#include "ui/Links.h"
#include "ui/StatusGlyph.h"
#include "updater/KXUpdateExperience.h"

namespace {
QIcon glyphIcon(const QList<QImage>& pixmaps) {
  QIcon icon;
  for (const QImage& image : pixmaps) icon.addPixmap(QPixmap::fromImage(image));
  return icon;
}
}  // namespace

DesktopIntegration::DesktopIntegration(AppModel& model, QObject* parent) : QObject(parent), model_(model) {}

DesktopIntegration::~DesktopIntegration() { removeTray(); }

bool DesktopIntegration::xembedTrayThere() const { return xembedTray_ && xembedTray_->available(); }

// The icon where the user clicked it: the item's place as its host told it, or Qt's tray icon's.
QRect DesktopIntegration::iconGeometry() const {
  if (xembedIcon_) return xembedIcon_->geometry();
  return item_ ? item_->geometry() : QRect();
}

std::optional<QRectF> DesktopIntegration::trayFrame() const {
  if (!item_) return std::nullopt;
  const QRect g = iconGeometry();
  if (g.isEmpty()) return std::nullopt;
  return platform::Screens::toBottomLeft(QRectF(g));
}

// The glyph by name from the installed theme, or from the theme this copy carries, and as
// pixels for hosts that draw what they are given.
void DesktopIntegration::setGlyph(bool news) {
  if (!item_) return;
  const QString name = StatusGlyph::iconName(news);
  const QString themePath =
      platform::IconTheme::installed(name) ? QString() : platform::IconTheme::localThemePath(name);
  QList<QImage> pixmaps;
  for (int side : {16, 22, 24, 32, 48}) pixmaps << StatusGlyph::barImage(news, QSize(side, side));
  item_->setIcon(name, themePath, pixmaps);
  item_->setToolTip(AppLaunch::toolTip(news));
  if (xembedIcon_) {
    xembedIcon_->setIcon(glyphIcon(pixmaps));
    xembedIcon_->setToolTip(item_->toolTip());
  }
}

// Qt's tray icon stands in for the item where only an X11 tray is there, with the item's glyph,
// menu and click; a StatusNotifierWatcher that comes later takes the item instead.
void DesktopIntegration::showXEmbedIconWhereNeeded() {
  const bool wanted = item_ && item_->isVisible() && !item_->hostAvailable() && xembedTrayThere();
  if (!wanted) {
    delete xembedIcon_.data();
    return;
  }
  if (xembedIcon_) return;
  auto* icon = new QSystemTrayIcon(glyphIcon(item_->pixmaps()), item_);
  xembedIcon_ = icon;
  icon->setToolTip(item_->toolTip());
  icon->setContextMenu(menu_);
  connect(icon, &QSystemTrayIcon::activated, icon, [this](QSystemTrayIcon::ActivationReason why) {
    if (panel_ && why == QSystemTrayIcon::Trigger) panel_->toggle();
  });
  icon->show();
}

void DesktopIntegration::trayHostsChanged() {
  showXEmbedIconWhereNeeded();
  if (item_) AppPresence::shared().setTrayHostPresent(item_->hostAvailable() || xembedTrayThere());
}

void DesktopIntegration::installTray() {
  // A prohibited application shows no tray at all.
  if (platform::App::shared().policy() == platform::App::Policy::Prohibited) return;
  // The item waits for a tray host, also one that starts after us or restarts; until one is
  // there, presence acts as taskbar only.
  auto* item = new platform::StatusItem(QString::fromLatin1(AppIcon::kName), QStringLiteral("Tidewick"));
  item->setParent(this);
  item_ = item;
  auto* xembed = new platform::XEmbedTray(item);
  xembedTray_ = xembed;
  AppPresence::shared().setTrayHostPresent(item->hostAvailable() || xembed->available());
  connect(item, &platform::StatusItem::hostAvailableChanged, this, &DesktopIntegration::trayHostsChanged);
  connect(xembed, &platform::XEmbedTray::availableChanged, this, &DesktopIntegration::trayHostsChanged);
  AppLaunch::bindGlyph(model_, item, [this](bool news) { setGlyph(news); });
  // An X11 tray tells which way it runs, and so along which edge its bar lies; the host of a
  // StatusNotifierItem does not.
  auto orientation = [this]() -> std::optional<Qt::Orientation> {
    if (!xembedIcon_ || !xembedTray_) return std::nullopt;
    return xembedTray_->orientation();
  };
  // The left click opens the panel, or closes it; the panel opens in the mode of the input that
  // opened it.
  auto* panel =
      new PanelToggle(model_,
                      {[this](TidewickSection s) { emit showRequested(s); }, [] { TouchDensity::shared().settleNow(); },
                       [this] { return iconGeometry(); }, orientation},
                      item);
  panel_ = panel;
  connect(item, &platform::StatusItem::activated, panel, &PanelToggle::toggle);
  auto* menu = new QMenu;
  menu_ = menu;
  connect(item, &QObject::destroyed, menu, &QObject::deleteLater);
  addSectionItems(menu, item, SectionMenu::tray);
  // The updater's items come after Refresh, then "Send Feedback…", then Quit.
  AppFeedback::addTrayEntry(menu);
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("Quit Tidewick")), &QAction::triggered, qApp,
          [] { platform::QuitPath::quit(); });
  item->setMenu(menu, [](QObject* m) {
    auto* shown = qobject_cast<QMenu*>(m);
    return shown ? shown->actions() : QList<QAction*>{};
  });
  connect(item, &platform::StatusItem::contextMenuRequested, menu, [menu](QPoint at) { menu->popup(at); });
  // Shown once presence knows the choice: taskbar only never registers an icon.
}

void DesktopIntegration::removeTray() {
  if (!item_) return;
  delete item_.data();
  // The next launch judges afresh whether a tray host is there.
  AppPresence::shared().setTrayHostPresent(true);
}

void DesktopIntegration::addSectionItems(QMenu* menu, QObject* context, SectionMenu kind) {
  const bool keys = kind == SectionMenu::view;
  int index = 0;
  QPointer<DesktopIntegration> self(this);
  auto show = [self](TidewickSection s) {
    if (self) emit self->showRequested(s);
  };
  for (TidewickSection s : {TidewickSection::today, TidewickSection::packages, TidewickSection::alerts}) {
    QString title = TidewickSections::rawValue(s);
    title[0] = title[0].toUpper();
    QAction* a = menu->addAction(title);
    a->setData(index);
    if (keys) a->setShortcut(QKeySequence(Qt::CTRL | (Qt::Key_1 + index)));
    connect(a, &QAction::triggered, context, [show, s] { show(s); });
    ++index;
  }
  // The main window's Settings… is the application menu's.
  if (kind == SectionMenu::tray) {
    QAction* settings = menu->addAction(QString::fromUtf8("Settings\u2026"));
    connect(settings, &QAction::triggered, context, [show] { show(TidewickSection::settings); });
  }
  menu->addSeparator();
  QAction* refresh = menu->addAction(QStringLiteral("Refresh"));
  if (keys) refresh->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  refresh->setProperty(KXUpdateExperience::kItemsAfterProperty, true);
  QPointer<AppModel> model(&model_);
  connect(refresh, &QAction::triggered, context, [model] {
    if (model) model->refreshFromMenu();
  });
}

void DesktopIntegration::installAppMenuItems(QMenuBar* bar) {
  if (!bar) return;
  auto* view = new QMenu(QStringLiteral("View"), bar);
  addSectionItems(view, view, SectionMenu::view);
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
  QPointer<DesktopIntegration> self(this);
  connect(settings, &QAction::triggered, app, [self] {
    if (self) emit self->showRequested(TidewickSection::settings);
  });
  const qsizetype i = std::min<qsizetype>(items.size(), 2);
  app->insertAction(i < items.size() ? items[i] : nullptr, settings);
}

platform::StatusItem* DesktopIntegration::tray() const { return item_; }
QMenu* DesktopIntegration::trayMenu() const { return menu_; }
PanelToggle* DesktopIntegration::panel() const { return panel_; }

bool DesktopIntegration::hasTray() const { return item_ && (item_->hostAvailable() || xembedTrayThere()); }

void DesktopIntegration::setTrayVisible(bool on) {
  if (item_) item_->setVisible(on);
  showXEmbedIconWhereNeeded();
}

bool DesktopIntegration::trayShown() const {
  return item_ && item_->isVisible() && (item_->hostAvailable() || xembedIcon_);
}

void DesktopIntegration::notificationClicked(const QVariantMap& userInfo) {
  const QVariant v = userInfo.value("alert_id");
  const QString id = v.typeId() == QMetaType::QString ? v.toString() : QString();
  // Acted on from the event loop, as the platform's callback would be.
  QTimer::singleShot(0, this, [this, id] {
    const QUrl page(APIClient::webOrigin().toString() + "/app/#/alert/" + id, QUrl::StrictMode);
    // Said in the log: when a click seems to do nothing, the log tells whether it arrived.
    if (id.isEmpty() || !page.isValid()) {
      Life::log(QStringLiteral("notification clicked: showing Alerts"));
      emit showRequested(TidewickSection::alerts);
      return;
    }
    // A page no browser took, at once or once asked: the Alerts page comes instead and says why,
    // as the click was for a page the person will not see.
    QPointer<DesktopIntegration> self(this);
    const auto instead = [self] {
      if (!self) return;
      Life::log(QStringLiteral("notification: the browser did not open the alert's page; showing Alerts"));
      emit self->showRequested(TidewickSection::alerts);
      Links::sayCannotOpen(nullptr);
    };
    if (ModelServices::openPage(page, instead)) {
      Life::log(QStringLiteral("notification clicked: opening the alert's page"));
      return;
    }
    instead();
  });
}
