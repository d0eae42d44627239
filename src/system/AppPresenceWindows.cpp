// Presence's side of the windows and the main menu.
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSet>
#include <QShortcut>
#include <QTimer>

#include "platform/QuitPath.h"
#include "platform/WindowManager.h"
#include "system/AppPresence.h"
#include "system/KXWindowCommands.h"

namespace {
const char* kTagProperty = "presenceTag";

// A normal window or dialog with a title bar; popups, tool panels, notice cards and the tray
// panel never count.
bool titled(const QWidget* w) {
  if (!w->isWindow()) return false;
  const Qt::WindowType type = w->windowType();
  if (type != Qt::Window && type != Qt::Dialog) return false;
  if (w->windowFlags() & (Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint)) return false;
  return !w->property(KXWindowCommands::kPopoverProperty).toBool();
}

// The keyboard's way into the menu bar: every top-level menu gets a mnemonic (Alt+letter), its
// first free letter, also a menu added later (View, Help), and F10 opens the first menu.
class MenuKeys : public QObject {
 public:
  explicit MenuKeys(QMenuBar* bar) : QObject(bar), bar_(bar) {
    bar->installEventFilter(this);
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), bar);
    f10->setContext(Qt::WindowShortcut);
    connect(f10, &QShortcut::activated, this, [this] {
      for (QAction* a : bar_->actions())
        if (a->isVisible() && a->isEnabled() && a->menu()) {
          bar_->setActiveAction(a);
          return;
        }
    });
    assign();
  }

  // The letter after a single "&", lower-cased; none when the text has no mnemonic.
  static QChar mnemonic(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != QLatin1Char('&')) continue;
      if (text[i + 1] == QLatin1Char('&')) {
        ++i;
        continue;
      }
      return text[i + 1].toLower();
    }
    return {};
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::ActionAdded) assign();
    return false;
  }

 private:
  void assign() {
    QSet<QChar> used;
    for (QAction* a : bar_->actions())
      if (const QChar m = mnemonic(a->text()); !m.isNull()) used.insert(m);
    for (QAction* a : bar_->actions()) {
      const QString t = a->text();
      if (a->isSeparator() || t.isEmpty() || !mnemonic(t).isNull()) continue;
      for (qsizetype i = 0; i < t.size(); ++i) {
        const QChar c = t[i].toLower();
        if (!c.isLetterOrNumber() || used.contains(c)) continue;
        used.insert(c);
        QString marked = t;
        marked.insert(i, QLatin1Char('&'));
        a->setText(marked);
        break;
      }
    }
  }
  QMenuBar* bar_;
};

QWidget* frontWindow() {
  if (QWidget* w = QApplication::activeWindow()) return w;
  return nullptr;
}

// The focus widget's own edit command, when it has one.
void edit(const char* slot) {
  QWidget* w = QApplication::focusWidget();
  if (!w) return;
  const QByteArray signature = QByteArray(slot) + "()";
  if (w->metaObject()->indexOfMethod(signature.constData()) < 0) return;
  QMetaObject::invokeMethod(w, slot);
}

QAction* item(QMenu* menu, const QString& title, const QKeySequence& key, std::function<void()> run) {
  QAction* a = menu->addAction(title);
  if (!key.isEmpty()) a->setShortcut(key);
  QObject::connect(a, &QAction::triggered, menu, [run = std::move(run)] { run(); });
  return a;
}

}  // namespace

AppPresence::~AppPresence() {
  if (watching_ && qApp) qApp->removeEventFilter(this);
  delete menuBar_.data();
}

void AppPresence::launch() {
  applyPolicy();
  if (!menuBar_) installMainMenu();
  startWatchingWindows();
}

QMenuBar* AppPresence::mainMenu() const { return menuBar_; }
QMenu* AppPresence::helpMenu() const { return helpMenu_; }
QMenu* AppPresence::windowMenu() const { return windowMenu_; }
QMenu* AppPresence::showInMenu() const { return showInMenu_; }

void AppPresence::addHelpMenu(QMenu* help) {
  if (!help) return;
  if (!menuBar_) {
    delete help;
    return;
  }
  help->setParent(menuBar_, help->windowFlags());
  menuBar_->addMenu(help);
  helpMenu_ = help;
}

int AppPresence::visibleWindowCount() const {
  int n = 0;
  // A minimised widget is still visible to Qt, so it keeps counting.
  for (const QWidget* w : QApplication::topLevelWidgets()) n += titled(w) && w->isVisible();
  return n;
}

void AppPresence::startWatchingWindows() {
  if (watching_ || !qApp) return;
  watching_ = true;
  qApp->installEventFilter(this);
}

void AppPresence::windowsChanged() {
  // After the event is delivered and a closing window is gone.
  if (policyQueued_) return;
  policyQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    policyQueued_ = false;
    applyPolicy();
  });
}

