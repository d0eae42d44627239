#pragma once
#include <QObject>
#include <optional>

class QSocketNotifier;
struct xcb_connection_t;

namespace platform {

// The application in front, as the window system tells it. On X11 it is the process that owns
// the root window's _NET_ACTIVE_WINDOW (its _NET_WM_PID); changes of that property are
// reported. A Wayland or offscreen session shows nobody in front.
class FrontApp : public QObject {
  Q_OBJECT
 public:
  // One per process: the session has one application in front.
  static FrontApp& shared();
  ~FrontApp() override;

  // Whether the window system tells us who is in front.
  bool available() const { return conn_ != nullptr; }
  // The process in front; nothing when unknown or nobody.
  std::optional<qint64> frontPid() const;

 signals:
  void changed();

 private:
  FrontApp();
  void readEvents();
  unsigned atom(const char* name) const;

  xcb_connection_t* conn_ = nullptr;
  unsigned root_ = 0;
  unsigned activeAtom_ = 0;
  unsigned pidAtom_ = 0;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace platform
