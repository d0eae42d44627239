#pragma once
#include <QObject>

// Whether a finger is in use on a touch screen. While it is, every clickable control grows to
// a 44-point target; views observe fingerChanged and relayout at once.
class TouchDensity : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool finger READ finger WRITE setFinger NOTIFY fingerChanged)
 public:
  static constexpr int kTarget = 44;

  static TouchDensity& shared();

  bool finger() const { return finger_; }
  void setFinger(bool on);

 signals:
  void fingerChanged(bool finger);

 private:
  TouchDensity() = default;
  bool finger_ = false;
};
