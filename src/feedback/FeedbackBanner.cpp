/*
 * Draws a capsule-shaped banner and keeps it at the top of a suitable window of the application,
 * or in a screen corner when none qualifies and windows can be placed freely. present() first runs
 * place(), which picks the anchor window, positions the panel and fits the view and mask; only
 * then is the panel shown, animated and announced. An event filter on the anchor runs place()
 * again when that window moves, resizes or hides. The view follows the reporter's phase, and its
 * buttons call the reporter, not the panel.
 */
#include "feedback/FeedbackBanner.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "feedback/Feedback.h"
#include "feedback/FeedbackComposerWindow.h"
#include "feedback/FeedbackControls.h"
#include "feedback/FeedbackReporter.h"
#include "feedback/FeedbackStyle.h"
#include "platform/Announcement.h"
#include "platform/Screens.h"

namespace FeedbackBannerGeometry {
// Works with y growing upward from the bottom left. The top line is where the capsule's upper edge
// belongs; the panel reaches kTopInset above it, and the rectangle's y is the panel's lower edge.
QRectF panelFrame(const std::optional<Anchor>& anchor, const std::optional<QRectF>& visibleFrame) {
  double topLine, width, left;
  if (anchor) {
    topLine = anchor->contentTop - 6;
    const double w = anchor->frame.width();
    // The capsule takes the anchor's width less 24, at most 460 and at least 280, and the panel
    // adds 68. An anchor 400 wide gives 376 + 68 = 444, one 1000 wide gives 528, and one 300 wide
    // gives 348.
    width = w - 24 >= 280 ? std::min(w - 24, 460.0) + 68 : 348;
    left = anchor->frame.center().x() - width / 2;
  } else {
    const QRectF v = visibleFrame.value_or(QRectF(0, 0, 1440, 900));
    topLine = v.y() + v.height() - 8;
    width = 528;
    // Adding the side inset pushes the panel's clear margin outward, so that the capsule itself
    // ends 12 short of the visible frame's right edge.
    left = v.x() + v.width() - 528 - 12 + kSideInset;
  }
  return QRectF(left, topLine + kTopInset - kPanelHeight, width, kPanelHeight);
}
}  // namespace FeedbackBannerGeometry

namespace {
using namespace FeedbackControls;
const QColor kCapsule = QColor::fromRgbF(0.1f, 0.11f, 0.145f);
const QColor kSubtitleInk = QColor::fromRgbF(0.659f, 0.675f, 0.722f);
// The tray panel marks its window with this property.
constexpr const char* kTrayPanelMarker = "tidewickTrayPanel";

// Our windows in the order they last held the focus.
class Recency : public QObject {
 public:
  // Recording starts when the list is first asked for; of the windows used before that, just the
  // active one is known.
  Recency() {
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      connect(gui, &QGuiApplication::focusWindowChanged, this,
              [this](QWindow*) { note(QApplication::activeWindow()); });
    note(QApplication::activeWindow());
  }
  void note(QWidget* w) {
    // No active window means the focus left the application; the order is kept for its return.
    if (!w) return;
    // Removing the window before putting it in front keeps it in the list once: noting B in A, B
    // gives B, A. Deleted windows drop out on the way.
    std::erase_if(order_, [w](const QPointer<QWidget>& p) { return !p || p == w; });
    order_.insert(order_.begin(), QPointer<QWidget>(w));
  }
  std::vector<QWidget*> list() {
    // Pruned before copying, so the plain pointers are live on return. They are not tracked
    // afterwards: use the list at once.
    std::erase_if(order_, [](const QPointer<QWidget>& p) { return p.isNull(); });
    std::vector<QWidget*> out;
    for (const auto& p : order_) out.push_back(p);
    return out;
  }

