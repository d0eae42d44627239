/*
 * Decides whether a person is using the application and, from that, how an update reaches them: a
 * card, a toast, a relaunch or menu items. adopt() wraps the engine's hooks so that engine events
 * lead into presentCard, newerBuildRule and the toast. The main thread boils window state down to
 * gSnapshot, which isInUse reads under a lock and weighs against the idle time, so that other
 * threads never touch windows. gCard and gHost describe the one card that may be up, and both are
 * cleared together when it ends. Menu items appear only once adopt() has asked for them and
 * setMenuTargets has named the menus.
 */
#include "updater/KXUpdateExperience.h"

#include <QApplication>
#include <QFileInfo>
#include <QMenu>
#include <QMutex>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "platform/Defaults.h"
#include "platform/Idle.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateCard.h"
#include "updater/KXUpdateMenu.h"
#include "updater/KXUpdateToast.h"

namespace KXUpdateExperience {

// While these are empty, platform::Idle is read instead. isInUse calls them without a lock, so set
// them before another thread may ask.
std::function<std::optional<qint64>()> idleReader;
std::function<bool()> heldReader;

namespace {
const QChar kEllipsis(0x2026);

bool gAdopted = false;
QString gAppName;
std::optional<QUrl> gNotesURL;
std::function<QColor()> gAccent;
// Its answer is stored in the snapshot, so it runs in refreshInUseSnapshot and not in isInUse.
std::function<bool()> gExtraInUse;
bool gAddMenu = false;
std::function<QList<QMenu*>()> gMenuTargets;
QPointer<KXUpdateCardPanel> gCard;
// Set only while the card is a sheet on this window; null for a free-standing card.
QPointer<QWidget> gHost;

QMutex& snapshotLock() {
  static QMutex m;
  return m;
}
bool gSnapshot = false;

// Window and application changes that may change the snapshot, folded into one refresh.
class Watcher : public QObject {
 public:
  using QObject::QObject;
  // The zero timer folds a burst of events into one refresh, and also delays it until the event
  // has been delivered: the filter sees a Show before the window has acted on it. pending_ is
  // cleared before the refresh, so a change made during it can schedule another.
  void poke() {
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
      pending_ = false;
      refreshInUseSnapshot();
    });
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // Installed on the application, the filter sees the events of every object in the main thread;
    // only those of a QWindow matter here.
    if (o->isWindowType()) {
      switch (e->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Close:
        case QEvent::WindowStateChange:
        case QEvent::Expose: poke(); break;
        default: break;
      }
    }
    return QObject::eventFilter(o, e);
  }

 private:
  bool pending_ = false;
};

// A window that a person works in: titled, not a panel, tool window or popup.
bool titled(const QWidget* w) {
  // Compared for equality, since Qt::Dialog, Qt::Tool and Qt::Popup all contain the Qt::Window
  // bit.
  const Qt::WindowType type = w->windowType();
  return (type == Qt::Window || type == Qt::Dialog) && !(w->windowFlags() & Qt::FramelessWindowHint);
}

bool isSheet(const QWidget* w) { return w->parentWidget() && w->windowModality() == Qt::WindowModal; }

bool hasSheet(const QWidget* w) {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible() && top->parentWidget() == w && top->windowModality() == Qt::WindowModal) return true;
  return false;
}

// Takes the first suitable window in Qt's order. Null means that the card has to stand free.
QWidget* chooseHost() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == gCard || !w->isVisible() || w->isMinimized() || !titled(w) || qobject_cast<KXUpdateCardPanel*>(w) ||
        isSheet(w))
      continue;
    // A window that already carries a sheet is passed over, so that the card is not stacked on
    // another question.
    if (hasSheet(w)) continue;
    return w;
  }
  return nullptr;
}

