#pragma once
#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>

class QWindow;

namespace platform {

// The application object's Linux side: the activation policy and the one activate() through
// which every activation goes, so that a guard can intercept it.
class App : public QObject {
  Q_OBJECT
 public:
  enum class Policy { Regular, Accessory, Prohibited };
  enum class Notice { WillBecomeActive, DidBecomeActive };

  // One per process, as its QApplication is.
  static App& shared();

  Policy policy() const { return policy_; }
  void setPolicy(Policy p) { policy_ = p; }

  // Brings the application to the front and gives it the focus: its application-modal window
  // when one runs, else the window of ours that was shown, focused or activated last (a dialog
  // just opened stays above the window it was opened over). A prohibited application is never
  // activated.
  void activate(bool ignoringOtherApps = true);
  // Brings one of our own windows to the front and gives it the focus, for a caller that
  // knows which window is wanted.
  void activateWindow(QWindow* window);
  // Asks the running copy with this pid to come forward (on Linux: our own process only).
  bool activateRunning(qint64 pid);

  // Replaces activate()/activateRunning() while set; the guard uses it. Kinds:
  // "activate(ignoringOtherApps:)", "activate()", "activate(window:)", "running".
  using Interceptor = std::function<bool(const QString& kind, qint64 pid)>;
  void setInterceptor(Interceptor i) { interceptor_ = std::move(i); }
  bool intercepting() const { return bool(interceptor_); }

  // Whether the application holds the focus now (a QGuiApplication exists and is active).
  bool isActive() const;

  // Posts an activation notice as the platform would; observers run synchronously.
  void post(Notice n);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void notice(platform::App::Notice n);
  // A top-level window of ours took the keyboard focus; nonActivating is true for windows
  // that must never take it (notice cards, toasts, helper panels).
  void windowBecameKey(bool nonActivating);

 private:
  App();
  void hookGui();
  // Puts a window first in the order of our windows as they last came forward.
  void cameForward(QWindow* window);
  Policy policy_ = Policy::Regular;
  Interceptor interceptor_;
  bool hooked_ = false;
  // Our windows, the one that came forward last first.
  QList<QPointer<QWindow>> forward_;
};

}  // namespace platform
