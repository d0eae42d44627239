#include "system/TouchReady.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointingDevice>
#include <QScrollBar>
#include <QTextEdit>
#include <QWidget>
#include <QWindow>
#include <cmath>

#include "platform/Clock.h"
#include "platform/FileAccess.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"

namespace {
QWidget* widgetOf(const QWindow* window) {
  if (!window) return nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowHandle() == window) return w;
  return nullptr;
}

bool isControl(const QWidget* w) {
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
         qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w);
}

bool isTextField(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
         qobject_cast<const QPlainTextEdit*>(w);
}

// The control the press landed on (or inside), if any.
QWidget* controlOf(QWidget* view) {
  for (QWidget* w = view; w; w = w->isWindow() ? nullptr : w->parentWidget())
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSlider*>(w) || qobject_cast<QComboBox*>(w) ||
        w->inherits("QuietButton"))
      return w;
  return nullptr;
}

// A control that names a menu by its policy: the right button raises it as for a mouse.
bool menuByPolicy(const QWidget* control) {
  const Qt::ContextMenuPolicy policy = control->contextMenuPolicy();
  return policy == Qt::CustomContextMenu || (policy == Qt::ActionsContextMenu && !control->actions().isEmpty());
}

bool leftDrag(const QMouseEvent* e) { return e->type() == QEvent::MouseMove && e->buttons().testFlag(Qt::LeftButton); }
}  // namespace

TouchReady& TouchReady::shared() {
  static TouchReady* t = new TouchReady;
  return *t;
}

TouchReady::TouchReady() : clock_(&platform::monotonicMs) {
  longPress_.setSingleShot(true);
  longPress_.setInterval(kLongPressMs);
  connect(&longPress_, &QTimer::timeout, this, [this] { fireLongPress(); });
}

TouchReady::~TouchReady() {
  for (QEvent* e : held_) delete e;
}

void TouchReady::setClock(Clock clock) {
  clock_ = clock ? std::move(clock) : Clock(&platform::monotonicMs);
  // Times read from another clock mean nothing on this one: a pause, recent replays, the last
  // wheel event and the last of each repeated line start over.
  tripUntil_ = 0;
  replayTimes_.clear();
  lastScrollEvent_ = -1000000;
  lastLines_.clear();
}

void TouchReady::resetForTests() {
  reset();
  clock_ = &platform::monotonicMs;
  lastScrollEvent_ = -1000000;
  replaying_.clear();
  replayTimes_.clear();
  tripUntil_ = 0;
  lastLines_.clear();
  if (logQueue_) flushLog();
}

void TouchReady::install(const QString& app, bool longPressMenus, bool dragScroll) {
  TouchReady& t = shared();
  if (t.installed_ || !qApp) return;
  t.installed_ = true;
  t.appName_ = app;
  t.longPressMenus_ = longPressMenus;
  t.dragScroll_ = dragScroll;
  qApp->installEventFilter(&t);
  t.log(QStringLiteral("touch.install app=%1 longPress=%2 dragScroll=%3")
            .arg(sanitize(app), longPressMenus ? "true" : "false", dragScroll ? "true" : "false"));
}

bool TouchReady::touchLike(const QMouseEvent* e) {
  const QPointingDevice* d = e ? e->pointingDevice() : nullptr;
  if (!d) return false;
  switch (d->type()) {
    case QInputDevice::DeviceType::TouchScreen:
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush: return true;
    default: return false;
  }
}

void TouchReady::setFinger(bool on) {
  if (on == finger_) return;
  finger_ = on;
  QMetaObject::invokeMethod(
      this, [this] { emit fingerChanged(finger_); }, Qt::QueuedConnection);
}

QString TouchReady::sanitize(const QString& s) {
  QString out;
  int kept = 0;
  for (char32_t c : s.toUcs4()) {
    if (kept == kNameLimit) break;
    const bool keep = c == U'_' || c == U'-' || QChar::isLetterOrNumber(c);
    if (!keep) continue;
    out += QString::fromUcs4(&c, 1);
    ++kept;
  }
  return out;
}

QString TouchReady::className(const QObject* o) {
  if (!o) return QStringLiteral("none");
  const QString name = QString::fromLatin1(o->metaObject()->className());
  const qsizetype at = name.lastIndexOf(QLatin1String("::"));
  return sanitize(at < 0 ? name : name.mid(at + 2));
}

QString TouchReady::windowState(const QWindow* w) {
  if (!w) return QStringLiteral("none");
  if (w == QGuiApplication::focusWindow() && QGuiApplication::applicationState() == Qt::ApplicationActive)
    return QStringLiteral("key");
  if (w->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) return QStringLiteral("nonactivating-panel");
  if ((w->flags() & Qt::WindowType_Mask) == Qt::Tool) return QStringLiteral("panel");
  return QStringLiteral("inactive");
}