// The newer build is already on disk, so only a relaunch is left. It happens at once when nobody
// would be disturbed or no question is wanted; otherwise the card asks.
void newerBuildRule(const QString& version) {
  const platform::Defaults& d = KXUpdate::defaults();
  if (!KXUpdate::Prefs::autoInstall.coerced(d)) return;
  if (!isInUse() || KXUpdate::installsWithoutAsking()) {
    KXUpdate::relaunchIntoInstalledBuild(false);
    return;
  }
  presentCard(version, false, true);
}
}  // namespace

bool adopted() { return gAdopted; }
QString appName() { return gAppName; }
KXUpdateCardPanel* cardWindow() { return gCard; }
QWidget* cardHost() { return gHost; }

void adopt(const std::optional<QString>& name, const std::optional<QUrl>& notesURL, std::function<QColor()> accent,
           std::function<bool()> inUse, bool addMenu) {
  // A second pass would wrap the hooks again, and each event would then be handled twice.
  if (gAdopted) return;
  gAdopted = true;
  gAppName = name.value_or(bundleName());
  gNotesURL = notesURL;
  if (accent) gAccent = std::move(accent);
  gExtraInUse = std::move(inUse);
  gAddMenu = addMenu;

  KXUpdate::Hooks& hooks = KXUpdate::engine().hooks;
  hooks.shouldDeferInstall = [] { return isInUse(); };
  // Each earlier hook is copied before it is replaced and is called first, so handlers set before
  // adopt() keep working.
  auto pending = hooks.onPendingUpdate;
  hooks.onPendingUpdate = [pending](const QString& v) {
    if (pending) pending(v);
    KXUpdate::onMain([v] { presentCard(v, false, false); });
  };
  auto newer = hooks.onNewerBuildInstalled;
  hooks.onNewerBuildInstalled = [newer](const QString& v) {
    if (newer) newer(v);
    newerBuildRule(v);
  };
  auto just = hooks.onJustUpdated;
  hooks.onJustUpdated = [just](const QString& v) {
    if (just) just(v);
    KXUpdateToastPanel::show(gAppName, v, gNotesURL);
  };

  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app) {
    auto* watcher = new Watcher(app);
    app->installEventFilter(watcher);
    QObject::connect(app, &QGuiApplication::focusWindowChanged, watcher, [watcher] { watcher->poke(); });
    QObject::connect(app, &QGuiApplication::applicationStateChanged, watcher, [](Qt::ApplicationState s) {
      refreshInUseSnapshot();
      if (s == Qt::ApplicationActive) ensureMenu();
    });
    // Catches what sends no window event, such as a changed answer from gExtraInUse.
    auto* timer = new QTimer(app);
    QObject::connect(timer, &QTimer::timeout, timer, [] { refreshInUseSnapshot(); });
    timer->start(30 * 1000);
    // Once the launch has finished.
    QTimer::singleShot(0, app, [] {
      refreshInUseSnapshot();
      ensureMenu();
    });
  }
  KXUpdate::joinQuitPath();
  refreshInUseSnapshot();
  KXUpdate::onMain([] { ensureMenu(); });
  if (qEnvironmentVariable("KX_UPDATE_PREVIEW_CARD") == QLatin1String("1") && app)
    QTimer::singleShot(800, app, [] { presentCard(QStringLiteral("9.9.9"), true, false); });
  if (qEnvironmentVariable("KX_UPDATE_PREVIEW_TOAST") == QLatin1String("1"))
    KXUpdateToastPanel::show(gAppName, QStringLiteral("9.9.9"), gNotesURL);
}

// ---- in use -----------------------------------------------------------------------------------

bool inUseRule(bool snapshot, std::optional<qint64> idleMs, const std::function<bool()>& heldAwake) {
  // Idle for 10 minutes (600000 ms) is in use; 20 minutes (1200000 ms) only if the display is held
  // awake; exactly 60 minutes is not in use either way. heldAwake is called only between the two
  // limits.
  if (!snapshot) return false;
  if (!idleMs || *idleMs < 0) return true;
  if (*idleMs < 900LL * 1000) return true;
  return *idleMs < 3600LL * 1000 && heldAwake && heldAwake();
}

