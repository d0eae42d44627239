#include "app/AppDelegate.h"

#include <QApplication>
#include <QUrl>

#include "BuildConfig.h"
#include "app/AppFeedback.h"
#include "app/AppLaunch.h"
#include "app/AppUpdates.h"
#include "app/DesktopIntegration.h"
#include "core/API.h"
#include "core/AppModel.h"
#include "core/Format.h"
#include "core/Life.h"
#include "core/Quit.h"
#include "notices/Notices.h"
#include "panel/PanelViews.h"
#include "platform/App.h"
#include "platform/Appearance.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/Paths.h"
#include "platform/QuitPath.h"
#include "platform/Workspace.h"
#include "system/AppPresence.h"
#include "system/KXWindowCommands.h"
#include "system/StallWatch.h"
#include "system/TouchReady.h"
#include "ui/Links.h"
#include "ui/MainView.h"
#include "ui/MainWindow.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateMenu.h"

#include <QMenu>
#include <QMenuBar>

using platform::App;

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent), model_(std::make_unique<AppModel>(false)), desktop_(new DesktopIntegration(*model_, this)) {
  // Clicks and menus reach this delegate's window while it lives.
  connect(desktop_, &DesktopIntegration::showRequested, this, &AppDelegate::showWindow);
}

AppDelegate::~AppDelegate() {
  // First: a window that goes below must not reach a delegate that is going.
  desktop_->disconnect(this);
  // Hidden first: a window still on screen is closed by its own destructor, and presence would
  // act on that close.
  if (window_) window_->hide();
  delete window_.data();
  desktop_->removeTray();
  // The tray and its panel show the model: they go before it.
  delete desktop_;
}

void AppDelegate::willFinishLaunching() {
  if (willFinish_) return;
  willFinish_ = true;
  AppUpdates::configure();
  AppPresence& presence = AppPresence::shared();
  // Help, the website, "Check for Updates…" and the updater's status line.
  connect(&presence, &AppPresence::helpMenuWanted, this, [&presence](const QString& name) {
    presence.addHelpMenu(KXStandard::helpMenu(name, APIClient::webOrigin().toString(), std::nullopt, std::nullopt));
    // Its pages that do not open are said under its title, where the person was looking.
    Links::noteMenu(presence.helpMenu());
  });
  QPointer<AppDelegate> self(this);
  presence.openMainWindow = [self] {
    if (self) self->showWindow(TidewickSection::today);
  };
  presence.openSettings = [self] {
    if (self) self->showWindow(TidewickSection::settings);
  };
  presence.setStatusItemVisible = [self](bool on) {
    if (self) self->desktop_->setTrayVisible(on);
  };
  presence.statusItemShown = [self] { return self && self->desktop_->trayShown(); };
  presence.openMainWindowMinimized = [self] {
    if (self) self->showWindowMinimized();
  };
  // The version and build as Settings shows them.
  presence.about.version = AppInfo::version();
  presence.about.build = AppInfo::build();
  presence.about.copyright = QString::fromUtf8("\u00A9 2026 Quorvane Studios");
  presence.launch();
}

void AppDelegate::didFinishLaunching() {
  if (launched_) return;
  willFinishLaunching();
  launched_ = true;
  {
    // A copy in an application folder is what its Info says (an update swaps the folder, not
    // this binary's compiled values); a bare build is what it was compiled as.
    namespace Bundle = platform::Bundle;
    const bool inBundle = Bundle::isAppFolder();
    auto info = [](const char* key) {
      return Bundle::infoString(QString::fromLatin1(key)).value_or(QString()).toUtf8();
    };
    const QByteArray version = inBundle ? info("CFBundleShortVersionString") : QByteArray(TIDEWICK_VERSION);
    const QByteArray build = inBundle ? info("CFBundleVersion") : QByteArray(TIDEWICK_BUILD);
    Life::log(Life::launchedLine(version.constData(), build.constData(), Bundle::path()));
  }
  TouchReady::install(QStringLiteral("Tidewick"), true, true);
  // The Help menu's pages and the update and feedback windows' links open with nothing of their
  // own to say when no browser takes them: the window says it, as for every other page.
  platform::Workspace::cannotOpenHook() = [] { return Links::sayingCannotOpen(); };
  // A sample of the main thread's stack stops the process for a second, several under the
  // sanitizers: a test profile whose copies are timed by what they answer may turn the samples off
  // (TIDEWICK_STALL_SAMPLES=0). Stalls are still logged.
  const bool noSamples =
      platform::Paths::profileActive() && qEnvironmentVariable("TIDEWICK_STALL_SAMPLES") == QLatin1String("0");
  StallWatch::shared().start(StallWatch::systemLog(),
                             noSamples ? std::nullopt : std::optional<QString>(platform::Paths::stallsFolder()));
  // Closing a window never ends Tidewick: it hides into the tray, or without one (chosen or for
  // want of a tray host) it stays minimised in the taskbar. Quit ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  desktop_->installAppMenuItems(AppPresence::shared().mainMenu());
  // The feedback entry closes the Help menu presence built at will-finish-launching.
  AppFeedback::addHelpMenuEntry(AppPresence::shared().helpMenu());
  // "quitting", then the code bridge stops; the updater joins its staged install when it starts.
  // The list runs once: from a normal quit, SIGTERM, SIGINT, SIGHUP or the updater's forced one.
  Quit::install(*model_);
  platform::QuitPath::runAtLoopEnd();
  // Notice cards sit by the tray icon and open the window's pages; a notification's click opens
  // its alert's page or the Alerts page.
  QPointer<DesktopIntegration> desktop(desktop_);
  Notices::adopt([desktop] { return desktop ? desktop->trayFrame() : std::nullopt; });
  connect(&KXNotice::clicks(), &KXNoticeClicks::onClick, this,
          [this](const KXNoticeContent& card) { showWindow(Notices::opens(card)); });
  platform::Notifications::shared().setClickHandler([desktop](const QString&, const QVariantMap& userInfo) {
    if (desktop) desktop->notificationClicked(userInfo);
  });
  platform::Appearance::shared().watch();
  desktop_->installTray();
  connectModel();
  AppLaunch::startModel(*model_);
  // Shows the tray icon unless the choice is taskbar only, and opens the window for a person.
  AppPresence::shared().didFinishLaunching();
  KXWindowCommands::install();
  AppFeedback::configure();
  startUpdater();
}