bool TouchReady::eventFilter(QObject* watched, QEvent* event) {
  // Every press reaches the filter twice, at its window and at its widget: act at the window.
  if (!watched->isWindowType()) return false;
  auto* window = static_cast<QWindow*>(watched);
  switch (event->type()) {
    case QEvent::Wheel: lastScrollEvent_ = now(); return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: return handle(window, static_cast<QMouseEvent*>(event));
    default: return false;
  }
}

// True swallows the event.
bool TouchReady::handle(QWindow* window, QMouseEvent* e) {
  if (replaying_.remove(e)) return false;
  const bool left = e->button() == Qt::LeftButton;
  const bool touch = touchLike(e);
  if (e->type() == QEvent::MouseButtonPress && left) setFinger(touch);
  if (now() < tripUntil_) return false;

  if (touch && leftDrag(e)) {
    if (consumed_) return true;
    if (scrolling_) {
      scroll(scrolling_, e->position());
      return true;
    }
    if (held_.empty()) return false;
    const QPointF d = e->position() - heldAt_;
    if (std::hypot(d.x(), d.y()) <= kDragThreshold) return true;  // a long press stays armed
    longPress_.stop();
    const bool wheelQuiet = now() - lastScrollEvent_ > kWheelQuietMs;
    if (dragScroll_ && wheelQuiet) {
      if (QAbstractScrollArea* area = scrollTarget()) {
        scrolling_ = area;
        log("touch.scroll view=" + className(heldView_));
        for (QEvent* h : held_) delete h;
        held_.clear();
        scroll(area, e->position());
        return true;
      }
    }
    log("touch.drag view=" + className(heldView_) + " window=" + windowState(heldWindow_));
    std::vector<QEvent*> events = std::move(held_);
    held_.clear();
    events.push_back(e->clone());
    replay(events);
    return true;
  }

  if (touch && left && e->type() == QEvent::MouseButtonRelease) {
    longPress_.stop();
    if (consumed_ || scrolling_) {
      reset();
      return true;
    }
    if (held_.empty()) return false;
    // A double-click held with the press makes it the second click.
    log(QStringLiteral("touch.tap view=%1 window=%2 clicks=%3")
            .arg(className(heldView_), windowState(heldWindow_))
            .arg(held_.size() > 1 ? 2 : 1));
    std::vector<QEvent*> events = std::move(held_);
    held_.clear();
    events.push_back(e->clone());
    replay(events);
    return true;
  }

  // Qt sends a double-click right after the second press: it must follow that press.
  if (touch && left && e->type() == QEvent::MouseButtonDblClick) {
    if (held_.empty()) return false;
    held_.push_back(e->clone());
    return true;
  }

  if (touch && left && e->type() == QEvent::MouseButtonPress) {
    reset();
    QWidget* top = widgetOf(window);
    QWidget* at = top ? top->childAt(e->position().toPoint()) : nullptr;
    heldView_ = at ? at : top;
    if (longPressMenus_ || dragScroll_) {
      held_.push_back(e->clone());
      heldAt_ = e->position();
      lastDragPoint_ = heldAt_;
      heldWindow_ = window;
      if (longPressMenus_) longPress_.start();
      return true;
    }
    log("touch.down view=" + className(heldView_) + " window=" + windowState(window));
    return false;
  }

  if (e->type() == QEvent::MouseButtonPress && left && !touch && e->pointingDevice() &&
      e->pointingDevice()->type() != QInputDevice::DeviceType::Mouse)
    log(QStringLiteral("touch.other subtype=%1").arg(int(e->pointingDevice()->type())));
  return false;
}

void TouchReady::reset() {
  longPress_.stop();
  for (QEvent* e : held_) delete e;
  held_.clear();
  heldWindow_.clear();
  heldView_.clear();
  scrolling_.clear();
  consumed_ = false;
}