bool inUseSnapshot() {
  QMutexLocker lock(&snapshotLock());
  return gSnapshot;
}

bool displayHeldAwake() { return heldReader ? heldReader() : platform::Idle::displayHeldAwake(); }

bool isInUse() {
  if (!inUseSnapshot()) return false;
  const std::optional<qint64> idle = idleReader ? idleReader() : platform::Idle::idleMs();
  return inUseRule(true, idle, [] { return displayHeldAwake(); });
}

void refreshInUseSnapshot() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // Without a GUI application the last value stays, which at the start is false.
  if (!app) return;
  // Active and not hidden: the focus is in a window of ours that is still on screen.
  const QWindow* focus = QGuiApplication::focusWindow();
  bool value = QGuiApplication::applicationState() == Qt::ApplicationActive && focus && focus->isVisible() &&
               !(focus->windowStates() & Qt::WindowMinimized);
  if (!value) {
    // The card is skipped here, so that merely lying on the screen it does not count as use.
    const QWindow* card = gCard ? gCard->windowHandle() : nullptr;
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (w == card || !w->isVisible() || (w->windowStates() & Qt::WindowMinimized)) continue;
      const Qt::WindowType type = w->type();
      if ((type != Qt::Window && type != Qt::Dialog) || (w->flags() & Qt::FramelessWindowHint)) continue;
      // Covered by other windows, it is not exposed: the person is not looking at it.
      if (w->isExposed()) {
        value = true;
        break;
      }
    }
  }
  // Called before the lock is taken: the mutex is not recursive, and a callback that asks isInUse
  // would otherwise deadlock.
  if (!value && gExtraInUse) value = gExtraInUse();
  QMutexLocker lock(&snapshotLock());
  gSnapshot = value;
}

// ---- the card ---------------------------------------------------------------------------------

void presentCard(const QString& version, bool devPreview, bool relaunchOnly) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;
  const bool pending = relaunchOnly || KXUpdate::hasPendingUpdate();
  const QString shown = KXUpdate::Prefs::cardShownVersion.coerced();
  bool critical = false;
  {
    // Copied out under the engine's lock, which is released before any window is built.
    KXUpdate::Engine& e = KXUpdate::engine();
    QMutexLocker lock(&e.stateLock);
    critical = e.state.pendingMetaCritical;
  }
  // Returns before cardShownVersion is written, so a version turned away because a card is up can
  // still be shown later.
  if (gCard) return;
  if (!devPreview) {
    if (!pending) return;
    // Each version is offered once: after a card for 2.1.0, another call for 2.1.0 stops here
    // unless the update is critical.
    if (shown == version && !critical) return;
    KXUpdate::Prefs::cardShownVersion.set(version);
  }
  KXUpdateFinger::watch();

  QWidget* host = chooseHost();
  auto* panel = new KXUpdateCardPanel(host);
  auto later = [] { dismissCard(); };
  // The card goes first, so that no sheet is left attached when the relaunch or install begins. A
  // preview ends there.
  auto now = [devPreview, relaunchOnly] {
    dismissCard();
    if (devPreview) return;
    if (relaunchOnly) KXUpdate::relaunchIntoInstalledBuild(true);
    else KXUpdate::installPendingNow();
  };
  auto* view =
      new KXUpdateCardView(gAppName, version, gAccent, QApplication::windowIcon(), later, now, gNotesURL, panel);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  panel->setAccessibleName(gAppName + " " + version + " is ready");
  panel->onDismiss = [] { dismissCard(); };
  gCard = panel;
  // However the card ends (its sheet ends, or a quit closes it), it is no longer up.
  QObject::connect(panel, &QDialog::finished, panel, [panel] {
    // False when dismissCard ended the card, as it has already cleared gCard and deletes the panel
    // itself.
    if (gCard == panel) {
      gCard = nullptr;
      gHost = nullptr;
      panel->deleteLater();
    }
  });
  KXUpdate::trace(QStringLiteral("update card shown for v%1").arg(version));
  if (host) {
    gHost = host;
    panel->setWindowModality(Qt::WindowModal);
    panel->show();
    return;
  }
  // Free-standing: centred, without taking the focus from whatever the person is doing.
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  // The size must be final before centring: a 400 by 300 panel has its centre at (199, 149), so on
  // a screen centred at (960, 540) it moves to (761, 391).
  panel->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    panel->move(screen->availableGeometry().center() - panel->rect().center());
  panel->show();
}

