#include "ui/MainWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

#include "platform/Defaults.h"
#include "ui/MainView.h"

namespace {
// Where the window last stood, kept in the application's own defaults.
const QString kFrameKey = QStringLiteral("TidewickMain");
}  // namespace

MainWindow::MainWindow(AppModel& model, TidewickSection section, QWidget* parent)
    : QMainWindow(parent), view_(new MainView(model, section)) {
  setWindowTitle(QStringLiteral("Tidewick"));
  setCentralWidget(view_);
  // On the page, not the frame: a menu bar adds its height to the window's minimum instead of
  // taking it from the page.
  view_->setMinimumSize(kMinWidth, kMinHeight);
  resize(kWidth, kHeight);
  const auto saved = platform::Defaults::standard().dataIfData(kFrameKey);
  firstFrame_ = !saved || !restoreGeometry(*saved);
}

void MainWindow::showEvent(QShowEvent* event) {
  // A window first shown minimised (a login launch without a tray) is sized once it is
  // restored: a new geometry while it maps would map it in the normal state.
  if (firstFrame_ && !isMinimized()) sizeFirstFrame();
  QMainWindow::showEvent(event);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && firstFrame_ && isVisible() && !isMinimized()) sizeFirstFrame();
}

// The first frame is sized for the page, as the minimum is: the menu bar, once the application
// has given the window one, comes on top of it.
void MainWindow::sizeFirstFrame() {
  firstFrame_ = false;
  if (layout()) layout()->activate();
  resize(size() + QSize(kWidth, kHeight) - view_->size());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

void MainWindow::saveFrame() { platform::Defaults::standard().set(kFrameKey, saveGeometry()); }

void MainWindow::closeEvent(QCloseEvent* event) {
  saveFrame();
  if (!hideOnClose_) {
    QMainWindow::closeEvent(event);
    return;
  }
  hide();
  event->ignore();
}

void MainWindow::hideEvent(QHideEvent* event) {
  saveFrame();
  QMainWindow::hideEvent(event);
}
