/*
 * Draws and runs an on/off switch. A key or a click ends in toggle, which changes the state
 * through setOn and then emits toggled; calling setOn directly repaints and notifies accessibility
 * but does not emit that signal. Size and painting both derive from trackSize.
 */
#include "ui/Switch.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/Kit.h"

Switch::Switch(DynamicColor tint, QWidget* parent) : QWidget(parent), tint_(tint) {
  followAppearance();
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

QSize Switch::trackSize(Size s) { return s == Size::regular ? QSize(38, 22) : QSize(32, 18); }

void Switch::setOn(bool on) {
  if (on == on_) return;
  on_ = on;
  update();
  toggledChanged(this);
}

void Switch::setControlSize(Size s) {
  if (s == size_) return;
  size_ = s;
  updateGeometry();
  update();
}

void Switch::toggle() {
  setOn(!on_);
  emit toggled(on_);
}

QSize Switch::sizeHint() const { return trackSize(size_); }

QRectF Switch::track() const {
  const QSize t = trackSize(size_);
  return QRectF((width() - t.width()) / 2.0, (height() - t.height()) / 2.0, t.width(), t.height());
}

QColor Switch::trackColor() const {
  if (on_) return tint_.current();
  return paint::withOpacity(Color::aText, 0.16);
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF t = track();
  paint::fill(p, t, t.height() / 2, trackColor());
  // The knob fills the track's height less the inset: 18 in the regular 38 by 22 track, so its
  // left edge moves from 2 to 18 when on.
  const double inset = 2, d = t.height() - 2 * inset;
  const QRectF knob(on_ ? t.right() - inset - d : t.left() + inset, t.top() + inset, d, d);
  p.setPen(QPen(paint::withOpacity(Color::aText, 0.18), 0.5));
  p.setBrush(QColor(Qt::white));
  p.drawEllipse(knob);
  if (hasFocus()) paint::focusRing(p, t, t.height() / 2, on_);
}

void Switch::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  if ((k != Qt::Key_Space && k != Qt::Key_Return && k != Qt::Key_Enter && k != Qt::Key_Select) ||
      (e->modifiers() & ~Qt::KeypadModifier)) {
    QWidget::keyPressEvent(e);
    return;
  }
  // A repeat from a held key is consumed without toggling, so holding Space flips the switch once.
  e->accept();
  if (!e->isAutoRepeat()) toggle();
}

void Switch::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  update();
}

void Switch::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  update();
}

void Switch::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  pressed_ = true;
  e->accept();
}

void Switch::mouseReleaseEvent(QMouseEvent* e) {
  if (!pressed_) {
    e->ignore();
    return;
  }
  // Cleared before the test, so a press dragged off the switch is cancelled on release.
  pressed_ = false;
  if (rect().contains(e->position().toPoint())) toggle();
}
