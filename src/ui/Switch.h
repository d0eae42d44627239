#pragma once
#include <QWidget>

#include "ui/Accessible.h"
#include "ui/Theme.h"

// A switch-style toggle: a capsule track that fills with its tint when on, and a round knob.
// The state it shows is set by its owner (setOn never reports a change, so a value read back
// from a model is never sent again); a click, a tap or an assistive "toggle" flips it and
// reports the new value once through toggled(), and so does Space or Return while it has the
// focus, which it takes by Tab and shows with a ring around its track. Assistive technology sees
// a check box named by its owner (setAccessibleName) whose press or toggle action flips it.
class Switch : public QWidget, public AccessibleControl {
  Q_OBJECT
 public:
  enum class Size { small, regular };

  explicit Switch(DynamicColor tint = Color::aGoldFill, QWidget* parent = nullptr);
  bool isOn() const { return on_; }
  void setOn(bool on);
  Size controlSize() const { return size_; }
  void setControlSize(Size s);
  // The track's size for a control size, in points.
  static QSize trackSize(Size s);
  // Flips the switch as the user would.
  void toggle();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The track's rectangle inside the widget.
  QRectF track() const;
  QColor trackColor() const;

  QAccessible::Role accessibleRole() const override { return QAccessible::CheckBox; }
  QString accessibleLabel() const override { return {}; }
  std::optional<bool> accessibleToggled() const override { return on_; }
  void accessiblePress() override { toggle(); }
  bool accessibleOffersToggle() const override { return true; }

 signals:
  void toggled(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  DynamicColor tint_;
  bool on_ = false;
  bool pressed_ = false;
  Size size_ = Size::small;
};
