#pragma once
#include <QDBusConnection>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <functional>

class QAction;
class QDBusServiceWatcher;

namespace platform {

class StatusNotifierObject;
class StatusMenuObject;

// The tray item: a StatusNotifierItem of our own with its menu exported as com.canonical.dbusmenu.
// While it is visible it is registered with the StatusNotifierWatcher whenever one is on the bus,
// also with one that appears after the item was made or comes back after its host restarted;
// hostAvailable() and its signal tell the layers above whether a tray can show it at all.
// Main thread only.
class StatusItem : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";

  // `id` names the application to the host; `title` is what the host may show for it.
  StatusItem(const QString& id, const QString& title, const QDBusConnection& bus = QDBusConnection::sessionBus(),
             QObject* parent = nullptr);
  ~StatusItem() override;

  // A StatusNotifierWatcher is on the bus: a tray host can show the item.
  bool hostAvailable() const { return hostAvailable_; }
  // The watcher accepted the item and has not gone since.
  bool registered() const { return registered_; }

  void setVisible(bool on);
  bool isVisible() const { return visible_; }

  // The icon by name from the desktop's theme, or from the hicolor theme under themePath (empty:
  // the installed theme), with pixmaps for hosts that draw the pixels they are given.
  void setIcon(const QString& name, const QString& themePath, const QList<QImage>& pixmaps);
  QString iconName() const { return iconName_; }
  QString iconThemePath() const { return themePath_; }
  QList<QImage> pixmaps() const { return pixmaps_; }

  void setToolTip(const QString& text);
  QString toolTip() const { return toolTip_; }

  // The menu the host shows: `actionsOf` gives the current entries of a menu object, `source` or
  // the submenu of one of its entries; their action events (added, removed, changed) mark the
  // exported layout as new.
  using ActionsOf = std::function<QList<QAction*>(QObject* menu)>;
  void setMenu(QObject* source, ActionsOf actionsOf);

  // Where the host last said the item was clicked, as a small square on the screen; empty until then.
  QRect geometry() const { return geometry_; }
  // The bus name the item is exported under while visible (empty while hidden).
  QString serviceName() const { return service_; }

 signals:
  // A primary click at this point of the screen.
  void activated(QPoint at);
  // A host that does not show the exported menu itself asks for it at this point.
  void contextMenuRequested(QPoint at);
  void hostAvailableChanged(bool available);
  // After each time a watcher accepted the item.
  void registeredChanged(bool registered);

 private:
  friend class StatusNotifierObject;
  friend class StatusMenuObject;
  void watcherAppeared();
  void watcherGone();
  void exportItem();
  void withdrawItem();
  void registerWithWatcher();
  void clickedAt(int x, int y);

  QDBusConnection bus_;
  QString id_, title_;
  QString service_;
  QString iconName_, themePath_, toolTip_;
  QList<QImage> pixmaps_;
  QRect geometry_;
  bool visible_ = false;
  bool hostAvailable_ = false;
  bool registered_ = false;
  quint64 generation_ = 0;
  QDBusServiceWatcher* watcher_;
  StatusNotifierObject* item_;
  StatusMenuObject* menu_;
};

}  // namespace platform
