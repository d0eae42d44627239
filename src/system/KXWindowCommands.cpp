#include "system/KXWindowCommands.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QThread>
#include <QWindow>
#include <optional>

#include "platform/QuitPath.h"

namespace KXWindowCommands {
namespace {
constexpr Qt::KeyboardModifiers kCommandMask =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// Qt offers a key to the shortcuts first: a press that reaches this filter was declined there.
class Filter : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Each press reaches the filter at its window and again at each widget it passes: act once.
    if (event->type() != QEvent::KeyPress || !watched->isWindowType()) return false;
    if (QThread::currentThread() != thread()) return false;
    return handle(static_cast<QKeyEvent*>(event), static_cast<QWindow*>(watched));
  }
};

QPointer<Filter>& filter() {
  static QPointer<Filter> f;
  return f;
}

std::optional<Key> keyOf(Qt::KeyboardModifiers mods, int key) {
  if ((mods & kCommandMask) != Qt::ControlModifier) return std::nullopt;
  if (key == Qt::Key_W) return Key::close;
  if (key == Qt::Key_Q) return Key::quit;
  return std::nullopt;
}

bool takesKey(const QAction* a, Key key) {
  for (const QKeySequence& s : a->shortcuts()) {
    if (s.count() != 1) continue;
    const QKeyCombination c = s[0];
    if (keyOf(c.keyboardModifiers(), c.key()) == key) return true;
  }
  return false;
}

QWidget* widgetOf(const QWindow* window) {
  if (!window) return nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowHandle() == window) return w;
  return nullptr;
}

QMenuBar* menuBarOf(QWidget* window) {
  if (auto* main = qobject_cast<QMainWindow*>(window)) return qobject_cast<QMenuBar*>(main->menuWidget());
  return nullptr;
}

enum class Closability { unknown, yes, no };

bool search(const QList<QAction*>& actions, Key key, Closability closability, QAction** found, bool* lazily,
            bool filledNow) {
  for (QAction* a : actions) {
    const bool performClose = a->property(kPerformCloseProperty).toBool();
    if (takesKey(a, key) && a->isEnabled() && a->isVisible() && (!performClose || closability != Closability::no)) {
      if (found) *found = a;
      if (lazily) *lazily = filledNow;
      return true;
    }
    QMenu* sub = a->menu();
    if (!sub) continue;
    bool filled = filledNow;
    if (sub->actions().isEmpty()) {
      // A submenu filled when it opens is filled now, so its items are known.
      emit sub->aboutToShow();
      filled = true;
    }
    if (search(sub->actions(), key, closability, found, lazily, filled)) return true;
  }
  return false;
}

// Escape to the focused widget, which passes it up to its window as Qt does; a window that
// takes no Escape itself is rejected or hidden.
void endOrHide(QWidget* target) {
  QPointer<QWidget> t(target);
  QWidget* focus = target->focusWidget() ? target->focusWidget() : target;
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(focus, &escape);
  if (escape.isAccepted() || !t || !t->isVisible()) return;
  if (auto* dialog = qobject_cast<QDialog*>(t.data())) dialog->reject();
  else t->hide();
}
}  // namespace

void install() {
  if (filter() || !qApp) return;
  filter() = new Filter;
  filter()->setParent(qApp);
  qApp->installEventFilter(filter());
}

bool installed() { return !filter().isNull(); }

bool closable(const QWidget* w) {
  if (!w || !w->isWindow()) return false;
  const Qt::WindowType type = w->windowType();
  if (type != Qt::Window && type != Qt::Dialog) return false;
  const Qt::WindowFlags f = w->windowFlags();
  if (f & (Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)) return false;
  return !(f & Qt::CustomizeWindowHint) || (f & Qt::WindowCloseButtonHint);
}

Front kind(const QWidget* w) {
  if (!w) return Front::none;
  if (w->windowType() == Qt::Popup || w->property(kPopoverProperty).toBool()) return Front::popover;
  if (qobject_cast<const QDialog*>(w) && w->windowModality() == Qt::WindowModal && w->parentWidget())
    return Front::sheet;
  return Front::window;
}

bool menuHandles(Key key, QMenuBar* menu, QWidget* front, QAction** found, bool* lazily) {
  if (found) *found = nullptr;
  if (lazily) *lazily = false;
  if (!menu) return false;
  const Closability c = !front ? Closability::unknown : closable(front) ? Closability::yes : Closability::no;
  return search(menu->actions(), key, c, found, lazily, false);
}

QAbstractButton* escapeButton(QWidget* root) {
  if (!root) return nullptr;
  if (auto* b = qobject_cast<QAbstractButton*>(root))
    if (b->isEnabled() && b->shortcut() == QKeySequence(Qt::Key_Escape)) return b;
  for (QObject* child : root->children())
    if (child->isWidgetType())
      if (QAbstractButton* b = escapeButton(static_cast<QWidget*>(child))) return b;
  return nullptr;
}

void dismissModal(QWidget* window) {
  if (closable(window)) {
    window->close();  // the window's own close question decides; a refusal keeps it open
    return;
  }
  if (QAbstractButton* b = escapeButton(window)) b->click();
}

bool handle(QKeyEvent* event, QWindow* window) {
  const std::optional<Key> key = keyOf(event->modifiers(), event->key());
  if (!key) return false;
  QWidget* receiver = widgetOf(window);
  // Only an application-modal window holds the keys. A window-modal one blocks just its own
  // parent, where it is a sheet; without a parent it blocks nothing (what open() makes of a
  // dialog that has none).
  QWidget* modal = QApplication::activeModalWidget();
  if (modal && modal->windowModality() != Qt::ApplicationModal) modal = nullptr;
  QWidget* target = modal;
  // A popup never becomes the active window, yet it is in front and receives the key.
  if (!target && receiver && receiver->windowType() == Qt::Popup) target = receiver;
  if (!target) target = QApplication::activeWindow();
  if (!target) target = receiver;

  QAction* item = nullptr;
  bool lazily = false;
  if (menuHandles(*key, menuBarOf(target), target, &item, &lazily)) {
    // The shortcut pass could not see an item that was only filled now: trigger it here.
    if (lazily && item && (!event->isAutoRepeat() || item->autoRepeat())) {
      item->trigger();
      return true;
    }
    return false;
  }
  // Holding the keys acts once.
  if (event->isAutoRepeat()) return true;

  if (modal) {
    if (*key == Key::close) dismissModal(modal);
    return true;
  }
  if (*key == Key::quit) {
    platform::QuitPath::quit();
    return true;
  }
  switch (kind(target)) {
    case Front::none: break;
    case Front::popover:
    case Front::sheet: endOrHide(target); break;
    case Front::window: target->close(); break;
  }
  return true;
}

}  // namespace KXWindowCommands
