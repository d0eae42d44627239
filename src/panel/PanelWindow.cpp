#include "panel/PanelWindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "core/AppModel.h"
#include "panel/PanelView.h"
#include "platform/App.h"
#include "platform/Clock.h"
#include "platform/Screens.h"
#include "system/KXWindowCommands.h"
#include "system/TouchDensity.h"
#include "ui/Controls.h"

PanelWindow::Kind PanelWindow::kindFor(const QString& platformName) {
  return platformName.startsWith(QLatin1String("wayland")) ? Kind::window : Kind::popup;
}

PanelWindow::PanelWindow(AppModel& model, std::function<void(TidewickSection)> openWindow,
                         std::optional<MenuBarPanelAnchor::Anchor> anchor, Kind kind)
    : QWidget(nullptr,
              kind == Kind::popup ? Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint : Qt::Window),
      kind_(kind),
      anchor_(std::move(anchor)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setProperty(kMarker, true);
  setProperty(KXWindowCommands::kPopoverProperty, true);
  setWindowTitle(QStringLiteral("Tidewick"));
  setObjectName(QStringLiteral("trayPanel"));
  if (kind == Kind::popup) {
    winId();
    platform::Screens::keepOffTaskbars(windowHandle());
  }
  view_ = new PanelView(model, TouchDensity::shared(), std::move(openWindow), [this] { close(); });
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(view_);
  connect(view_, &PanelView::fittingSizeChanged, this, &PanelWindow::place);
  focusFirstControl();
}

void PanelWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Measured here, and not before: until the window is shown its rows are not, and a layout
  // counts a row not on show as nothing (the panel measured 124 of its 459 points). The window
  // goes on screen after this event, at its own size and place.
  place();
}

void PanelWindow::focusFirstControl() {
  // The first from the top as the panel shows it, not the first made: the strip at the bottom
  // was made before the blocks above it were rebuilt.
  const std::vector<QWidget*> stops = tabStopsInLayoutOrder(this, true);
  if (!stops.empty()) stops.front()->setFocus(Qt::TabFocusReason);
}

void PanelWindow::place() {
  const QSize size = view_->fittingSize();
  if (kind_ == Kind::window) {
    // The compositor places it; only the size is ours.
    setFixedSize(size);
    return;
  }
  setFixedSize(size);
  if (!anchor_) return;
  // Placed again at every growth, so the anchored edge stays where it was.
  const MenuBarPanelAnchor::Placement p = MenuBarPanelAnchor::place(QSizeF(size), *anchor_);
  const QPoint at = platform::Screens::toQt(p.frame).topLeft().toPoint();
  if (asked_ != at) putBack_ = false;
  asked_ = at;
  move(at);
}

void PanelWindow::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  // i3 places a floating window as though it wore the title bar and border it would draw for
  // one, and only then honours the request for none: the panel landed a border's width right
  // of its place and a title bar's height below it, over a bar along the bottom. Put back
  // where it was asked to be, once: a manager that moves it again means to, and is not fought.
  if (!asked_ || putBack_ || !isVisible() || pos() == *asked_) return;
  putBack_ = true;
  move(*asked_);
}

void PanelWindow::activationChanged(bool active) {
  if (active) {
    wasActive_ = true;
    return;
  }
  // A window that never had the activation has not lost it.
  if (wasActive_) close();
}

void PanelWindow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(e);
}

void PanelWindow::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::ActivationChange) activationChanged(isActiveWindow());
}

void PanelWindow::closeEvent(QCloseEvent* e) {
  QWidget::closeEvent(e);
  if (closing_) return;
  closing_ = true;
  MenuBarPanelAnchor::dismissAnchor();
  emit closed();
}

// PanelToggle ----------------------------------------------------------------------------------

PanelToggle::PanelToggle(AppModel& model, Hooks hooks, QObject* parent)
    : QObject(parent), model_(model), hooks_(std::move(hooks)) {}

PanelToggle::~PanelToggle() {
  if (window_) window_->close();
}

qint64 PanelToggle::now() const { return clock_ ? clock_() : platform::monotonicMs(); }

bool PanelToggle::shown() const { return window_ && window_->isVisible(); }

void PanelToggle::toggle() {
  if (shown()) {
    window_->close();
    return;
  }
  if (closedAt_ && now() - *closedAt_ < kReopenGuardMs) return;
  if (hooks_.beforeOpen) hooks_.beforeOpen();
  const PanelWindow::Kind kind = kind_.value_or(PanelWindow::kindFor(QGuiApplication::platformName()));
  std::optional<MenuBarPanelAnchor::Anchor> anchor;
  if (kind == PanelWindow::Kind::popup) {
    const QRect icon = hooks_.iconGeometry ? hooks_.iconGeometry() : QRect();
    const QRectF button = icon.isEmpty() ? QRectF() : platform::Screens::toBottomLeft(QRectF(icon));
    const auto tray = hooks_.trayOrientation ? hooks_.trayOrientation() : std::nullopt;
    anchor = MenuBarPanelAnchor::anchor(button, platform::Screens::mouseLocation(), platform::Screens::all(), tray);
    MenuBarPanelAnchor::remember(*anchor);
  }
  auto* w = new PanelWindow(model_, hooks_.openWindow, anchor, kind);
  window_ = w;
  connect(w, &PanelWindow::closed, this, [this] { closedAt_ = now(); });
  platform::App::shared().activate(true);
  w->show();
  w->activateWindow();
  // A fresh look at the account for every opening; the panel never waits for it.
  model_.refreshAll();
}
