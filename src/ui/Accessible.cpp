#include "ui/Accessible.h"

#include <QAccessibleWidget>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QWidget>

namespace {

AccessibleControl* controlOf(QObject* o) { return o ? dynamic_cast<AccessibleControl*>(o) : nullptr; }

// Looked up on every call: while the widget is being destroyed it is a plain widget again (its
// control part is gone) and answers as one.
class ControlInterface : public QAccessibleWidget {
 public:
  explicit ControlInterface(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}

  AccessibleControl* control() const { return controlOf(widget()); }

  // A button that stays chosen (a section, a filter, a package) is one choice of several: Qt's
  // bridge drops the checkable state, and a reader reads a push button's name and role alone,
  // never that it is the chosen one; a radio button's "selected" it reads.
  QAccessible::Role role() const override {
    if (!control()) return QAccessibleWidget::role();
    const QAccessible::Role r = control()->accessibleRole();
    return r == QAccessible::Button && control()->accessibleToggled() ? QAccessible::RadioButton : r;
  }

  QString text(QAccessible::Text t) const override {
    if (!control()) return QAccessibleWidget::text(t);
    if (t == QAccessible::Name) {
      const QString set = widget()->accessibleName();
      return set.isEmpty() ? control()->accessibleLabel() : set;
    }
    if (t == QAccessible::Description) {
      QString set = widget()->accessibleDescription();
      if (!set.isEmpty()) return set;
      const QString detail = control()->accessibleDetail();
      return detail.isEmpty() ? widget()->toolTip() : detail;
    }
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (const auto on = control() ? control()->accessibleToggled() : std::nullopt) {
      s.checkable = true;
      s.checked = *on;
      s.selected = *on;
    }
    return s;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (control() && control()->accessiblePressable()) {
      names.prepend(pressAction());
      if (control()->accessibleOffersToggle()) names.insert(1, toggleAction());
    }
    return names;
  }

  void doAction(const QString& name) override {
    const bool toggle = name == toggleAction() && control() && control()->accessibleOffersToggle();
    if (name != pressAction() && !toggle) return QAccessibleWidget::doAction(name);
    if (!control() || !control()->accessiblePressable()) return;
    // Later, as a click arrives: the action may rebuild the view and delete this very control
    // (and with it this interface) while the screen reader's call is still unwinding.
    QPointer<QWidget> w = widget();
    QMetaObject::invokeMethod(
        w,
        [w] {
          if (auto* c = w ? controlOf(w.data()) : nullptr; c && c->accessiblePressable()) c->accessiblePress();
        },
        Qt::QueuedConnection);
  }
};

QAccessibleInterface* controlFactory(const QString&, QObject* object) {
  if (!object || !object->isWidgetType() || !controlOf(object)) return nullptr;
  return new ControlInterface(static_cast<QWidget*>(object));
}

}  // namespace

AccessibleControl::AccessibleControl() {
  static const bool installed = [] {
    QAccessible::installFactory(controlFactory);
    return true;
  }();
  (void)installed;
}

void AccessibleControl::toggledChanged(QWidget* control) {
  if (!QAccessible::isActive()) return;
  QAccessible::State changed;
  changed.checked = true;
  changed.selected = true;
  QAccessibleStateChangeEvent e(control, changed);
  QAccessible::updateAccessibility(&e);
}

QString AccessibleControl::shownTexts(const QWidget* w) {
  QStringList parts;
  for (const QLabel* l : w->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(w)) continue;
    // The eye's middle dot between parts is read aloud as "middle dot": a comma is a pause.
    static const QRegularExpression dot(QStringLiteral("\\s*\u00B7\\s*"));
    const QStringList pieces = l->text().simplified().split(dot, Qt::SkipEmptyParts);
    for (const QString& p : pieces)
      if (!p.trimmed().isEmpty()) parts << p.trimmed();
  }
  return parts.join(QStringLiteral(", "));
}