void dismissCard() {
  QPointer<KXUpdateCardPanel> card = gCard;
  if (!card) return;
  QWidget* host = gHost;
  // Cleared before the card is closed, so that the finished handler and any nested dismissCard
  // find nothing left to do.
  gCard = nullptr;
  gHost = nullptr;
  card->onDismiss = nullptr;
  if (host && card->parentWidget() == host) card->done(QDialog::Rejected);
  else card->close();
  // Deferred, because this may be running from a button inside the card.
  card->deleteLater();
}

// ---- menus ------------------------------------------------------------------------------------

void setMenuTargets(std::function<QList<QMenu*>()> targets) { gMenuTargets = std::move(targets); }

void ensureMenuIn(QMenu* menu) {
  // A build that cannot update says so once, in its Help menu's status line.
  if (!menu || !KXMenuController::buildUpdates()) return;
  // The submenu's text marks a finished menu, which makes repeated calls harmless. An existing
  // check item is reused and only the submenu is added after it.
  QList<QAction*> actions = menu->actions();
  for (QAction* a : actions)
    if (a->text() == QLatin1String("Software Update")) return;
  qsizetype c = -1;
  for (qsizetype i = 0; i < actions.size(); ++i)
    if (actions[i]->text().startsWith(QLatin1String("Check for Update"))) {
      c = i;
      break;
    }
  if (c < 0) {
    qsizetype a = -1;
    for (qsizetype i = 0; i < actions.size(); ++i)
      if (actions[i]->text().startsWith(QLatin1String("About")) || actions[i]->property(kItemsAfterProperty).toBool()) {
        a = i;
        break;
      }
    auto* check = new QAction(QStringLiteral("Check for Updates") + kEllipsis, menu);
    QObject::connect(check, &QAction::triggered, &KXMenuController::shared(), &KXMenuController::checkNow);
    // With About at index 0 of five actions, the check item goes before the old index 1 and the
    // submenu before index 2 of the new list. With neither About nor the property, a is -1 and the
    // item goes first. A null position appends.
    menu->insertAction(a + 1 < actions.size() ? actions[a + 1] : nullptr, check);
    c = a + 1;
    // The earlier list is a copy without the new item; c would point at the wrong neighbour in it.
    actions = menu->actions();
  }
  QAction* submenu = KXStandard::updateSubmenu(gAppName, menu);
  menu->insertAction(c + 1 < actions.size() ? actions[c + 1] : nullptr, submenu);
}

void ensureMenu() {
  // Safe to repeat, and called again on each activation, so a menu rebuilt without the items gets
  // them back.
  if (!gAddMenu || !gMenuTargets || !QCoreApplication::instance()) return;
  for (QMenu* m : gMenuTargets()) ensureMenuIn(m);
}

QString bundleName() {
  const QMap<QString, QString> info = KXUpdate::runningInfo();
  if (info.contains(QStringLiteral("CFBundleDisplayName"))) return info.value(QStringLiteral("CFBundleDisplayName"));
  if (info.contains(QStringLiteral("CFBundleName"))) return info.value(QStringLiteral("CFBundleName"));
  // Only the last suffix is dropped: "My.Tool.app" gives "My.Tool".
  return QFileInfo(KXUpdate::bundlePath()).completeBaseName();
}

}  // namespace KXUpdateExperience
