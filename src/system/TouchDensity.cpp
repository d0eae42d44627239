#include "system/TouchDensity.h"

TouchDensity& TouchDensity::shared() {
  static TouchDensity* t = new TouchDensity();
  return *t;
}

void TouchDensity::setFinger(bool on) {
  if (on == finger_) return;
  finger_ = on;
  emit fingerChanged(on);
}
