/*
 * Opens, fronts and closes the composer. The menu entry takes its snapshot first, then present()
 * either fronts the open window or builds one around a FeedbackView. A shared QPointer holds that
 * window and turns null when it is deleted, which lets the next call build a new one. present()
 * notes the focused widget before showing the window, and closeEvent() hands the focus back to it.
 */
#include "feedback/FeedbackComposerWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWindow>

#include "feedback/FeedbackBanner.h"
#include "feedback/FeedbackCapture.h"
#include "feedback/FeedbackView.h"
#include "platform/App.h"
#include "platform/Defaults.h"

// Handed out by reference because present() assigns the new window through it.
QPointer<FeedbackComposerWindow>& FeedbackComposerWindow::current() {
  static QPointer<FeedbackComposerWindow> open;
  return open;
}

bool FeedbackComposerWindow::isOpen() { return !current().isNull(); }

void FeedbackComposerWindow::present(FeedbackIntent intent, std::optional<QByteArray> screenshot) {
  if (FeedbackComposerWindow* open = current()) {
    open->front();
    return;
  }
  // A non-empty assigned address wins; an absent or empty one falls back to what the stored
  // defaults give.
  QString prefill;
  if (Feedback::assignedContactEmail && !Feedback::assignedContactEmail->isEmpty())
    prefill = *Feedback::assignedContactEmail;
  else prefill = Feedback::resolveContactEmail(platform::Defaults::standard());
  auto* window = new FeedbackComposerWindow(intent, std::move(screenshot), prefill);
  // Read before show(), as the focus moves into the composer afterwards.
  window->returnFocus_ = QApplication::focusWidget();
  current() = window;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Half the window's size is taken off the centre: a centre at (960, 540) puts the top-left
    // corner at (730, 250).
    window->move(area.center() - QPoint(kWidth / 2, kHeight / 2));
  }
  window->show();
  window->front();
}

FeedbackComposerWindow::FeedbackComposerWindow(FeedbackIntent intent, std::optional<QByteArray> screenshot,
                                               const QString& contactPrefill)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("feedbackComposer"));
  setWindowTitle(QStringLiteral("Send Feedback"));
  // Closing it is the end of this composer: an unsent message goes with the window.
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(kWidth, kHeight);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  // The callback holds a guarded pointer, so a call that arrives after the window is gone does
  // nothing.
  QPointer<FeedbackComposerWindow> self(this);
  view_ = new FeedbackView(intent, std::move(screenshot), contactPrefill, [self] {
    if (self) self->close();
  });
  box->addWidget(view_);
  view_->focusMessage();
  // Escape closes it as it closes a dialog; Ctrl+W closes every window of the application.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
}

void FeedbackComposerWindow::closeEvent(QCloseEvent* e) {
  QWidget::closeEvent(e);
  // The focus goes back where it was when the composer opened, not to whatever the window
  // system hands it next (the menu bar).
  QWidget* back = returnFocus_;
  // The focus stays put if the close was refused, the old control has been destroyed or belongs to
  // this window, or its own window is hidden.
  if (!e->isAccepted() || !back || back->window() == this || !back->window()->isVisible()) return;
  platform::App::shared().activateWindow(back->window()->windowHandle());
  back->setFocus(Qt::OtherFocusReason);
}

void FeedbackComposerWindow::front() {
  if (isMinimized()) showNormal();
  raise();
  platform::App::shared().activateWindow(windowHandle());
}

FeedbackMenu& FeedbackMenu::target() {
  // One receiver serves the entries of all menus and is not destroyed at exit.
  static FeedbackMenu* menu = new FeedbackMenu;
  return *menu;
}

QString FeedbackMenu::title() { return QStringLiteral("Send Feedback…"); }

void FeedbackMenu::appendTo(QMenu* menu) {
  if (!menu) return;
  menu->addSeparator();
  QAction* item = menu->addAction(title());
  item->setObjectName(QStringLiteral("sendFeedback"));
  connect(item, &QAction::triggered, &target(), &FeedbackMenu::open);
}

void FeedbackMenu::open() {
  const std::optional<QByteArray> snapshot = Feedback::captureWindowSnapshot(FeedbackBannerPanel::anchorWindow());
  FeedbackComposerWindow::present(FeedbackIntent::idea, snapshot);
}
