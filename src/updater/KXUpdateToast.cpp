/*
 * Builds the toast that reports a finished update and runs it from showing to closing. A request
 * hops to the main thread, where a frameless window is built around the content view and placed in
 * the corner of the primary screen. The view knows nothing of that window: it reports hover, pin,
 * close and swipe through callbacks, which the panel code turns into stopping or restarting the
 * dismiss timer, moving the window or closing it. The panel's state sits in file-level variables
 * that allow one toast at a time, and dismissing resets them for the next.
 */
#include "updater/KXUpdateToast.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>

#include "platform/Fonts.h"
#include "platform/Screens.h"
#include "platform/Workspace.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateCard.h"

namespace {

// The close glyph, drawn 4 points right of its 44-point square's centre.
class CloseButton : public QPushButton {
 public:
  explicit CloseButton(QWidget* parent) : QPushButton(parent) {
    setFixedSize(44, 44);
    setFlat(true);
    setAccessibleName(QStringLiteral("Close"));
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(KXUpdateInk::secondary(KXUpdateInk::dark()), 1.6, Qt::SolidLine, Qt::RoundCap));
    // The square's centre is (22, 22), so the strokes span 22.5 to 29.5 across and 18.5 to 25.5
    // down, while the whole square still takes clicks.
    const QPointF c = QRectF(rect()).center() + QPointF(4, 0);
    const double h = 3.5;
    p.drawLine(c + QPointF(-h, -h), c + QPointF(h, h));
    p.drawLine(c + QPointF(-h, h), c + QPointF(h, -h));
  }
};

// The separator between the line and the link, drawn: a label would be read out as "middle dot"
// after the toast's line.
class Separator : public QWidget {
 public:
  explicit Separator(QWidget* parent) : QWidget(parent) { setFont(platform::Fonts::system(12)); }
  QSize sizeHint() const override { return fontMetrics().size(Qt::TextSingleLine, QString(QChar(0x00B7))); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(KXUpdateInk::secondary(KXUpdateInk::dark()));
    p.drawText(rect(), Qt::AlignCenter, QString(QChar(0x00B7)));
  }
};

// The toast's window is what a reader meets as it shows: a notification named by its line, with
// the line's label inside, which a reader reads where it has no name to hand.
class ToastWindow : public QWidget {
 public:
  using QWidget::QWidget;
};

// ToastWindow declares no Q_OBJECT, so the class name Qt passes in cannot tell it from a plain
// QWidget; the cast does. Null leaves the object to the other factories and Qt's defaults.
QAccessibleInterface* toastWindowFactory(const QString&, QObject* object) {
  auto* w = object && object->isWidgetType() ? dynamic_cast<ToastWindow*>(object) : nullptr;
  return w ? new QAccessibleWidget(w, QAccessible::Notification) : nullptr;
}
}  // namespace

KXUpdateToastView::KXUpdateToastView(const QString& appName, const QString& version,
                                     const std::optional<QUrl>& notesURL, const QIcon& icon,
                                     std::function<void(bool)> onHover, std::function<void()> onPin,
                                     std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), onHover_(std::move(onHover)), onPin_(std::move(onPin)), onClose_(std::move(onClose)) {
  setAttribute(Qt::WA_Hover);
  // The close button's square reaches into the gap before it and the trailing padding: it
  // stands outside the spaced row, flush with the right edge.
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(14, 0, 0, 0);
  outer->setSpacing(0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  outer->addLayout(row);
  if (!icon.isNull()) {
    auto* image = new QLabel(this);
    image->setPixmap(icon.pixmap(22, 22));
    image->setFixedSize(22, 22);
    row->addWidget(image);
  }
  auto* title = new QLabel(appName + " updated to " + version, this);
  title->setTextFormat(Qt::PlainText);  // the version came from the update feed
  title->setFont(platform::Fonts::system(12, QFont::Medium));
  row->addWidget(title);
  // Without a notes URL link_ stays null, and so does what linkButton() returns.
  if (notesURL) {
    row->addWidget(new Separator(this));
    link_ = new QPushButton(QStringLiteral("See what's new"), this);
    link_->setFlat(true);
    link_->setFont(platform::Fonts::system(12));
    link_->setMinimumHeight(44);
    link_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: palette(link); }"));
    const QUrl& url = *notesURL;
    // The URL is captured by value, since the constructor's argument may be gone by the time of a
    // click.
    connect(link_, &QPushButton::clicked, this, [url] { platform::Workspace::open(url); });
    row->addWidget(link_);
  }
  close_ = new CloseButton(this);
  outer->addWidget(close_);
  connect(close_, &QPushButton::clicked, this, [this] {
    if (onClose_) onClose_();
  });
  setMinimumHeight(44);
}

void KXUpdateToastView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The inset of half a point keeps the one-point edge, which is centred on the path, wholly
  // inside the widget.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  QColor ground = palette().color(QPalette::Window);
  ground.setAlphaF(0.94f);
  p.fillPath(path, ground);
  QColor edge = palette().color(QPalette::WindowText);
  edge.setAlphaF(0.12f);
  p.setPen(edge);
  p.drawPath(path);
}

void KXUpdateToastView::enterEvent(QEnterEvent*) {
  if (onHover_) onHover_(true);
}

void KXUpdateToastView::leaveEvent(QEvent*) {
  if (onHover_) onHover_(false);
}

void KXUpdateToastView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  pressed_ = true;
  dragging_ = false;
  // Global coordinates, because the window moves under the finger during a swipe and local ones
  // would shift with it.
  pressAt_ = e->globalPosition();
  // A return animation still running would go on calling setSwipe and pull against the new drag.
  if (back_) back_->stop();
}

