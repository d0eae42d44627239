#pragma once
#include <QObject>
#include <QTimer>
#include <functional>

// Whether a finger is in use on a touch screen. While it is, every clickable control grows to
// a 44-point target; views observe fingerChanged and relayout at once. The flag follows the
// input kind TouchReady reports, but only once the input has settled, so that the layout never
// jumps under a finger that is still down.
class TouchDensity : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool finger READ finger WRITE setFinger NOTIFY fingerChanged)
 public:
  static constexpr int kTarget = 44;
  static constexpr int kSettleMs = 350;

  // One per process: the input kind is the whole session's, and every view sizes by it.
  static TouchDensity& shared();
  // Starts from TouchReady's input kind and follows it. Views use shared(); tests make their own.
  explicit TouchDensity(QObject* parent = nullptr);

  bool finger() const { return finger_; }
  // Sets the flag at once (the measurements and the screenshots do).
  void setFinger(bool on);

  // Applies the current input kind now, without waiting for the settle delay (the tray panel
  // opens in the mode of the input that opened it).
  void settleNow();
  // Whether a settle step is pending.
  bool settling() const { return settle_.isActive(); }

  // Which mouse buttons are down; tests replace it.
  using Buttons = std::function<Qt::MouseButtons()>;
  void setButtonsProbe(Buttons probe);
  // Tests: the monotonic clock (milliseconds) the delay is measured on, and the pending settle
  // step run now, as its timer would run it.
  using Clock = std::function<qint64()>;
  void setClock(Clock clock);
  void runSettleStep();

 signals:
  void fingerChanged(bool finger);

 private:
  void sync();
  void applyWhenIdle();
  qint64 now() const;
  bool finger_ = false;
  QTimer settle_;
  // When the input kind last changed, on the clock.
  qint64 changedAt_ = 0;
  Buttons buttons_;
  Clock clock_;
};
