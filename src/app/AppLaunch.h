#pragma once
#include <QStringList>
#include <QUrl>
#include <functional>

class AppModel;
class PanelToggle;
class QObject;
class QMenu;
class QMenuBar;
namespace platform {
class StatusItem;
}

#include "core/TidewickSection.h"

// What the application does once launching has finished, on the model's side: the live model
// and its start, notification clicks, the permission explainer, the tray icon, and the URLs
// that later launches hand over.
namespace AppLaunch {
// Called once from the delegate's did-finish-launching.
void didFinishLaunching();
// Called with the arguments of every forwarded launch (element 0 is the program).
void open(const QStringList& args);
// How a click or a menu brings up a page of the main window; unset, only the model's
// section request is made. The delegate sets it for its lifetime with a platform::ScopedOverride.
std::function<void(TidewickSection)>& showHook();

// Today, Packages and Alerts (Ctrl+1..3), Settings… (Ctrl+,) when asked, then Refresh (Ctrl+R);
// each acts for as long as context lives.
void addSectionItems(QMenu* menu, QObject* context, bool withSettings);
// The View menu, after the application and Edit menus, and Settings… in the application menu
// unless an item there already answers Ctrl+,.
void installAppMenuItems(QMenuBar* bar);

// Whether a tray host is on the bus now (a StatusNotifierWatcher, also one that came later). The
// item shows only once presence asks for it, so taskbar only never registers one.
bool hasTray();
platform::StatusItem* tray();
// The tray item's menu, while there is an item.
QMenu* trayMenu();
// Takes the tray item off the bus with its menu and panel; the delegate's end calls it.
void removeTray();
// The tray panel's toggle, while there is a tray.
PanelToggle* panel();
// Shows or hides the tray icon, when there is one.
void setTrayVisible(bool on);
bool trayShown();

// The tray glyph's state: news while alerts are unseen or the package review has something
// for today or late.
bool hasNews(const AppModel& model);
QString toolTip(bool news);
// Calls apply now and whenever the news state changes, for as long as context lives.
void bindGlyph(AppModel& model, QObject* context, std::function<void(bool news)> apply);

// Whether the demo token of scripts/run may sign in: only under a test profile whose own
// defaults point the model at a service on this machine.
bool acceptsDemoToken(bool profileActive, bool baseStored, const QUrl& base);

// A click on a notification with this payload: the alert's web page, or the Alerts page.
void notificationClicked(const QVariantMap& userInfo);
}  // namespace AppLaunch
