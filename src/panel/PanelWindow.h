#pragma once
#include <QElapsedTimer>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/TidewickSection.h"
#include "panel/MenuBarPanelAnchor.h"

class AppModel;
class PanelView;

// The window the tray panel lives in. On X11 it is a frameless tool window placed against the
// clicked spot (MenuBarPanelAnchor); on Wayland, where a client cannot place its windows, it is
// a normal window titled "Tidewick" that the compositor places. Neither is a Qt popup, which
// assistive technology never sees: the panel takes the activation and the keyboard focus
// (its first control) when it opens. Escape closes it, and so does losing the activation once
// it had it, which is what a click elsewhere does. It deletes itself when it closes. Its
// "tidewickTrayPanel" property marks it as the tray panel, and the window commands' popover
// mark makes Ctrl+W hide it as they hide a popover.
class PanelWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kMarker = "tidewickTrayPanel";
  enum class Kind { popup, window };
  // Wayland platforms get a normal window, every other one the popup.
  static Kind kindFor(const QString& platformName);

  PanelWindow(AppModel& model, std::function<void(TidewickSection)> openWindow,
              std::optional<MenuBarPanelAnchor::Anchor> anchor, Kind kind);
  PanelView* view() const { return view_; }
  Kind kind() const { return kind_; }
  // Sizes the window to the panel and, as a popup, moves it to its place.
  void place();
  // The activation came or went (public for tests; the window's own events call it).
  void activationChanged(bool active);
  // Gives the focus to the panel's first control that Tab reaches; when the window is not yet
  // active, that control takes it on activation.
  void focusFirstControl();

 signals:
  void closed();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void changeEvent(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  PanelView* view_;
  Kind kind_;
  std::optional<MenuBarPanelAnchor::Anchor> anchor_;
  bool wasActive_ = false;
  bool closing_ = false;
  // Where the window was last asked to be, and whether it was already put back there once.
  std::optional<QPoint> asked_;
  bool putBack_ = false;
};

// The tray icon's left click: opens a fresh panel, or closes the open one. The click that
// closed a popup (a click outside it, on the icon) arrives again as an activation: within
// 0.3 s of a close a click does nothing.
class PanelToggle : public QObject {
  Q_OBJECT
 public:
  static constexpr int kReopenGuardMs = 300;
  struct Hooks {
    std::function<void(TidewickSection)> openWindow;  // the main window at a page
    std::function<void()> beforeOpen;                 // settles the finger state
    std::function<QRect()> iconGeometry;              // the tray icon in Qt's frame, empty when unknown
    // The way the tray holding the icon runs, when it tells.
    std::function<std::optional<Qt::Orientation>()> trayOrientation;
  };
  PanelToggle(AppModel& model, Hooks hooks, QObject* parent = nullptr);
  ~PanelToggle() override;
  void toggle();
  PanelWindow* window() const { return window_; }
  bool shown() const;
  // Tests choose the kind; by default the platform decides.
  void setKind(PanelWindow::Kind kind) { kind_ = kind; }
  // Tests: the monotonic clock (milliseconds) the guard is measured on.
  using Clock = std::function<qint64()>;
  void setClock(Clock clock) { clock_ = std::move(clock); }

 private:
  qint64 now() const;
  AppModel& model_;
  Hooks hooks_;
  QPointer<PanelWindow> window_;
  std::optional<qint64> closedAt_;
  std::optional<PanelWindow::Kind> kind_;
  Clock clock_;
};