void AppDelegate::connectModel() {
  AppModel* m = model_.get();
  connect(m, &AppModel::menuRefreshStarted, this,
          [](const QString& host) { KXNotice::show(Notices::refreshing(host)); });
  connect(m, &AppModel::menuRefreshFailed, this,
          [](const QString& text) { KXNotice::show(Notices::refreshFailed(text)); });
  connect(m, &AppModel::menuRefreshed, this,
          [](int fired, int watching, int onTheWay) { KXNotice::show(Notices::refreshed(fired, watching, onTheWay)); });
  connect(m, &AppModel::signInFinished, this, [](const QString& email) { KXNotice::show(Notices::signedIn(email)); });
  connect(m, &AppModel::alertCheckStarted, this, [](const Alert& a) { KXNotice::show(Notices::checking(a)); });
  connect(m, &AppModel::alertChecked, this, [](const Alert& a) { KXNotice::show(Notices::checked(a)); });
  connect(m, &AppModel::alertCheckFailed, this,
          [](const Alert& a, const QString& error) { KXNotice::show(Notices::checkFailed(a, error)); });
  connect(m, &AppModel::notificationsExplainerWanted, this, [m](const QString& message, const QString& informative) {
    AppLaunch::explain(message, informative, [m = QPointer<AppModel>(m)] {
      if (m) m->requestNotifications();
    });
  });
}

MainWindow* AppDelegate::ensureWindow(TidewickSection section) {
  // A prohibited application shows nothing.
  if (App::shared().policy() == App::Policy::Prohibited) return nullptr;
  if (!window_) {
    window_ = new MainWindow(*model_, section, &PanelViews::pages());
    // With a tray closing hides the window; taskbar only has presence minimise it instead.
    window_->setHideOnClose(true);
    AppPresence::shared().attach(window_);
  }
  return window_;
}

void AppDelegate::startUpdater() {
  QPointer<AppDelegate> self(this);
  AppUpdates::start([self] {
    QList<QMenu*> menus;
    // The main menu's first menu, and the tray's menu.
    if (QMenuBar* bar = AppPresence::shared().mainMenu(); bar && !bar->actions().isEmpty())
      if (QMenu* first = bar->actions().first()->menu()) menus << first;
    if (QMenu* menu = self ? self->desktop_->trayMenu() : nullptr) menus << menu;
    return menus;
  });
}

void AppDelegate::showWindow(TidewickSection section) {
  MainWindow* window = ensureWindow(section);
  // The request still reaches the model when no window may show.
  model_->setRequestedSection(section);
  if (!window) return;
  if (window->isMinimized()) window->showNormal();
  else window->show();
  window->raise();
  AppPresence::shared().applyPolicy();
  // This window, not whichever of ours came forward last.
  App::shared().activateWindow(window->windowHandle());
}

void AppDelegate::showWindowMinimized() {
  if (MainWindow* window = ensureWindow(TidewickSection::today)) window->showMinimized();
}

void AppDelegate::open(const QStringList& args) {
  bool sawURL = false;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QUrl url(args[i]);
    if (url.scheme().compare(QLatin1String("tidewick"), Qt::CaseInsensitive) != 0) continue;
    lastURL_ = args[i];
    sawURL = true;
    // The query carries the sign-in code: the line names only where the URL points.
    platform::Log::info("life",
                        QStringLiteral("open: received %1")
                            .arg(url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)));
    break;
  }
  if (!sawURL) platform::Log::info("life", QStringLiteral("open: relaunch"));
  if (!launched_) return;
  AppLaunch::open(args);
  if (sawURL) return;
  if (AppFeedback::reopenHandled(window_ && window_->isVisible())) return;
  // Launching the application again while it runs brings its window back, as a person asked.
  AppPresence::shared().reopen();
}
