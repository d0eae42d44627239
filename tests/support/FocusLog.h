#pragma once
#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <vector>

// Each control that takes the keyboard focus while the log lives, by the name a screen reader
// reads, with whether it was on show as it took it: a reader drops a focus on what is not showing.
class FocusLog : public QObject {
 public:
  struct Move {
    QString name;
    bool showing = false;
  };
  FocusLog() { qApp->installEventFilter(this); }
  ~FocusLog() override { qApp->removeEventFilter(this); }
  std::vector<Move> moves;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::FocusIn && o->isWidgetType()) {
      auto* w = static_cast<QWidget*>(o);
      QAccessibleInterface* i = QAccessible::queryAccessibleInterface(w);
      moves.push_back({i ? i->text(QAccessible::Name) : QString(), w->isVisible()});
    }
    return false;
  }
};
