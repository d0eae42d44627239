#include "system/TouchDensity.h"

#include <QGuiApplication>

#include "platform/Clock.h"
#include "system/TouchReady.h"

TouchDensity& TouchDensity::shared() {
  static TouchDensity* t = new TouchDensity;
  return *t;
}

TouchDensity::TouchDensity(QObject* parent) : QObject(parent), finger_(TouchReady::fingerInUse()) {
  settle_.setSingleShot(true);
  settle_.setInterval(kSettleMs);
  connect(&settle_, &QTimer::timeout, this, &TouchDensity::applyWhenIdle);
  connect(&TouchReady::shared(), &TouchReady::fingerChanged, this, &TouchDensity::sync);
}

void TouchDensity::setFinger(bool on) {
  if (on == finger_) return;
  finger_ = on;
  emit fingerChanged(on);
}

void TouchDensity::setButtonsProbe(Buttons probe) { buttons_ = std::move(probe); }

void TouchDensity::setClock(Clock clock) { clock_ = std::move(clock); }

qint64 TouchDensity::now() const { return clock_ ? clock_() : platform::monotonicMs(); }

// Every change of input kind (re)starts the settle delay.
void TouchDensity::sync() {
  changedAt_ = now();
  settle_.start(kSettleMs);
}

void TouchDensity::applyWhenIdle() {
  // A coarse timer may fire a little early: the input has settled only once the whole delay
  // has passed since its last change.
  const qint64 left = changedAt_ + kSettleMs - now();
  if (left > 0) {
    settle_.start(int(left));
    return;
  }
  const Qt::MouseButtons held = buttons_ ? buttons_() : QGuiApplication::mouseButtons();
  if (held != Qt::NoButton) {
    settle_.start(kSettleMs);  // wait in further steps until every button is up
    return;
  }
  setFinger(TouchReady::fingerInUse());
}

void TouchDensity::runSettleStep() {
  if (!settle_.isActive()) return;
  settle_.stop();
  applyWhenIdle();
}

void TouchDensity::settleNow() {
  settle_.stop();
  setFinger(TouchReady::fingerInUse());
}
