#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "system/AboutPanel.h"

class PresenceMenuTarget;
class QMainWindow;
class QMenu;
class QMenuBar;
class QWidget;
namespace platform {
class Defaults;
}

// Where Tidewick shows itself, as the user chooses: in the tray, with a taskbar entry only while
// one of its windows is open, or in the taskbar all the time with no tray icon. Stored as an
// integer under Settings::appPresence.
enum class PresenceChoice { menuBar = 0, dockOnly = 1 };

namespace PresenceChoices {
inline constexpr PresenceChoice all[] = {PresenceChoice::menuBar, PresenceChoice::dockOnly};
inline int rawValue(PresenceChoice c) { return int(c); }
// The picker's and the menu's name of a choice.
QString title(PresenceChoice c);
}  // namespace PresenceChoices

// Whether a person brought the application forward. A program with no window cannot become
// active on Linux, so every launch counts as a person's unless it carries a mark: the autostart
// entry's TIDEWICK_LOGIN_LAUNCH=1 or the updater's relaunch KX_BACKGROUND_LAUNCH=1. A marked
// launch waits 1.5 s for the application to become active.
namespace PersonGate {
inline constexpr int kWaitMs = 1500;
enum class Mark { none, login, background };
// Read once from the environment, which then no longer carries the marks (so nothing we start
// inherits them).
Mark launchMark();
inline bool markedLaunch() { return launchMark() != Mark::none; }
// Runs `show` at once when the application is active, the launch was forwarded by a person's
// second launch, or the launch was not marked; else runs `show` on activation within 1.5 s, or
// `otherwise` (when given) when the wait ends first. Exactly one of them runs, at most once.
void whenPersonOpened(const std::function<void()>& show, const std::function<void()>& otherwise = {},
                      bool forwarded = false);

// What the gate reads, which tests replace under a platform::ScopedOverride: the launch's mark
// (empty until first read from the environment) and whether the application is active (empty
// means asking the application). Hooks, not members: both belong to the process, the mark taken
// once from its environment and the activation from its one application object.
std::optional<Mark>& launchMarkHook();
std::function<bool()>& activeProbeHook();
bool active();
// Whether a marked launch still waits for activation (tests wait for the wait to end).
bool waiting();
}  // namespace PersonGate

// Presence: the activation policy, the tray icon's visibility, what closing the main window
// does, the main menu, and whether a window opens at launch or on a second launch. The delegate
// hands it its hooks, then calls launch() at will-finish-launching, didFinishLaunching() near the
// end of launching, reopen() for a second launch without a URL, and applyPolicy() whenever it
// has shown the main window. Main thread only.
class AppPresence : public QObject {
  Q_OBJECT
 public:
  static constexpr int kLoginRaceSeconds = 30;

  // The process's instance, on Profile::captureSuiteOrStandard(); one per process, as the
  // application's activation policy and main menu are.
  static AppPresence& shared();
  // Reads the stored choice from `store` (tests make their own instances).
  explicit AppPresence(platform::Defaults& store, QObject* parent = nullptr);
  ~AppPresence() override;

  // Hooks, set by the delegate before launch(); each captures the delegate weakly. Callbacks, not
  // signals: presence acts through the one owner of the window and tray, and asks it a question.
  std::function<void()> openMainWindow;
  std::function<void()> openSettings;
  std::function<void(bool)> setStatusItemVisible;
  // Whether a tray icon shows now; a marked launch without one opens the window minimised, so
  // that no copy runs unseen.
  std::function<bool()> statusItemShown;
  std::function<void()> openMainWindowMinimized;

  // The bundle's display name, else its name, else the application's name, else "App".
  QString appName() const { return appName_; }
  bool openWindowOnFirstRun = true;
  // What the about panel shows; the name, version and build start as the bundle gives them.
  AboutDetails about;
  PresenceChoice choice() const { return choice_; }
  // Whether a tray host is there to show the icon. Without one Tidewick acts as taskbar only
  // whatever the choice, so that closing its window never leaves it running unseen.
  void setTrayHostPresent(bool present);
  bool trayHostPresent() const { return trayHost_; }
  // The choice as it acts now: taskbar only while no tray host exists.
  PresenceChoice effectiveChoice() const { return trayHost_ ? choice_ : PresenceChoice::dockOnly; }

  void launch();
  void didFinishLaunching();
  void reopen();
  void applyPolicy();
  void set(PresenceChoice c);
  // Titled windows (normal windows and dialogs with a title bar) that are shown or minimised.
  int visibleWindowCount() const;

  // The main menu, built in launch() and attached to the main window once it exists.
  QMenuBar* mainMenu() const;
  QMenu* helpMenu() const;
  QMenu* windowMenu() const;
  QMenu* showInMenu() const;
  PresenceMenuTarget& menuTarget() const { return *target_; }
  // Gives the main window the menu bar and the close rule of the choice: taskbar only
  // minimises the window instead of closing it.
  void attach(QMainWindow* window);
  // Ends the main menu with the application's Help menu, which the menu bar then owns; the
  // answer to helpMenuWanted(). Without a main menu the menu is dropped.
  void addHelpMenu(QMenu* help);

  // Tests replace the monotonic clock (milliseconds).
  using Clock = std::function<qint64()>;
  void setClock(Clock clock);

 signals:
  // After every change of the choice, and of whether a tray host exists.
  void appPresenceChanged();
  // launch() is building the main menu, which ends with the Help menu: whoever builds that menu
  // (src/app, which adds the updater's items) answers at once with addHelpMenu(). Without an
  // answer the main menu has no Help menu.
  void helpMenuWanted(const QString& appName);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void installMainMenu();
  QMenu* buildShowInMenu();
  void startWatchingWindows();
  void windowsChanged();
  void hideWindows();

  platform::Defaults& store_;
  QString appName_;
  PresenceChoice choice_ = PresenceChoice::menuBar;
  bool trayHost_ = true;
  bool launched_ = false;
  Clock clock_;
  qint64 launchedAt_ = 0;
  bool watching_ = false;
  bool policyQueued_ = false;
  // Set while a quit asks every window to close; cleared when the quit was refused.
  bool quitting_ = false;
  QPointer<QMenuBar> menuBar_;
  QPointer<QMenu> helpMenu_, windowMenu_, showInMenu_;
  // Held as a widget: it is compared with every closing object, also one half destroyed.
  QPointer<QWidget> attached_;
  PresenceMenuTarget* target_;
};

// The target of the presence menu items; each presence object has one.
class PresenceMenuTarget : public QObject {
  Q_OBJECT
 public:
  // The shared presence object's target (one per process, as that object is).
  static PresenceMenuTarget& shared();
  explicit PresenceMenuTarget(AppPresence& presence, QObject* parent = nullptr)
      : QObject(parent), presence_(presence) {}
  // Tag 0 picks the tray, tag 1 taskbar only; any other tag does nothing.
  void pick(int tag);
  void openWindow();
  void openSettings();
  // Checks the item of the current choice.
  void menuNeedsUpdate(QMenu* menu);

 private:
  AppPresence& presence_;
};