 private:
  std::vector<QPointer<QWidget>> order_;
};

Recency& recency() {
  static Recency* r = new Recency;
  return *r;
}

// "Tell us": an accent capsule with its text in the accent ink.
class TellUs : public QAbstractButton {
 public:
  explicit TellUs(QWidget* parent) : QAbstractButton(parent) {
    setText(QStringLiteral("Tell us"));
    setAccessibleName(QStringLiteral("Share an idea or report a problem"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // Must follow setText(), since the size is measured from the text.
    setFixedSize(sizeHint());
  }
  QSize sizeHint() const override {
    const QFontMetricsF fm(FeedbackStyle::font(13, QFont::DemiBold));
    // Rounded up so that fractional text metrics are not clipped, with 14 pixels of room at each
    // side and 7 above and below.
    return {int(std::ceil(fm.horizontalAdvance(text()))) + 28, int(std::ceil(fm.height())) + 14};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = Feedback::accent();
    p.setPen(Qt::NoPen);
    p.setBrush(isDown() ? accent.darker(115) : accent);
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    p.setFont(FeedbackStyle::font(13, QFont::DemiBold));
    // The ink is chosen for the unpressed accent, so the label keeps its colour while the button
    // is held down.
    p.setPen(Feedback::accentInk(accent));
    p.drawText(rect(), Qt::AlignCenter, text());
  }
};
}  // namespace

FeedbackBannerView::FeedbackBannerView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("banner"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(12);
  symbol_ = QStringLiteral("camera.viewfinder");
  icon_ = new Symbol(
      QStringLiteral("camera.viewfinder"), 18, [] { return Feedback::accent(); }, this);
  row->addWidget(icon_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("bannerTitle"));
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(FeedbackStyle::font(13, QFont::DemiBold));
  QPalette tp = title_->palette();
  tp.setColor(QPalette::WindowText, Qt::white);
  title_->setPalette(tp);
  texts->addWidget(title_);
  auto* subtitle = new QLabel(QStringLiteral("Ideas we build and bugs we confirm earn $10."), this);
  subtitle_ = subtitle;
  subtitle->setTextFormat(Qt::PlainText);
  subtitle->setFont(FeedbackStyle::font(11));
  QPalette sp = subtitle->palette();
  sp.setColor(QPalette::WindowText, kSubtitleInk);
  subtitle->setPalette(sp);
  texts->addWidget(subtitle);
  row->addLayout(texts);
  row->addStretch(1);
  row->addSpacing(6);
  auto* tell = new TellUs(this);
  tell->setObjectName(QStringLiteral("tellUs"));
  connect(tell, &QAbstractButton::clicked, this, [] { FeedbackReporter::shared().act(); });
  row->addWidget(tell);
  auto* close = new SymbolButton(QStringLiteral("xmark"), 12, QStringLiteral("Dismiss"), this);
  close->setObjectName(QStringLiteral("dismiss"));
  close->setFocusPolicy(Qt::NoFocus);
  close->setFixedSize(26, 26);
  close->color = [] {
    QColor c = Qt::white;
    c.setAlphaF(0.62f);
    return c;
  };
  connect(close, &QAbstractButton::clicked, this, [] { FeedbackReporter::shared().dismiss(QStringLiteral("user")); });
  row->addWidget(close);
  // The shadow spreads beyond the view, into the clear margin that the panel leaves around it.
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(28);
  shadow->setOffset(0, 5);
  shadow->setColor(QColor(0, 0, 0, 115));
  setGraphicsEffect(shadow);
  // Comes last because it uses the title, the icon and the layout made above. symbol_ already
  // names the camera, so the icon is rebuilt here only for a shake.
  sync();
}

// Joins the labels as they stand, for example "Screenshot taken. Ideas we build and bugs we
// confirm earn $10."
QString FeedbackBannerView::spoken() const { return title_->text() + QStringLiteral(". ") + subtitle_->text(); }

void FeedbackBannerView::sync() {
  // Every trigger other than a shake, and the lack of one, reads as a screenshot.
  const bool shake = FeedbackReporter::shared().phase().trigger == FeedbackReporter::Trigger::shake;
  title_->setText(shake ? QStringLiteral("Shake detected") : QStringLiteral("Screenshot taken"));
  const QString symbol =
      shake ? QStringLiteral("iphone.gen3.radiowaves.left.and.right") : QStringLiteral("camera.viewfinder");
  if (symbol != symbol_) {
    symbol_ = symbol;
    auto* replacement = new Symbol(
        symbol, 18, [] { return Feedback::accent(); }, this);
    // replaceWidget() hands back the old layout item, which the caller owns, but does not delete
    // the widget it held; hence the two deletes.
    delete layout()->replaceWidget(icon_, replacement);
    delete icon_;
    icon_ = replacement;
  }
}

// Only the height matters to placeView(), which sets the width from the panel first.
QSize FeedbackBannerView::sizeHint() const { return {460, layout()->sizeHint().height()}; }

void FeedbackBannerView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inward puts the one-pixel outline on whole pixels and inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setBrush(kCapsule);
  QColor outline = Qt::white;
  outline.setAlphaF(0.14f);
  p.setPen(QPen(outline, 1));
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

namespace {
// Turns null by itself if the panel is deleted, as happens when it is a child of a window that
// goes away; shared() then builds a new one.
QPointer<FeedbackBannerPanel>& instance() {
  static QPointer<FeedbackBannerPanel> panel;
  return panel;
}
}  // namespace

FeedbackBannerPanel& FeedbackBannerPanel::shared() {
  // Made once and kept: the banner comes and goes, its window stays.
  if (!instance()) instance() = new FeedbackBannerPanel;
  return *instance();
}

FeedbackBannerPanel* FeedbackBannerPanel::existing() { return instance(); }

FeedbackBannerPanel::FeedbackBannerPanel() : QWidget(nullptr) {
  setObjectName(QStringLiteral("bannerPanel"));
  setWindowTitle(QStringLiteral("Tarnby Feedback"));
  // The flags and the two attributes below work together so that showing or clicking the banner
  // does not take the keyboard from the window in use.
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  resize(528, int(FeedbackBannerGeometry::kPanelHeight));
  view_ = new FeedbackBannerView(this);
  // The entry animation moves the view inside the panel, and the mask has to follow at each step;
  // the filter sees those moves and calls shape().
  view_->installEventFilter(this);
  entry_ = new QPropertyAnimation(view_, "pos", this);
  entry_->setDuration(320);
  entry_->setEasingCurve(QEasingCurve::OutBack);
  // The view is the connection's context, so the connection ends when the view is deleted.
  connect(&FeedbackReporter::shared(), &FeedbackReporter::phaseChanged, view_, &FeedbackBannerView::sync);
}

std::vector<QWidget*> FeedbackBannerPanel::byRecency() { return recency().list(); }

// Decides whether the banner may ride on a window. It rules out the hub's own panel and composer,
// the tray panel, modal windows, and windows that refuse focus or stay on top.
bool FeedbackBannerPanel::canAnchor(QWidget* w) {
  if (!w || !w->isWindow() || !w->isVisible() || w->isMinimized()) return false;
  if (qobject_cast<FeedbackBannerPanel*>(w)) return false;
  if (FeedbackComposerWindow::current() && w == FeedbackComposerWindow::current().data()) return false;
  if (w->property(kTrayPanelMarker).toBool()) return false;
  const Qt::WindowType type = w->windowType();
  if (type != Qt::Window && type != Qt::Dialog) return false;
  if (w->isModal()) return false;
  const Qt::WindowFlags flags = w->windowFlags();
  if (flags.testFlag(Qt::WindowDoesNotAcceptFocus) || flags.testFlag(Qt::WindowStaysOnTopHint)) return false;
  const QRect frame = w->frameGeometry();
  // A frame 280 wide just holds the narrowest capsule that panelFrame() gives.
  return frame.width() >= 280 && frame.height() >= 120;
}

// Tries the active window, then the recently used ones, then all top-level widgets, which catches
// windows that never held the focus. A window may be listed more than once; the first that passes
// wins.
QWidget* FeedbackBannerPanel::anchorWindow() {
  std::vector<QWidget*> candidates;
  if (QWidget* key = QApplication::activeWindow()) candidates.push_back(key);
  for (QWidget* w : byRecency()) candidates.push_back(w);
  for (QWidget* w : QApplication::topLevelWidgets()) candidates.push_back(w);
  for (QWidget* w : candidates)
    if (canAnchor(w)) return w;
  return nullptr;
}

void FeedbackBannerPanel::setAnchor(QWidget* anchor) {
  if (anchor_ == anchor) return;
  // The old window loses the filter first; otherwise its later moves would still reach this panel.
  if (anchor_) anchor_->removeEventFilter(this);
  anchor_ = anchor;
  if (anchor_) anchor_->installEventFilter(this);
}

bool FeedbackBannerPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) shape();
  if (watched == anchor_ && isVisible()) {
    const auto t = event->type();
    // A hidden anchor no longer qualifies, so place() then looks for another window or falls back.
    if (t == QEvent::Move || t == QEvent::Resize || t == QEvent::Hide) place();
  }
  return QWidget::eventFilter(watched, event);
}