void TouchReady::fireLongPress() {
  if (held_.empty() || !heldWindow_) return;
  const auto* press = static_cast<const QMouseEvent*>(held_.front());
  const QPointF at = heldAt_, global = press->globalPosition();
  const Qt::KeyboardModifiers mods = press->modifiers();
  QWidget* control = controlOf(heldView_);
  if (control && !menuByPolicy(control)) {
    // A control answers the right button with its own press, so whether it has a menu is asked
    // of the control itself: one that takes the context-menu event has opened it. The press is
    // given up first, since the menu may run its own loop and the finger lifts inside it.
    std::vector<QEvent*> kept = std::move(held_);
    held_.clear();
    consumed_ = true;
    QContextMenuEvent ask(QContextMenuEvent::Mouse, control->mapFromGlobal(global.toPoint()), global.toPoint(), mods);
    const QString view = className(heldView_);
    // Straight to the control: an event it leaves must not travel on to a parent's menu.
    const bool taken = control->contextMenuPolicy() == Qt::DefaultContextMenu &&
                       static_cast<QObject*>(control)->event(&ask) && ask.isAccepted();
    if (taken) {
      for (QEvent* h : kept) delete h;
      log("touch.longpress view=" + view + " -> contextMenu");
      return;
    }
    held_ = std::move(kept);
    consumed_ = false;
    log("touch.longpress view=" + view + " plain control, no menu -> stays a tap");
    return;
  }
  QPointer<QWindow> window = heldWindow_;
  const QString view = className(heldView_);
  for (QEvent* h : held_) delete h;
  held_.clear();
  consumed_ = true;
  log("touch.longpress view=" + view + " -> rightMouseDown");
  // Straight to the window, as a mouse's right button: Qt raises the context menu from it.
  QMouseEvent down(QEvent::MouseButtonPress, at, at, global, Qt::RightButton, Qt::RightButton, mods);
  QCoreApplication::sendEvent(window, &down);
  if (!window) return;
  QMouseEvent up(QEvent::MouseButtonRelease, at, at, global, Qt::RightButton, Qt::NoButton, mods);
  QCoreApplication::sendEvent(window, &up);
}

void TouchReady::replay(const std::vector<QEvent*>& events) {
  const qint64 t = now();
  std::erase_if(replayTimes_, [t](qint64 at) { return t - at >= 1000; });
  replayTimes_.push_back(t);
  QPointer<QWindow> window = heldWindow_;
  if (!window) {
    for (QEvent* e : events) delete e;
    return;
  }
  if (int(replayTimes_.size()) < kLoopReplays) {
    // Addresses of events that never came back are dropped now and then; none is ever reused
    // by an event we did not post, since those live on the stack.
    if (replaying_.size() > 256) replaying_.clear();
    for (QEvent* e : events) {
      replaying_.insert(e);
      QCoreApplication::postEvent(window, e);
    }
    return;
  }
  tripUntil_ = t + kLoopPauseMs;
  log(QStringLiteral("touch.loop replays=%1 in 1s: touch handling paused 3s").arg(replayTimes_.size()));
  replayTimes_.clear();
  reset();
  for (QEvent* e : events) QCoreApplication::postEvent(window, e);
}

QAbstractScrollArea* TouchReady::scrollTarget() const {
  for (QWidget* w = heldView_; w; w = w->isWindow() ? nullptr : w->parentWidget()) {
    if (isControl(w) || isTextField(w) || w->objectName() == QLatin1String(kOwnsDrag)) return nullptr;
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) return area;
  }
  return nullptr;
}

void TouchReady::scroll(QAbstractScrollArea* area, const QPointF& point) {
  const QPointF d = point - lastDragPoint_;
  lastDragPoint_ = point;
  // The content follows the finger; the scroll bars clamp to the content.
  QScrollBar* h = area->horizontalScrollBar();
  QScrollBar* v = area->verticalScrollBar();
  h->setValue(h->value() - int(std::lround(d.x())));
  v->setValue(v->value() - int(std::lround(d.y())));
}

QString TouchReady::logPath() { return platform::Paths::stateFolder() + "/touch.log"; }

void TouchReady::log(const QString& line) {
  const qsizetype space = line.indexOf(u' ');
  const QString key = space < 0 ? line : line.left(space);
  const qint64 t = now();
  if (key == QLatin1String("touch.scroll") || key == QLatin1String("touch.drag")) {
    const auto last = lastLines_.constFind(key);
    if (last != lastLines_.constEnd() && t - *last < 1000) return;
  }
  lastLines_.insert(key, t);
  const QByteArray text = (QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + " " + line + "\n").toUtf8();
  const QString folder = platform::Paths::stateFolder();
  // Lines are appended in order on one queue of their own, made with the first line.
  if (!logQueue_) logQueue_ = std::make_unique<platform::SerialQueue>(QStringLiteral("touchready.log"));
  logQueue_->async([text, folder] {
    // A log that cannot be written loses the line; nothing else depends on it.
    platform::FileAccess::appendToLog(folder + "/touch.log", text, kLogLimit);
  });
}

void TouchReady::flushLog() {
  if (logQueue_) logQueue_->sync([] {});
}
