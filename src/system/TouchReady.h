#pragma once
#include <QHash>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

class QAbstractScrollArea;
class QEvent;
class QMouseEvent;
class QWidget;
class QWindow;
namespace platform {
class SerialQueue;
}

// Makes touch screens and pens usable in ordinary widgets. Qt turns a finger or a pen into
// left-button mouse events; left alone, a finger cannot right-click and a drag over a list
// selects instead of scrolling. One application event filter holds each touch press back until
// it knows what the finger does: a tap is delivered as the press and its release, a long press
// becomes a right-click (so context menus open), and a drag over a scroll area scrolls it. It
// also remembers whether the last press came from a finger or a pen, which TouchDensity follows,
// and keeps a small log file of what it did.
class TouchReady : public QObject {
  Q_OBJECT
 public:
  // A widget with this object name handles its own drags: drag scrolling stops there.
  static constexpr const char* kOwnsDrag = "TouchReady.ownsDrag";
  static constexpr double kDragThreshold = 8;
  static constexpr int kLongPressMs = 500;
  static constexpr int kWheelQuietMs = 150;
  static constexpr int kLoopReplays = 20;
  static constexpr int kLoopPauseMs = 3000;
  static constexpr qint64 kLogLimit = 512000;
  static constexpr int kNameLimit = 48;

  // One per process: it is the application's one event filter for touch and pen input.
  static TouchReady& shared();

  // Installs the filter on the application once; later calls change nothing.
  static void install(const QString& app, bool longPressMenus, bool dragScroll);
  bool installed() const { return installed_; }

  // Whether the last left press came from a finger or a pen.
  static bool fingerInUse() { return shared().finger_; }
  // Records the kind of the last press; a change emits fingerChanged from the event loop.
  void setFinger(bool on);

  // A mouse event Qt made from a finger or a pen.
  static bool touchLike(const QMouseEvent* e);

  // Appends one line to the touch log (rate limits below), off the main thread.
  void log(const QString& line);
  static QString logPath();
  // Waits until every line queued so far is written (tests and shutdown).
  void flushLog();

  // Letters, digits, "_" and "-" only, at most 48 of them.
  static QString sanitize(const QString& s);
  static QString className(const QObject* o);
  static QString windowState(const QWindow* w);

  // The monotonic clock in milliseconds; tests replace it. Whatever was timed by the clock
  // before is forgotten.
  using Clock = std::function<qint64()>;
  void setClock(Clock clock);
  // Tests: back on the real clock with nothing held, counted, paused or rate-limited, as just
  // after install, so one test's touches never reach into the next.
  void resetForTests();

 signals:
  void fingerChanged(bool finger);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TouchReady();
  ~TouchReady() override;
  bool handle(QWindow* window, QMouseEvent* e);
  void reset();
  void fireLongPress();
  void replay(const std::vector<QEvent*>& events);
  QAbstractScrollArea* scrollTarget() const;
  void scroll(QAbstractScrollArea* area, const QPointF& point);
  qint64 now() const { return clock_(); }

  bool installed_ = false;
  QString appName_ = QStringLiteral("App");
  bool longPressMenus_ = true;
  bool dragScroll_ = true;
  bool finger_ = false;

  // The touch press held back (and a double-click that came with it), owned until posted.
  std::vector<QEvent*> held_;
  QPointF heldAt_;
  QPointer<QWindow> heldWindow_;
  QPointer<QWidget> heldView_;
  QTimer longPress_;
  bool consumed_ = false;
  QPointer<QAbstractScrollArea> scrolling_;
  QPointF lastDragPoint_;
  qint64 lastScrollEvent_ = -1000000;
  // Events we posted back, known on their return by address.
  QSet<const QEvent*> replaying_;
  std::vector<qint64> replayTimes_;
  qint64 tripUntil_ = 0;

  QHash<QString, qint64> lastLines_;
  Clock clock_;
  std::unique_ptr<platform::SerialQueue> logQueue_;
};
