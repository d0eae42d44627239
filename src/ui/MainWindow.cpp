#include "ui/MainWindow.h"

#include <QCloseEvent>
#include <QLayout>
#include <QWindow>
#include <QtMath>

#include "platform/Screens.h"
#include "platform/Settings.h"
#include "ui/MainView.h"

MainWindow::MainWindow(AppModel& model, TidewickSection section, const MainView::Pages* pages, QWidget* parent)
    : QMainWindow(parent), view_(new MainView(model, section, pages)) {
  setWindowTitle(QStringLiteral("Tidewick"));
  setCentralWidget(view_);
  // On the page, not the frame: a menu bar adds its height to the window's minimum instead of
  // taking it from the page.
  view_->setMinimumSize(kMinWidth, kMinHeight);
  resize(kWidth, kHeight);
  const auto saved = Settings::mainWindowFrame.stored();
  firstFrame_ = !saved || !restoreGeometry(*saved);
}

void MainWindow::showEvent(QShowEvent* event) {
  // A window first shown minimised (a login launch without a tray) is sized once it is
  // restored: a new geometry while it maps would map it in the normal state.
  if (!isMinimized()) settle();
  QMainWindow::showEvent(event);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isVisible() && !isMinimized() &&
      static_cast<QWindowStateChangeEvent*>(event)->oldState().testFlag(Qt::WindowMinimized))
    settle();
}

// The window manager frames the window before it shows it, and may leave the window where it
// was (static gravity): the first exposure is when the frame is known.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()) refitOnceFramed();
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::hideEvent(QHideEvent* event) {
  unframed_ = false;
  saveFrame();
  QMainWindow::hideEvent(event);
}

void MainWindow::settle() {
  if (QWindow* w = windowHandle(); w && !watchingExposure_) {
    w->installEventFilter(this);
    watchingExposure_ = true;
  }
  if (firstFrame_) sizeFirstFrame();
  fitToScreen();
  // Until the window manager has put its frame around the window, the frame's size is a guess.
  unframed_ = frameMargins().isNull();
}

// The manager's frame as it is now: the widget's own record of it is renewed only when the
// window moves or resizes, which it need not do when it is framed.
QMargins MainWindow::frameMargins() const { return platform::Screens::frameMargins(windowHandle()); }

void MainWindow::refitOnceFramed() {
  if (!unframed_ || !isVisible() || frameMargins().isNull()) return;
  unframed_ = false;
  fitToScreen();
}

// A size in points can be larger than the screen at a high scale, a restored frame may come from
// a larger screen, and the screen a window was left on may be gone: the window, its frame and
// its minimum go inside the work area of the screen that holds most of it, the primary one when
// none does. The pages scroll what no longer fits.
void MainWindow::fitToScreen() {
  namespace Screens = platform::Screens;
  std::optional<Screens::Screen> screen =
      Screens::holding(Screens::toBottomLeft(QRectF(geometry().marginsAdded(frameMargins()))));
  if (!screen) screen = Screens::main();
  if (!screen) return;
  const QRectF free = Screens::toQt(screen->visibleFrame);
  const QRect area(QPoint(qCeil(free.left()), qCeil(free.top())),
                   QPoint(qFloor(free.right()) - 1, qFloor(free.bottom()) - 1));
  const QMargins m = frameMargins();
  const QRect frame = geometry().marginsAdded(m);
  const QSize edges(m.left() + m.right(), m.top() + m.bottom());
  if (layout()) layout()->activate();
  const QSize chrome = size() - view_->size();
  const QSize room = area.size() - edges;
  view_->setMinimumSize(QSize(kMinWidth, kMinHeight).boundedTo(room - chrome).expandedTo(QSize(0, 0)));
  // The window's own minimum follows the page's when the layout runs.
  if (layout()) layout()->activate();
  if (isMaximized() || isFullScreen()) return;
  QRect placed(frame.topLeft(), size().boundedTo(room) + edges);
  if (placed.right() > area.right()) placed.moveRight(area.right());
  if (placed.bottom() > area.bottom()) placed.moveBottom(area.bottom());
  if (placed.left() < area.left()) placed.moveLeft(area.left());
  if (placed.top() < area.top()) placed.moveTop(area.top());
  // The window itself, inside the frame: the widget's idea of the frame may be out of date.
  if (const QRect client = placed.marginsRemoved(m); client != geometry()) setGeometry(client);
}

// The first frame is sized for the page, as the minimum is: the menu bar, once the application
// has given the window one, comes on top of it.
void MainWindow::sizeFirstFrame() {
  firstFrame_ = false;
  if (layout()) layout()->activate();
  resize(size() + QSize(kWidth, kHeight) - view_->size());
  if (const auto screen = platform::Screens::main()) {
    QRect frame(QPoint(), size());
    frame.moveCenter(platform::Screens::toQt(screen->visibleFrame).center().toPoint());
    move(frame.topLeft());
  }
}

void MainWindow::saveFrame() { Settings::mainWindowFrame.set(saveGeometry()); }

void MainWindow::closeEvent(QCloseEvent* event) {
  saveFrame();
  if (!hideOnClose_) {
    QMainWindow::closeEvent(event);
    return;
  }
  hide();
  event->ignore();
}