void KXUpdateToastView::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_) return;
  const QPointF moved = e->globalPosition() - pressAt_;
  // Travel under 10 points still counts as a tap: 6 across and 7 down is about 9.2 and waits, 6
  // and 8 is 10 and starts the drag. Once started, a drag stays one even if it comes back.
  if (!dragging_ && std::hypot(moved.x(), moved.y()) < 10) return;
  dragging_ = true;
  // Only a finger moves the toast, and only to the right.
  if (KXUpdateFinger::lastPressWasFinger()) {
    if (onPin_) onPin_();
    // A move to the left gives a negative x and is held at 0, so the toast never passes its
    // resting place.
    setSwipe(std::max(0.0, moved.x()));
  }
}

void KXUpdateToastView::mouseReleaseEvent(QMouseEvent* e) {
  if (!pressed_ || e->button() != Qt::LeftButton) return;
  pressed_ = false;
  const QPointF moved = e->globalPosition() - pressAt_;
  if (!dragging_) {
    if (KXUpdateFinger::lastPressWasFinger() && onPin_) onPin_();
    return;
  }
  dragging_ = false;
  // A mouse drag never sets swipe_, so from rest it cannot close the toast. For a finger, release
  // at 61 points closes and at exactly 60 slides back.
  if (swipe_ > 0 && moved.x() > 60) {
    if (onClose_) onClose_();
    return;
  }
  if (!back_) {
    back_ = new QVariantAnimation(this);
    back_->setDuration(150);
    back_->setEasingCurve(QEasingCurve::OutCubic);
    connect(back_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setSwipe(v.toDouble()); });
  }
  back_->stop();
  back_->setStartValue(swipe_);
  back_->setEndValue(0.0);
  back_->start();
}

// Both the finger and the return animation come through here, so swipe_ and the window's position
// change together.
void KXUpdateToastView::setSwipe(double s) {
  swipe_ = s;
  if (onSwipe) onSwipe(s);
}

// ---- the panel -----------------------------------------------------------------------------------

namespace KXUpdateToastPanel {
namespace {
// These pointers turn null by themselves if Qt destroys the panel by another route than dismiss().
QPointer<QWidget> gPanel;
QPointer<KXUpdateToastView> gView;
QPointer<QTimer> gTimer;
bool gPinned = false;
// The resting position; swipes are offsets from it, so successive moves do not add up.
QPoint gOrigin;

// Each call replaces the timer, so a pointer that leaves the toast gives it a full 4 seconds
// again. A pinned toast gets no timer.
void scheduleDismiss() {
  if (gPinned) return;
  if (gTimer) gTimer->deleteLater();
  gTimer = new QTimer(gPanel);
  gTimer->setSingleShot(true);
  QObject::connect(gTimer, &QTimer::timeout, [] { dismiss(); });
  gTimer->start(4000);
}

void stopTimer() {
  if (gTimer) {
    gTimer->stop();
    // Deleted later because dismiss() also runs from this timer's own timeout signal.
    gTimer->deleteLater();
  }
  gTimer = nullptr;
}

void present(const QString& appName, const QString& version, const std::optional<QUrl>& notesURL) {
  if (gPanel) return;
  KXUpdateFinger::watch();
  static const bool factory = [] {
    QAccessible::installFactory(toastWindowFactory);
    return true;
  }();
  (void)factory;
  auto* panel = new ToastWindow(
      nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  panel->setAttribute(Qt::WA_TranslucentBackground);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  // Forces the native window into being; windowHandle() would be null before it.
  panel->winId();
  platform::Screens::keepOffTaskbars(panel->windowHandle());
  panel->setAccessibleName(appName + " updated to " + version);
  auto* layout = new QHBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* view = new KXUpdateToastView(
      appName, version, notesURL, QApplication::windowIcon(),
      [](bool inside) {
        if (inside) stopTimer();
        else scheduleDismiss();
      },
      [] {
        gPinned = true;
        stopTimer();
      },
      [] { dismiss(); }, panel);
  view->onSwipe = [panel](double s) { panel->move(gOrigin + QPoint(int(std::lround(s)), 0)); };
  layout->addWidget(view);
  // The size must be settled before the position is worked out from it.
  panel->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect free = screen->availableGeometry();
    // QRect::right() is the last column inside, hence the + 1. With a free area of 1920 by 1040 at
    // (0, 0) and a panel of 300 by 44, the origin is (1596, 972).
    gOrigin = QPoint(free.right() + 1 - panel->width() - 24, free.bottom() + 1 - panel->height() - 24);
    panel->move(gOrigin);
  } else {
    gOrigin = panel->pos();
  }
  // Set before scheduleDismiss(), which makes gPanel the timer's parent.
  gPanel = panel;
  gView = view;
  // It takes no focus, so a reader would never come to it: as a notification it is read out as
  // it shows, by its name, else by the line inside it.
  panel->show();
  scheduleDismiss();
}
}  // namespace

void show(const QString& appName, const QString& version, const std::optional<QUrl>& notesURL) {
  // The arguments are copied into the closure, as it may run after the caller's references have
  // ended.
  KXUpdate::onMain([appName, version, notesURL] { present(appName, version, notesURL); });
}

QWidget* panel() { return gPanel; }
KXUpdateToastView* view() { return gView; }
bool pinned() { return gPinned; }
bool timerRunning() { return gTimer && gTimer->isActive(); }

// Does no harm with no toast up. Closing only queues the panel's deletion, so gPanel is cleared
// here at once; otherwise a show() right after would be dropped. Clearing gPinned lets the next
// toast time out.
void dismiss() {
  stopTimer();
  gPinned = false;
  if (gPanel) gPanel->close();
  gPanel = nullptr;
  gView = nullptr;
}

}  // namespace KXUpdateToastPanel
