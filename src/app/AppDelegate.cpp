#include "app/AppDelegate.h"

#include <QApplication>
#include <QUrl>

#include "BuildConfig.h"
#include "app/AppFeedback.h"
#include "app/AppLaunch.h"
#include "core/AppModel.h"
#include "core/Keychain.h"
#include "platform/App.h"
#include "platform/Log.h"
#include "ui/MainView.h"
#include "ui/MainWindow.h"

using platform::App;

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

AppDelegate::~AppDelegate() {
  AppLaunch::setShowWindow({});
  delete window_.data();
}

void AppDelegate::didFinishLaunching() {
  if (launched_) return;
  launched_ = true;
  Life::log(Life::launchedLine(TIDEWICK_VERSION, TIDEWICK_BUILD, QCoreApplication::applicationFilePath()));
  // Until the tray is known, closing a window must not end the launch.
  QApplication::setQuitOnLastWindowClosed(false);
  QPointer<AppDelegate> self(this);
  AppLaunch::setShowWindow([self](TidewickSection s) {
    if (self) self->showWindow(s);
  });
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [] { Life::log(QStringLiteral("quitting")); });
  AppLaunch::didFinishLaunching();
  // Without a tray the window is the only way back in: closing it quits, as users expect.
  if (!AppLaunch::hasTray()) QApplication::setQuitOnLastWindowClosed(true);
  if (!AppLaunch::hasTray() && App::shared().policy() != App::Policy::Prohibited)
    showWindow(TidewickSection::today);
  AppFeedback::configure();
}

void AppDelegate::showWindow(TidewickSection section) {
  // A prohibited application shows nothing; the request still reaches the model.
  const bool prohibited = App::shared().policy() == App::Policy::Prohibited;
  if (!window_ && !prohibited) {
    window_ = new MainWindow(AppModel::shared(), section);
    window_->setHideOnClose(AppLaunch::hasTray());
  }
  AppModel::shared().setRequestedSection(section);
  if (!window_ || prohibited) return;
  if (window_->isMinimized()) window_->showNormal();
  else window_->show();
  App::shared().activate(true);
}

void AppDelegate::open(const QStringList& args) {
  bool sawURL = false;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QUrl url(args[i]);
    if (url.scheme().compare(QLatin1String("tidewick"), Qt::CaseInsensitive) != 0) continue;
    lastURL_ = args[i];
    sawURL = true;
    // The query carries the sign-in code: the line names only where the URL points.
    platform::Log::info("life", QStringLiteral("open: received %1").arg(url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)));
    break;
  }
  if (!sawURL) platform::Log::info("life", QStringLiteral("open: relaunch"));
  if (!launched_) return;
  AppLaunch::open(args);
  if (sawURL) return;
  if (AppFeedback::reopenHandled(window_ && window_->isVisible())) return;
  // Launching the application again while it runs brings its window back.
  showWindow(TidewickSection::today);
}
