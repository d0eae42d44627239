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
  if (!saved || !restoreGeometry(*saved)) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame(QPoint(), QSize(kWidth, kHeight));
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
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