// Returns false only when windows cannot be placed freely and no window qualifies; the panel is
// then hidden and present() stops.
bool FeedbackBannerPanel::place() {
  using namespace FeedbackBannerGeometry;
  QWidget* anchor = anchorWindow();
  // New flags or a new parent hide the widget; one that was up comes back at its new place.
  const bool wasVisible = isVisible();
  if (!platform::Screens::placesWindows()) {
    // The compositor would put a window of its own anywhere and may hand it the focus: the
    // banner becomes part of the window it rides on, and without one it has nowhere to be.
    setAnchor(anchor);
    if (!anchor) {
      hide();
      return false;
    }
    if (parentWidget() != anchor) setParent(anchor, Qt::Widget);
    QWidget* content = anchor;
    // Measuring from the central widget puts the banner below the menu bar and toolbars.
    if (auto* main = qobject_cast<QMainWindow*>(anchor); main && main->centralWidget()) content = main->centralWidget();
    const int contentTop = content->mapTo(anchor, QPoint(0, 0)).y();
    // Only the width is taken from this frame, so the zero content top has no effect.
    const double width = panelFrame(Anchor{QRectF(0, 0, anchor->width(), anchor->height()), 0}, std::nullopt).width();
    // These are the anchor's own coordinates, with y growing downward: the capsule starts 6 below
    // the content's top. In an anchor 1000 wide the panel is 528 wide, at x = 236.
    setGeometry(int(std::round((anchor->width() - width) / 2)), contentTop + 6 - int(kTopInset), int(std::round(width)),
                int(kPanelHeight));
    placeView();
    raise();
    if (wasVisible && !isVisible()) show();
    return true;
  }
  // Undoes an earlier stay inside another window. This also drops the window type, which the flag
  // comparison below notices and restores.
  if (parentWidget()) setParent(nullptr);
  std::optional<Anchor> a;
  if (anchor) {
    const QRectF frame = platform::Screens::toBottomLeft(QRectF(anchor->frameGeometry()));
    QWidget* content = anchor;
    if (auto* main = qobject_cast<QMainWindow*>(anchor); main && main->centralWidget()) content = main->centralWidget();
    const double topQt = content->mapToGlobal(QPoint(0, 0)).y();
    // panelFrame() counts y upward, so both the frame and the content's top are converted before
    // the call, and the result is converted back below.
    a = Anchor{frame, platform::Screens::toBottomLeft(QPointF(0, topQt)).y()};
  }
  std::optional<QRectF> visible;
  if (auto screen = platform::Screens::main()) visible = screen->visibleFrame;
  const QRectF frame = panelFrame(a, visible);

  Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus;
  // Without an anchor there is no window to stay above, so the panel floats over everything; with
  // one, the transient parent set below ties it to that window.
  if (!anchor) flags |= Qt::WindowStaysOnTopHint;
  // Setting flags hides the window, so it is done only on a change and not each time the anchor
  // moves.
  if (windowFlags() != flags) setWindowFlags(flags);
  setAnchor(anchor);
  const QRectF qt = platform::Screens::toQt(frame);
  resize(int(std::round(qt.width())), int(std::round(qt.height())));
  move(int(std::round(qt.x())), int(std::round(qt.y())));
  placeView();
  // Makes the native window now; before the first show windowHandle() could be null and the
  // transient parent would be skipped.
  create();
  if (QWindow* handle = windowHandle()) handle->setTransientParent(anchor ? anchor->windowHandle() : nullptr);
  if (wasVisible && !isVisible()) show();
  return true;
}

