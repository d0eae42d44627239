#pragma once
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <QWidget>
#include <functional>
#include <vector>

#include "support/Spin.h"

// A window walked as a keyboard-only user walks it: Tab from control to control, Space or
// Return on the one that has the focus. What each stop tells a screen reader is read through
// Qt's accessibility interfaces, as the AT-SPI bridge reads it.
namespace keywalk {

inline void settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Shows a window and waits until it has the activation, so that focus is real focus.
inline bool activate(QWidget* window) {
  window->show();
  window->activateWindow();
  return QTest::qWaitForWindowActive(window, kPatienceMs);
}

inline QString nameOf(QWidget* w) {
  QAccessibleInterface* i = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
  return i ? i->text(QAccessible::Name) : QString();
}

inline bool typesText(QWidget* w) {
  QAccessibleInterface* i = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
  return i && (i->role() == QAccessible::EditableText || i->state().editable);
}

// One Tab (or Shift+Tab) from wherever the focus is in the window.
inline QWidget* tab(QWidget* window, bool back = false) {
  QWidget* from = QApplication::focusWidget();
  if (!from || from->window() != window) from = window;
  QTest::keyClick(from, back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
  settle();
  return QApplication::focusWidget();
}

// Presses the focused control from the keyboard.
inline void press(Qt::Key key = Qt::Key_Space) {
  QWidget* w = QApplication::focusWidget();
  ASSERT_TRUE(w) << "nothing has the focus";
  QTest::keyClick(w, key);
  settle();
}

struct Stop {
  QPointer<QWidget> widget;
  QString name;
  QAccessible::Role role = QAccessible::NoRole;
  bool textField = false;
  QImage focused;  // the control drawn while it has the focus (controls, not text fields)
};

// Tabs through the window once round, from the focus it has now, and checks each stop as a
// keyboard and screen-reader user meets it: a control (never an unnamed area) with a role and
// a name, that can be pressed or typed into, and that looks different while it has the focus.
// Returns the stops in order.
// What draws a control's focus ring: the control, or the group it stands in for as its focus
// proxy (a segment of a choice, whose ring the choice draws around its track).
inline QImage drawn(QWidget* w) {
  QWidget* parent = w->parentWidget();
  return (parent && parent->focusProxy() == w ? parent : w)->grab().toImage();
}

inline std::vector<Stop> walk(QWidget* window, int limit = 160) {
  std::vector<Stop> stops;
  QWidget* first = nullptr;
  for (int n = 0; n < limit; ++n) {
    QWidget* w = tab(window);
    if (!w) {
      ADD_FAILURE() << "Tab gave no control the focus after " << stops.size() << " stops";
      break;
    }
    if (w->window() != window) {
      ADD_FAILURE() << "Tab left the window";
      break;
    }
    // The control before this one no longer draws its ring.
    if (!stops.empty() && stops.back().widget && !stops.back().focused.isNull()) {
      EXPECT_NE(drawn(stops.back().widget), stops.back().focused)
          << "\"" << stops.back().name.toStdString() << "\" looks the same with and without the focus";
    }
    if (w == first) break;
    if (!first) first = w;
    Stop s;
    s.widget = w;
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
    EXPECT_TRUE(i) << w->metaObject()->className();
    if (!i) continue;
    s.name = i->text(QAccessible::Name);
    // A group whose focus rests on one of its items (a choice of two) is met as that item.
    s.role = i->focusChild() ? i->focusChild()->role() : i->role();
    s.textField = typesText(w);
    const std::string what = std::string(w->metaObject()->className()) + " \"" + s.name.toStdString() + "\" (" +
                             w->objectName().toStdString() + ")";
    EXPECT_FALSE(s.name.trimmed().isEmpty()) << "a stop without a name: " << what;
    EXPECT_TRUE(s.role != QAccessible::NoRole && s.role != QAccessible::Client && s.role != QAccessible::Grouping &&
                s.role != QAccessible::Pane && s.role != QAccessible::Window)
        << "a stop that is no control: " << what << " role " << int(s.role);
    EXPECT_TRUE(w->isVisible()) << what;
    if (!s.textField) {
      auto* actions = i->actionInterface();
      EXPECT_TRUE(actions && !actions->actionNames().isEmpty()) << "a stop that does nothing: " << what;
      s.focused = drawn(w);
    }
    stops.push_back(s);
  }
  return stops;
}

inline QStringList names(const std::vector<Stop>& stops) {
  QStringList out;
  for (const Stop& s : stops) out << s.name;
  return out;
}

// Tabs until the control with this name has the focus; false when a whole round never meets it.
inline bool tabTo(QWidget* window, const QString& name, int limit = 160) {
  QWidget* first = nullptr;
  for (int n = 0; n < limit; ++n) {
    QWidget* w = QApplication::focusWidget();
    if (w && w->window() == window && nameOf(w) == name) return true;
    w = tab(window);
    if (!w) continue;
    if (w == first) return false;
    if (!first) first = w;
  }
  return false;
}

}  // namespace keywalk
