#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class QAction;
class QCheckBox;
class QLabel;
class QMenu;

// The target of every update and help menu item: keeps the switches and the status line
// current. One instance for the process; it joins the status hook when it is made.
class KXMenuController : public QObject {
  Q_OBJECT
 public:
  // One per process: every update and help menu item of every window has this one target.
  static KXMenuController& shared();

  std::optional<QString> websiteURL;
  std::optional<QString> releaseNotesURL;
  std::optional<QString> supportEmail;
  QString appName;
  // The last status line item built; status reports retitle it.
  QPointer<QAction> statusMenuItem;

  // "Update v… ready: choose Check for Updates to install", or the automatic/manual line; in a
  // build that cannot update, that it cannot.
  static QString statusLine();
  // Whether this build was made with what updating needs: a key, an https feed address and
  // pinned keys. Without them no update item but the status line is shown.
  static bool buildUpdates();
  // The action names the switch items carry (QAction::data), as the menu refresh finds them.
  static bool isSwitchAction(const QString& name);

 public slots:
  void checkNow();
  void updToggleMaster();
  void updToggleCheck();
  void updToggleDownload();
  void updToggleInstall();
  void updToggleSilent();
  void openHelp();
  void openReleaseNotes();
  void openWebsite();
  void contactSupport();
  // Before a menu opens: the "Software Update" menu reads its switches again.
  void menuNeedsUpdate(QMenu* menu);

 private:
  KXMenuController();
};

// Menu builders.
namespace KXStandard {
// A new menu titled "Help": "<name> Help", "What's New", "<name> Website", "Contact Support…",
// then "Check for Updates…" and the status line, each only when its address is given, with a
// separator between groups.
QMenu* helpMenu(const QString& appName, const std::optional<QString>& website,
                const std::optional<QString>& supportEmail, const std::optional<QString>& releaseNotes);
// An item "Software Update" whose submenu holds the automatic switches.
QAction* updateSubmenu(const QString& appName, QObject* parent);
// "Check for Updates…" and the status line (only the line in a build that cannot update).
void appendUpdateItems(QMenu* menu);
// The state a switch item shows.
bool switchState(const QString& action);
}  // namespace KXStandard

// The same switches as a settings pane (this application places it nowhere).
class KXUpdateControls : public QWidget {
  Q_OBJECT
 public:
  explicit KXUpdateControls(const QString& appName, QWidget* parent = nullptr);
  void refresh();

  QCheckBox* master;
  QCheckBox* check;
  QCheckBox* download;
  QCheckBox* install;
  QCheckBox* silent;
  QLabel* status;
  // Under the boxes while the last change could not be saved ("Could not save this setting: …").
  QLabel* unsaved;
  const QString appName;

 public slots:
  void masterToggled();
  void anyToggled();
  void checkNow();

 private:
  void noteSaved(bool saved);
};
