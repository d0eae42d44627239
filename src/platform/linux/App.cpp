/*
 * Brings the application's windows to the front and reports when it becomes active. Focus changes
 * and show events feed one list of windows, latest first, and activate() picks from it, after a
 * visible application-modal window and before a plain search of the top-level ones. The hooks need
 * a QGuiApplication, so shared() retries them until one exists.
 */
#include "platform/App.h"

#include <unistd.h>
#include <QGuiApplication>
#include <QWindow>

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
  QObject::connect(
      gui, &QGuiApplication::applicationStateChanged, this,
      [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive) post(Notice::DidBecomeActive);
      },
      Qt::DirectConnection);
  QObject::connect(
      gui, &QGuiApplication::focusWindowChanged, this,
      [this](QWindow* w) {
        if (!w) return;
        cameForward(w);
        emit windowBecameKey(w->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
      },
      Qt::DirectConnection);
  // Shows reach the application object's filters before the window itself.
  gui->installEventFilter(this);
}

bool App::eventFilter(QObject* watched, QEvent* event) {
  // The false return lets the event go on to its window; the filter only takes note of it.
  if (event->type() == QEvent::Show && watched->isWindowType()) cameForward(static_cast<QWindow*>(watched));
  return false;
}

void App::cameForward(QWindow* window) {
  // Menus and tooltips come and go over other windows; they are never the one to bring back.
  const Qt::WindowType type = window->type();
  if (!window->isTopLevel() || type == Qt::Popup || type == Qt::ToolTip ||
      window->flags().testFlag(Qt::WindowDoesNotAcceptFocus))
    return;
  // Drops destroyed windows along with this one's old place, so a window stands in the list once:
  // [A, B] becomes [B, A] when B comes forward.
  forward_.removeIf([window](const QPointer<QWindow>& w) { return !w || w == window; });
  forward_.prepend(window);
}

void App::activate(bool ignoringOtherApps) {
  // An interceptor that returns true ends the call here, before the policy or any window is looked
  // at.
  if (interceptor_ && interceptor_(ignoringOtherApps ? "activate(ignoringOtherApps:)" : "activate()", getpid())) return;
  if (policy_ == Policy::Prohibited) return;
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!gui) return;
  const auto bring = [](QWindow* w) {
    w->raise();
    w->requestActivate();
  };
  if (QWindow* modal = QGuiApplication::modalWindow();
      modal && modal->isVisible() && modal->modality() == Qt::ApplicationModal)
    return bring(modal);
  // A hidden window keeps its place in the list and is passed over while it stays hidden.
  for (const QPointer<QWindow>& w : forward_)
    if (w && w->isVisible()) return bring(w);
  // Reaches windows shown before the hooks were in place, which the list may not hold.
  for (QWindow* w : gui->topLevelWindows())
    if (w->isVisible() && !w->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) return bring(w);
}

void App::activateWindow(QWindow* window) {
  if (interceptor_ && interceptor_(QStringLiteral("activate(window:)"), getpid())) return;
  if (policy_ == Policy::Prohibited || !window) return;
  cameForward(window);
  window->raise();
  window->requestActivate();
}

bool App::activateRunning(qint64 pid) {
  // A call the interceptor takes counts as not activated; otherwise activate(true) asks it again
  // under that call's own name.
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
