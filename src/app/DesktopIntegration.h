#pragma once
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QVariantMap>
#include <optional>

#include "core/TidewickSection.h"

class AppModel;
class PanelToggle;
class QMenu;
class QMenuBar;
class QSystemTrayIcon;
namespace platform {
class StatusItem;
class XEmbedTray;
}  // namespace platform

// Where the desktop reaches Tidewick: the tray item (a StatusNotifierItem, or Qt's tray icon
// where only an X11 tray serves) with its menu and panel, the pages of the View menu, and clicks
// on notifications. A click that asks for a page of the main window comes out as showRequested;
// whoever owns the window connects it. Owns the tray for its lifetime. Main thread only.
class DesktopIntegration : public QObject {
  Q_OBJECT
 public:
  explicit DesktopIntegration(AppModel& model, QObject* parent = nullptr);
  // Takes the tray item off the bus with its menu and panel.
  ~DesktopIntegration() override;

  // Makes the tray item (none while prohibited). It waits for a tray host, also one that starts
  // later or restarts; it shows only once presence asks, so taskbar only never registers one.
  void installTray();
  // Takes the tray item off the bus with its menu and panel; the next launch judges afresh
  // whether a tray host is there.
  void removeTray();

  // Today, Packages and Alerts, Settings… in the tray's menu, then Refresh; each acts for as long
  // as context lives. The main window's View menu names their keys (Ctrl+1..3, Ctrl+R), which work
  // only there; the tray's menu names none.
  enum class SectionMenu { tray, view };
  void addSectionItems(QMenu* menu, QObject* context, SectionMenu kind);
  // The View menu, after the application and Edit menus, and Settings… in the application menu
  // unless an item there already answers Ctrl+,.
  void installAppMenuItems(QMenuBar* bar);

  // Whether a tray host is on the bus now (a StatusNotifierWatcher, also one that came later).
  bool hasTray() const;
  platform::StatusItem* tray() const;
  // The tray item's menu, while there is an item.
  QMenu* trayMenu() const;
  // The tray panel's toggle, while there is a tray.
  PanelToggle* panel() const;
  // Shows or hides the tray icon, when there is one.
  void setTrayVisible(bool on);
  bool trayShown() const;
  // The tray icon in the notice kit's frame (bottom-left origin over the whole desktop), when the
  // desktop tells where it is.
  std::optional<QRectF> trayFrame() const;

  // A click on a notification with this payload: the alert's web page, or the Alerts page.
  void notificationClicked(const QVariantMap& userInfo);

 signals:
  // A click, a menu item or a notification asks for this page of the main window.
  void showRequested(TidewickSection section);

 private:
  QRect iconGeometry() const;
  bool xembedTrayThere() const;
  void setGlyph(bool news);
  void showXEmbedIconWhereNeeded();
  void trayHostsChanged();

  AppModel& model_;
  QPointer<platform::StatusItem> item_;
  QPointer<QMenu> menu_;
  QPointer<PanelToggle> panel_;
  // An X11 tray (XEmbed), and Qt's own tray icon shown in it while no StatusNotifierWatcher serves.
  QPointer<platform::XEmbedTray> xembedTray_;
  QPointer<QSystemTrayIcon> xembedIcon_;
};