bool AppPresence::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Quit && watched == qApp && !quitting_) {
    // A quit first closes every window and gives up while one stays visible: the main window
    // must close then, not minimise. A quit that another window refused leaves the flag set
    // for this turn only.
    quitting_ = true;
    QTimer::singleShot(0, this, [this] { quitting_ = false; });
  }
  if (event->type() == QEvent::Close && watched == attached_ && quitting_) {
    // A quit closes the window outright. One that only hides itself refuses the quit's close,
    // and the quit then gives up whenever another window (a notice card) is still on screen.
    event->accept();
    return true;
  }
  if (event->type() == QEvent::Close && watched == attached_ && effectiveChoice() == PresenceChoice::dockOnly) {
    // Taskbar only, chosen or for want of a tray: the window stays in the taskbar and Alt+Tab.
    // A window manager that never minimises (i3) would leave it where it is: it goes, and
    // starting Tidewick again brings it back.
    event->ignore();
    if (platform::WindowManager::minimizes()) attached_->showMinimized();
    else attached_->hide();
    return true;
  }
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Close:
    case QEvent::WindowStateChange:
      if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) windowsChanged();
      break;
    default: break;
  }
  return false;
}

void AppPresence::attach(QMainWindow* window) {
  if (!window || attached_ == window) return;
  attached_ = window;
  window->installEventFilter(this);
  if (menuBar_) window->setMenuBar(menuBar_);
}

void AppPresence::hideWindows() {
  // Linux has no hidden state for an application: its titled windows go to the taskbar.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (titled(w) && w->isVisible() && !w->isMinimized()) w->showMinimized();
}

QMenu* AppPresence::buildShowInMenu() {
  auto* menu = new QMenu(QStringLiteral("Show In"));
  for (PresenceChoice c : PresenceChoices::all) {
    const int tag = PresenceChoices::rawValue(c);
    QAction* a = item(menu, PresenceChoices::title(c), {}, [t = target_, tag] { t->pick(tag); });
    a->setCheckable(true);
    a->setProperty(kTagProperty, tag);
  }
  PresenceMenuTarget* t = target_;
  connect(menu, &QMenu::aboutToShow, t, [t, menu] { t->menuNeedsUpdate(menu); });
  t->menuNeedsUpdate(menu);
  return menu;
}

void AppPresence::installMainMenu() {
  const QString name = appName_;
  PresenceMenuTarget* t = target_;
  auto* bar = new QMenuBar;
  menuBar_ = bar;

  QMenu* app = bar->addMenu(name);
  QPointer<AppPresence> self(this);
  item(app, "About " + name, {}, [self] {
    if (self) AboutPanel::show(self->about);
  });
  app->addSeparator();
  item(app, QStringLiteral("Settings\u2026"), QKeySequence(Qt::CTRL | Qt::Key_Comma), [t] { t->openSettings(); });
  showInMenu_ = buildShowInMenu();
  showInMenu_->setParent(app, showInMenu_->windowFlags());
  app->addMenu(showInMenu_);
  app->addSeparator();
  item(app, "Hide " + name, QKeySequence(Qt::CTRL | Qt::Key_H), [self] {
    if (self) self->hideWindows();
  });
  app->addSeparator();
  item(app, "Quit " + name, QKeySequence(Qt::CTRL | Qt::Key_Q), [] { platform::QuitPath::quit(); });

  QMenu* editMenu = bar->addMenu(QStringLiteral("Edit"));
  item(editMenu, QStringLiteral("Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), [] { edit("undo"); });
  item(editMenu, QStringLiteral("Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [] { edit("redo"); });
  editMenu->addSeparator();
  item(editMenu, QStringLiteral("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X), [] { edit("cut"); });
  item(editMenu, QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), [] { edit("copy"); });
  item(editMenu, QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), [] { edit("paste"); });
  item(editMenu, QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A), [] { edit("selectAll"); });

  QMenu* window = bar->addMenu(QStringLiteral("Window"));
  windowMenu_ = window;
  item(window, QStringLiteral("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M), [] {
    if (QWidget* w = frontWindow()) w->showMinimized();
  });
  item(window, QStringLiteral("Zoom"), {}, [] {
    if (QWidget* w = frontWindow()) w->isMaximized() ? w->showNormal() : w->showMaximized();
  });
  QAction* close = item(window, QStringLiteral("Close"), QKeySequence(Qt::CTRL | Qt::Key_W), [] {
    if (QWidget* w = frontWindow()) w->close();
  });
  close->setProperty(KXWindowCommands::kPerformCloseProperty, true);
  window->addSeparator();
  item(window, "Open " + name, {}, [t] { t->openWindow(); });

  emit helpMenuWanted(name);
  new MenuKeys(bar);
  if (auto* main = qobject_cast<QMainWindow*>(attached_.data())) main->setMenuBar(bar);
}

void PresenceMenuTarget::menuNeedsUpdate(QMenu* menu) {
  for (QAction* a : menu->actions()) {
    const QVariant tag = a->property(kTagProperty);
    if (tag.isValid()) a->setChecked(tag.toInt() == PresenceChoices::rawValue(presence_.choice()));
  }
}
