#pragma once
#include <QAccessible>
#include <QString>
#include <optional>

class QWidget;

// What a painted control tells assistive technology. A widget that also derives from this is
// reached as one element of accessibleRole(), named by its label (an accessible name set on the
// widget wins), whose press action does what a click does. A control that toggles (a chip, a
// sidebar row, a switch) reports whether it is on as checked and selected; a button that does
// is a radio button.
class AccessibleControl {
 public:
  AccessibleControl();
  virtual ~AccessibleControl() = default;

  virtual QAccessible::Role accessibleRole() const { return QAccessible::Button; }
  virtual QString accessibleLabel() const = 0;
  // Read after the name (a count badge); empty for none.
  virtual QString accessibleDetail() const { return {}; }
  virtual std::optional<bool> accessibleToggled() const { return std::nullopt; }
  // Whether it does anything now: without an action it offers no press action.
  virtual bool accessiblePressable() const { return true; }
  virtual void accessiblePress() = 0;
  // A switch also offers its press as the toggle action.
  virtual bool accessibleOffersToggle() const { return false; }

  // Tells a listening screen reader that the toggled state of `control` changed.
  static void toggledChanged(QWidget* control);
  // The shown texts of a widget's visible labels, in order, joined by ", "; a label's parts
  // set apart by middle dots are joined so too.
  static QString shownTexts(const QWidget* w);
};
