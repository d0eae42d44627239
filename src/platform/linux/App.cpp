#include "platform/App.h"

#include <QGuiApplication>
#include <QWindow>
#include <unistd.h>

namespace platform {

App& App::shared() {
  static App* app = new App;
  app->hookGui();
  return *app;
}

App::App() = default;

void App::hookGui() {
  if (hooked_) return;
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!gui) return;
  hooked_ = true;
  QObject::connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) post(Notice::DidBecomeActive);
  }, Qt::DirectConnection);
  QObject::connect(gui, &QGuiApplication::focusWindowChanged, this, [this](QWindow* w) {
    if (!w) return;
    emit windowBecameKey(w->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
  }, Qt::DirectConnection);
}

void App::activate(bool ignoringOtherApps) {
  if (interceptor_ && interceptor_(ignoringOtherApps ? "activate(ignoringOtherApps:)" : "activate()", getpid()))
    return;
  if (policy_ == Policy::Prohibited) return;
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!gui) return;
  for (QWindow* w : gui->topLevelWindows()) {
    if (w->isVisible() && !w->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) {
      w->raise();
      w->requestActivate();
      return;
    }
  }
}

void App::activateWindow(QWindow* window) {
  if (interceptor_ && interceptor_(QStringLiteral("activate(window:)"), getpid())) return;
  if (policy_ == Policy::Prohibited || !window) return;
  window->raise();
  window->requestActivate();
}

bool App::activateRunning(qint64 pid) {
  if (interceptor_ && interceptor_("running", pid)) return false;
  if (pid != getpid()) return false;
  activate(true);
  return true;
}

bool App::isActive() const {
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  return gui && gui->applicationState() == Qt::ApplicationActive;
}

void App::post(Notice n) { emit notice(n); }

}  // namespace platform
