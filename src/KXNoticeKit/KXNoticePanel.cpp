/*
 * Turns left-button events, whether sent to the window or filtered from the hosted content, into
 * clicks and drags through one handler, handleMouse. A press stores the pointer and the panel's
 * origin in press_; later moves and the release are measured against it, and dragging_ stays on
 * from the threshold until the press ends. Both are cleared before a callback runs. Resizing,
 * showing and a new radius all pass through shape(), so the mask follows the window.
 */
#include "KXNoticeKit/KXNoticePanel.h"

#include <QMouseEvent>
#include <QPainterPath>
#include <cmath>

#include "platform/Screens.h"

// Tracking is on so that a move with the button already up reaches the panel: that is how a
// release lost to another grab shows itself.
KXNoticePanel::KXNoticePanel() : QWidget(nullptr) { setMouseTracking(true); }

QRectF KXNoticePanel::frame() const { return platform::Screens::toBottomLeft(QRectF(geometry())); }

void KXNoticePanel::setFrameOrigin(const QPointF& origin) {
  const QRectF qt = platform::Screens::toQt(QRectF(origin, QSizeF(size())));
  move(qRound(qt.x()), qRound(qt.y()));
}

void KXNoticePanel::setFrame(const QRectF& f) {
  const QRectF qt = platform::Screens::toQt(f);
  setGeometry(qRound(qt.x()), qRound(qt.y()), qRound(qt.width()), qRound(qt.height()));
}

void KXNoticePanel::setContent(QWidget* content) {
  if (content_) {
    // deleteLater() waits for the event loop, so the old widget is unfiltered and hidden at once.
    content_->removeEventFilter(this);
    content_->deleteLater();
    content_->hide();
  }
  content_ = content;
  if (!content_) return;
  content_->setParent(this);
  content_->installEventFilter(this);
  content_->setMouseTracking(true);
  content_->setGeometry(rect());
  content_->show();
}

void KXNoticePanel::resizeEvent(QResizeEvent* e) {
  if (content_) content_->setGeometry(rect());
  shape();
  QWidget::resizeEvent(e);
}

void KXNoticePanel::showEvent(QShowEvent* e) {
  shape();
  QWidget::showEvent(e);
}

void KXNoticePanel::setCornerRadius(double radius) {
  cornerRadius_ = radius;
  shape();
}

void KXNoticePanel::shape() {
  // Asked at every showing: a compositing manager may come or go while the application runs.
  if (cornerRadius_ <= 0 || !isWindow() || platform::Screens::compositing()) {
    if (!mask().isEmpty()) clearMask();
    return;
  }
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
  setMask(QRegion(rounded.toFillPolygon().toPolygon()));
}

bool KXNoticePanel::event(QEvent* e) {
  if (handleMouse(e)) return true;
  return QWidget::event(e);
}

bool KXNoticePanel::eventFilter(QObject* watched, QEvent* e) {
  if (watched == content_ && handleMouse(e)) return true;
  return QWidget::eventFilter(watched, e);
}

void KXNoticePanel::hideEvent(QHideEvent* e) {
  endLostPress();
  QWidget::hideEvent(e);
}

void KXNoticePanel::endLostPress() {
  if (!press_) return;
  const bool wasDragging = dragging_;
  press_.reset();
  dragging_ = false;
  if (wasDragging && onDragEnd) onDragEnd(this);
}

bool KXNoticePanel::handleMouse(QEvent* e) {
  const auto type = e->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseMove &&
      type != QEvent::MouseButtonRelease)
    return false;
  auto* me = static_cast<QMouseEvent*>(e);
  const QPointF screen = platform::Screens::toBottomLeft(me->globalPosition());

  if (type == QEvent::MouseMove) {
    // With the left button held but no press on record the move is swallowed; a plain hover passes
    // on to the widget.
    if (!press_) return me->buttons() & Qt::LeftButton;
    if (!(me->buttons() & Qt::LeftButton)) {
      // The release went elsewhere (a grab was broken): the press is over.
      endLostPress();
      return true;
    }
    const double dx = screen.x() - press_->mouse.x();
    const double dy = screen.y() - press_->mouse.y();
    // A travel of (1, 1) is 1.41 points and stays a click. Once dragging, the panel follows even
    // when it comes back within the threshold.
    if (dragging_ || std::sqrt(dx * dx + dy * dy) >= dragThreshold) {
      dragging_ = true;
      // Measured from the press, not from the last move, so rounding to whole pixels does not add
      // up.
      setFrameOrigin({press_->origin.x() + dx, press_->origin.y() + dy});
    }
    return true;
  }

  if (me->button() != Qt::LeftButton) return false;

  if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
    // In the y-up frame topLeft() is (x, y), the bottom-left corner that setFrameOrigin() expects.
    press_ = Press{screen, frame().topLeft()};
    dragging_ = false;
    return true;
  }

  // Release.
  if (!press_) return true;
  const bool wasDragging = dragging_;
  // Cleared first: if a callback hides the panel, endLostPress() finds no press and cannot report
  // the drag twice.
  press_.reset();
  dragging_ = false;
  if (wasDragging) {
    if (onDragEnd) onDragEnd(this);
  } else if (onClickAt) {
    // Qt counts y from the top: at a height of 86, 66 down becomes 20 up.
    const QPointF local = me->globalPosition() - QPointF(geometry().topLeft());
    onClickAt(QPointF(local.x(), height() - local.y()));
  } else if (onClick) {
    onClick();
  }
  return true;
}