void FeedbackBannerPanel::placeView() {
  using namespace FeedbackBannerGeometry;
  // Width comes first, then the height the layout asks for.
  view_->setFixedWidth(int(std::round(width() - 2 * kSideInset)));
  view_->setFixedHeight(view_->sizeHint().height());
  // While the entry animation runs, a direct move would be overwritten by its next step, so only
  // its destination is changed.
  if (entry_->state() != QAbstractAnimation::Running) view_->move(int(kSideInset), int(kTopInset));
  else entry_->setEndValue(QPoint(int(kSideInset), int(kTopInset)));
  shape();
}

void FeedbackBannerPanel::shape() {
  // Inside another window, the rest of the panel must let clicks through to it; on a display
  // without a compositing manager, the clear rest of a window of its own would be drawn black.
  // Either way only the capsule is left of it (on X11 the bounding shape bounds the input too).
  if (isWindow() && platform::Screens::compositing()) {
    if (!mask().isEmpty()) clearMask();
    return;
  }
  // Uses the view's present position, so the mask is right in the middle of the animation too.
  const QRectF r = QRectF(view_->geometry());
  QPainterPath capsule;
  capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
  setMask(QRegion(capsule.toFillPolygon().toPolygon()));
}

void FeedbackBannerPanel::present() {
  // Read before show(): a banner already up is placed again and raised, without a second animation
  // or announcement.
  const bool wasVisible = isVisible();
  if (!place()) return;
  if (!wasVisible) {
    entry_->stop();
    // The view drops in from 16 pixels above its resting place. Starting before show() means it is
    // not seen at rest first.
    entry_->setStartValue(QPoint(int(FeedbackBannerGeometry::kSideInset), int(FeedbackBannerGeometry::kTopInset) - 16));
    entry_->setEndValue(QPoint(int(FeedbackBannerGeometry::kSideInset), int(FeedbackBannerGeometry::kTopInset)));
    entry_->start();
  }
  show();
  raise();
  // It takes no focus, so a reader would never come to it: it is read out as it appears.
  if (!wasVisible) platform::Announcement::post(this, view_->spoken());
}

void FeedbackBannerPanel::dismissPanel() {
  entry_->stop();
  // Takes the filter off the anchor, so that its moves no longer concern the panel. A panel placed
  // inside that window remains its child until the next place().
  setAnchor(nullptr);
  hide();
}
