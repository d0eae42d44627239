#include "system/TouchDensity.h"

#include <QGuiApplication>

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

// Every change of input kind (re)starts the settle delay.
void TouchDensity::sync() { settle_.start(); }

void TouchDensity::applyWhenIdle() {
  const Qt::MouseButtons held = buttons_ ? buttons_() : QGuiApplication::mouseButtons();
  if (held != Qt::NoButton) {
    sync();  // wait in further steps until every button is up
    return;
  }
  setFinger(TouchReady::fingerInUse());
}

void TouchDensity::settleNow() {
  settle_.stop();
  setFinger(TouchReady::fingerInUse());
}
