#pragma once
#include <QObject>
#include <memory>

class QSocketNotifier;
struct xcb_connection_t;

namespace platform {
namespace xcb {
class SelectionOwner;
}

// Whether an X11 system tray is there (the XEmbed trays of i3bar, tint2, stalonetray): the
// _NET_SYSTEM_TRAY_S<n> selection of the display's screen has an owner. A tray that starts
// later, restarts or leaves is reported. Off X11 there is never one. Main thread only.
class XEmbedTray : public QObject {
  Q_OBJECT
 public:
  explicit XEmbedTray(QObject* parent = nullptr);
  ~XEmbedTray() override;

  bool available() const;

 signals:
  void availableChanged(bool available);

 private:
  void readEvents();
  void lookForOwner();

  xcb_connection_t* conn_ = nullptr;
  unsigned root_ = 0;
  std::unique_ptr<xcb::SelectionOwner> tray_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace platform
