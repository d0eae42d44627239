/*
 * Draws one notice card as a self-painted widget and exposes it to assistive tools. A single
 * layout routine does both jobs: the constructor runs it without a painter to learn the height and
 * the button frames, and a full paint runs it again with one, so what is measured and what is
 * drawn come from the same steps. The clock drives the thin rail at the bottom edge, which shrinks
 * as time runs out; while it runs, a timer repaints just that strip over a cached picture of the
 * ground. The pointer over the card pauses the clock, and clicks leave through the callbacks given
 * at construction, whether they come from the mouse or from an accessible action.
 */
#include "KXNoticeKit/KXNoticeCard.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QIcon>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>
#include <QTimer>
#include <QtMath>
#include <cmath>

#include "KXNoticeKit/KXNotice.h"
#include "platform/DesktopSettings.h"
#include "platform/Fonts.h"

namespace {

// Lengths are in logical points, not device pixels. The rail lies below the bottom padding, so at
// least 11 + 2 = 13 points separate the last content from the card's lower edge.
constexpr double kPadX = 12, kPadTop = 12, kPadBottom = 11, kRail = 2, kTile = 34,
                 kRadius = KXNoticeCard::kCornerRadius;

QFont uiFont(double points, QFont::Weight weight = QFont::Normal, bool mono = false) {
  return mono ? platform::Fonts::mono(points, weight) : platform::Fonts::system(points, weight);
}

// Replaces the colour's own opacity with `a`; it does not multiply the two.
QColor alpha(QColor c, double a) {
  c.setAlphaF(float(a));
  return c;
}

// Lays out wrapped text at `width`; returns its height.
double wrap(QTextLayout& tl, double width, double extraLeading = 0) {
  QTextOption opt;
  // Breaking anywhere as a fallback keeps a long word or path without spaces inside the column
  // instead of letting it run out of the card.
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  tl.setTextOption(opt);
  tl.setCacheEnabled(true);
  tl.beginLayout();
  double y = 0;
  int lines = 0;
  for (;;) {
    QTextLine line = tl.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height() + extraLeading;
    ++lines;
  }
  tl.endLayout();
  // The extra leading belongs between lines, not after the last one: three lines of 14 with 1.5
  // extra add up to 46.5, and 45 is returned.
  return lines ? y - extraLeading : 0;
}

// Distance from the top of the text to its first baseline. The text must have been through wrap()
// first; with no lines the result is 0.
double firstAscent(const QTextLayout& tl) { return tl.lineCount() ? tl.lineAt(0).ascent() : 0; }

// Strokes a symbol from coordinates given as fractions of the box's width, so the box is expected
// to be square. The pen grows with the box but stays at least 1.5 wide: a 15-point box gives 15 *
// 0.14 = 2.1.
void drawSymbol(QPainter& p, const QString& name, const QRectF& box, const QColor& colour) {
  const double s = box.width();
  const QPointF o = box.topLeft();
  auto at = [&](double x, double y) { return o + QPointF(x * s, y * s); };
  QPen pen(colour, std::max(1.5, s * 0.14), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (name == "checkmark") {
    QPainterPath path(at(0.15, 0.55));
    path.lineTo(at(0.4, 0.8));
    path.lineTo(at(0.85, 0.22));
    p.drawPath(path);
  } else if (name == "xmark") {
    p.drawLine(at(0.22, 0.22), at(0.78, 0.78));
    p.drawLine(at(0.78, 0.22), at(0.22, 0.78));
  } else if (name == "exclamationmark") {
    p.drawLine(at(0.5, 0.12), at(0.5, 0.62));
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    p.drawEllipse(at(0.5, 0.86), s * 0.09, s * 0.09);
  } else {  // "info" and any name we have no drawing for
    p.drawLine(at(0.5, 0.42), at(0.5, 0.88));
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    p.drawEllipse(at(0.5, 0.16), s * 0.09, s * 0.09);
  }
  p.restore();
}

// Picks the head row's picture: the notice's own mark, then the kit's default, then the
// application's window icon. A null image means there is none, and the head row then gives it no
// space.
QImage headImage(const KXNoticeContent& c) {
  if (c.mark && !c.mark->isNull()) return *c.mark;
  if (auto m = KXNotice::defaultMark(); m && !m->isNull()) return *m;
  // Window icons belong to QApplication; under a plainer application object, or none at all, this
  // step is passed over.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull()) return icon.pixmap(32, 32).toImage();
  }
  return {};
}

// The dismiss cross: a painted part of the card, reached as a button labelled "Dismiss" whose
// press is what a click on it does, the card's click.
class CrossAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  explicit CrossAccessible(KXNoticeCard* card) : card_(card) {}
  // Turns false when the card is destroyed or no longer shows a cross, so an assistive tool that
  // still holds this element can tell that it is stale.
  bool isValid() const override { return card_ && card_->showsDismissCross(); }
  // There is no QObject behind the painted cross, which is why the card registers this interface
  // by id instead of letting Qt find it through an object.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return card_ ? card_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return card_ ? QAccessible::queryAccessibleInterface(card_) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? QStringLiteral("Dismiss") : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  // Assistive tools expect screen coordinates. The fractional rectangle is rounded outwards, so
  // the whole cross stays inside the reported area.
  QRect rect() const override {
    if (!card_) return {};
    const QRect local = card_->dismissCrossRect().toAlignedRect();
    return QRect(card_->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.invisible = !card_ || !card_->isVisible();
    return s;
  }
  // Qt finds the press action through this cast; without it the element would be announced as a
  // button that cannot be pressed.
  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name != pressAction() || !card_) return;
    // Later, as a click arrives: the click dismisses the card, and with it this element.
    QMetaObject::invokeMethod(
        card_.data(),
        [c = card_] {
          if (c) c->activate();
        },
        Qt::QueuedConnection);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPointer<KXNoticeCard> card_;
};

// The card as one accessible element: its label, its click as the default action, and one
// named action per button; the dismiss cross, when drawn, is its one child.
class CardAccessible : public QAccessibleWidget {
 public:
  explicit CardAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Notification) {}
  ~CardAccessible() override {
    // A registered interface lives in Qt's accessibility cache until it is deleted by id, so the
    // cross has to be removed together with its card.
    if (crossId_) QAccessible::deleteAccessibleInterface(crossId_);
  }
  KXNoticeCard* card() const { return static_cast<KXNoticeCard*>(widget()); }
  int childCount() const override { return card()->showsDismissCross() ? 1 : 0; }
  // Creates the cross's interface on the first request and keeps its id, so later calls return the
  // same element. The id is mutable because Qt asks through const methods.
  QAccessibleInterface* child(int index) const override {
    if (index != 0 || !card()->showsDismissCross()) return nullptr;
    if (!crossId_) crossId_ = QAccessible::registerAccessibleInterface(new CrossAccessible(card()));
    return QAccessible::accessibleInterface(crossId_);
  }
  // Compares with the cached interface alone, so the answer is -1 until child() has created the
  // cross.
  int indexOfChild(const QAccessibleInterface* child) const override {
    return crossId_ && child == QAccessible::accessibleInterface(crossId_) ? 0 : -1;
  }
  // The point is in screen coordinates, as is the cross's rect(). A null result means that the
  // point belongs to the card itself.
  QAccessibleInterface* childAt(int x, int y) const override {
    QAccessibleInterface* cross = child(0);
    return cross && cross->rect().contains(x, y) ? cross : nullptr;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return card()->accessibleLabel();
    return QAccessibleWidget::text(t);
  }
  // Buttons are offered by their visible titles, and doAction() maps a title back to the button's
  // id. The two must keep using the same string.
  QStringList actionNames() const override {
    QStringList names{pressAction()};
    for (const auto& a : card()->content().actions) names << a.title;
    return names;
  }
  void doAction(const QString& name) override {
    if (name == pressAction()) return card()->activate();
    // The first button with a matching title runs and ends the search; an unknown name does
    // nothing.
    for (const auto& a : card()->content().actions)
      if (a.title == name) return card()->activateAction(a.id);
  }

 private:
  mutable QAccessible::Id crossId_ = 0;
};

// Qt calls this with class names of the object it needs an interface for. Returning null for
// anything else leaves that object to the other factories. The widget check comes before the cast,
// which does no checking of its own.
QAccessibleInterface* cardAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("KXNoticeCard") && object && object->isWidgetType())
    return new CardAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

// The callbacks have to be in place before the body runs: the measuring pass reports the button
// frames through onFrames, so for a notice with buttons the host is called back before it has the
// new card in hand.
KXNoticeCard::KXNoticeCard(KXNoticeContent content, KXNoticeTheme theme, std::shared_ptr<KXNoticeClock> clock,
                           double width, std::function<void()> onClick, std::function<void(const QString&)> onAction,
                           std::function<void(const KXNoticeButtonFrames&)> onFrames, bool still)
    : content_(std::move(content)),
      theme_(theme),
      clock_(std::move(clock)),
      width_(width),
      onClick_(std::move(onClick)),
      onAction_(std::move(onAction)),
      onFrames_(std::move(onFrames)),
      still_(still),
      reduceMotion_(reduceMotion()) {
  // The static initialiser installs the factory once per process, however many cards are made.
  static const bool factory = [] {
    QAccessible::installFactory(cardAccessible);
    return true;
  }();
  (void)factory;
  // The corners outside the rounded shape are left unpainted, and this attribute lets what lies
  // behind the card show through there.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::NoFocus);
  // Must come before setFixedSize(), because sizeHint() is computed from height_.
  height_ = layout(nullptr);
  setFixedSize(sizeHint());
  setAccessibleName(accessibleLabel());
  if (clock_)
    connect(clock_.get(), &KXNoticeClock::pausedChanged, this, [this] {
      // A pause stops the rail's timer and a resume starts it again; the repaint brings the rail
      // to the clock's present value either way.
      updateRailTimer();
      update();
    });
  updateRailTimer();
}

KXNoticeCard::~KXNoticeCard() = default;

namespace {
// Shared by all cards and false until the desktop answers. Each card copies it when it is built,
// so a card made before the answer keeps the faster rail.
bool reduceMotionValue = false;

// Qt has no reduce-motion setting; the desktop's "enable animations" switch stands in, read
// once through the settings portal without waiting for the answer.
void askDesktopAboutMotion() {
  platform::DesktopSettings::read(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"),
                                  nullptr, [](const QVariant& v) {
                                    // The setting says that animations are enabled, hence the
                                    // negation. An answer that is not a boolean leaves the value
                                    // as it was.
                                    if (v.metaType().id() == QMetaType::Bool) reduceMotionValue = !v.toBool();
                                  });
}
}  // namespace

bool KXNoticeCard::reduceMotion() {
  static const bool asked = [] {
    askDesktopAboutMotion();
    return true;
  }();
  (void)asked;
  return reduceMotionValue;
}

// The height is rounded up so that no part of the layout is cut off; layout() already returns
// whole points.
QSize KXNoticeCard::sizeHint() const { return QSize(int(std::lround(width_)), int(std::ceil(height_))); }

bool KXNoticeCard::railRunning() const { return railTimer_ && railTimer_->isActive(); }
// Milliseconds between rail repaints: about thirty a second normally, two a second with reduced
// motion.
int KXNoticeCard::railInterval() const { return reduceMotion_ ? 500 : 33; }

// The strip that a tick repaints and that paintEvent() recognises. For a card 120 points high it
// starts at 118 and is 2 high.
QRect KXNoticeCard::railRect() const {
  return QRect(0, int(std::lround(height_ - kRail)), int(std::lround(width_)), int(kRail));
}

// Brings the timer in line with the card's state and may be called at any moment: it runs on
// construction, on show and hide, and on pause changes. The timer is created when first needed and
// belongs to the card.
void KXNoticeCard::updateRailTimer() {
  // A card nobody can see must not keep the process awake: its panel hides it after the
  // fade-out and keeps it until the next notice replaces it.
  const bool wanted = onScreen_ && !still_ && !content_.isSticky() && clock_ && !clock_->paused() && railFraction() > 0;
  if (!wanted) {
    if (railTimer_) railTimer_->stop();
    return;
  }
  if (!railTimer_) {
    railTimer_ = new QTimer(this);
    connect(railTimer_, &QTimer::timeout, this, &KXNoticeCard::railTick);
  }
  // A timer that is already running is left alone, since starting it again would put off its next
  // tick.
  if (!railTimer_->isActive()) railTimer_->start(railInterval());
}

void KXNoticeCard::railTick() {
  // Only the rail moves: the rest of the card is not painted again.
  update(railRect());
  // Checked after the repaint was requested, so the last tick still paints the rail empty.
  if (railFraction() <= 0) railTimer_->stop();
}

void KXNoticeCard::showEvent(QShowEvent*) {
  onScreen_ = true;
  updateRailTimer();
}

void KXNoticeCard::hideEvent(QHideEvent*) {
  onScreen_ = false;
  updateRailTimer();
}

// The share of the rail to fill. Sticky notices and still pictures count as full, whatever the
// clock says; a timed card without a clock counts as run out.
double KXNoticeCard::railFraction() const {
  if (content_.isSticky() || still_) return 1;
  if (!clock_) return 0;
  return clock_->remaining();
}

// The cross shares the trailing place in the head row with the meta text, so any meta rules it
// out. It is also left out when the notice expires by itself or has buttons.
bool KXNoticeCard::showsDismissCross() const {
  return content_.meta.isEmpty() && content_.isSticky() && content_.actions.empty();
}

// Joins what the card says into one string for assistive tools. A title "Saved", a fact "To" with
// "Disk" and a body "Done" give "Saved. To Disk. Done"; empty parts are dropped, so no stray
// separators are heard.
QString KXNoticeCard::accessibleLabel() const {
  QStringList parts;
  if (const QString title = content_.titleHeard(); !title.isEmpty()) parts << title;
  for (const auto& f : content_.facts) {
    const QString part = f.label + " " + f.value;
    if (!part.trimmed().isEmpty()) parts << part;
  }
  const QString body = content_.bodyText().plain();
  if (!body.isEmpty()) parts << body;
  return parts.join(". ");
}

void KXNoticeCard::activate() {
  if (onClick_) onClick_();
}

void KXNoticeCard::activateAction(const QString& id) {
  if (onAction_) onAction_(id);
}

// Time stands still while the pointer is over the card. The clock's pausedChanged signal then
// stops the rail, so no timer is touched here.
void KXNoticeCard::enterEvent(QEnterEvent*) {
  if (clock_) clock_->pause();
}

void KXNoticeCard::leaveEvent(QEvent*) {
  if (clock_) clock_->resume();
}

// A widget ignores presses by default, which would pass this one to the parent and the release
// along with it. Accepting it makes this card the receiver of the matching release.
void KXNoticeCard::mousePressEvent(QMouseEvent* e) { e->accept(); }

void KXNoticeCard::mouseReleaseEvent(QMouseEvent* e) {
  // Hosted outside the kit's panel, a tap on the card is a click; buttons are routed by the
  // host from the reported frames.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) activate();
}

void KXNoticeCard::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // If Qt merges the tick with another update, the combined area reaches beyond the rail and the
  // card takes the full path below.
  if (railRect().contains(e->rect())) {
    // A rail tick, thirty a second while the card shows: the ground under the rail, taken from
    // its picture, then the rail; no text is laid out, and no border stroked again.
    p.setClipRect(railRect());
    // At the ratio of what is painted on: a shot at twice the scale paints on an image of its own.
    p.drawImage(QPointF(0, 0), groundPicture(p.paintEngine()->paintDevice()->devicePixelRatioF()));
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, width_, height_), kRadius, kRadius);
    // Intersects with the strip set above, so the rail follows the rounded lower corners and
    // nothing outside the strip is touched.
    p.setClipPath(shape, Qt::IntersectClip);
    paintRail(&p);
    return;
  }
  // Whatever made the whole card paint again (the appearance, a new size) may have changed it.
  groundPicture_ = QImage();
  layout(&p);
}

// Returns the ground without rail or text, drawn again when the card's pixel size or the scale
// differs from the cached picture. At a scale of 1.5, a card of 344 by 121 points needs 516 by 182
// pixels, the height being rounded up from 181.5.
const QImage& KXNoticeCard::groundPicture(qreal dpr) {
  const QSize pixels(qCeil(width_ * dpr), qCeil(height_ * dpr));
  if (groundPicture_.size() != pixels || groundPicture_.devicePixelRatio() != dpr) {
    groundPicture_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    groundPicture_.setDevicePixelRatio(dpr);
    // A new QImage holds undefined pixels, and the corners outside the rounded shape are never
    // painted.
    groundPicture_.fill(Qt::transparent);
    QPainter p(&groundPicture_);
    p.setRenderHint(QPainter::Antialiasing);
    paintGround(&p);
  }
  return groundPicture_;
}

void KXNoticeCard::paintGround(QPainter* p) {
  const QColor accent = KXNoticeStyle::accent(content_.tone);
  const double W = width_;
  QPainterPath shape;
  shape.addRoundedRect(QRectF(0, 0, W, height_), kRadius, kRadius);
  const auto ground = KXNoticeStyle::ground(content_.tone);
  QLinearGradient g(0, 0, 0, height_);
  g.setColorAt(0, ground[0]);
  g.setColorAt(1, ground[1]);
  p->fillPath(shape, g);
  // The border belongs to the ground: the rail and everything else paint over it.
  QPainterPath border;
  // A one-point pen is centred on its path, so moving the path in by half a point keeps the whole
  // stroke inside the card; the radius shrinks by the same half to stay concentric.
  border.addRoundedRect(QRectF(0.5, 0.5, W - 1, height_ - 1), kRadius - 0.5, kRadius - 0.5);
  p->strokePath(border, QPen(alpha(accent, 0.35), 1));
  // The clip is deliberately left on the painter: in a full paint, the text and the rail drawn
  // afterwards are cut to the rounded shape by it.
  p->setClipPath(shape);
}

void KXNoticeCard::paintRail(QPainter* p) {
  const QColor accent = KXNoticeStyle::accent(content_.tone);
  const double W = width_, railY = height_ - kRail;
  if (content_.isSticky()) {
    p->fillRect(QRectF(0, railY, W, kRail), alpha(accent, 0.85));
  } else {
    p->fillRect(QRectF(0, railY, W, kRail), alpha(KXNoticeStyle::ink(), 0.08));
    // The filled part shrinks towards the left over a faint full-width track: on a card 344 wide,
    // a quarter remaining fills 86 points.
    p->fillRect(QRectF(0, railY, W * railFraction(), kRail), alpha(accent, 0.85));
  }
}

namespace {
// The steps of a card's layout. Each measures its part from `y` down and returns where the next
// part starts; with a painter it also draws it, without one it only measures.

// The head row's mark in a 16-point square, tinted with the ink when it is a template.
void paintMark(QPainter& p, const QImage& mark, bool isTemplate, double x, double midY) {
  // Scales to fit and keeps the proportions: a 64 by 32 mark becomes 16 by 8 and is centred on the
  // row's middle line.
  QSizeF fit = QSizeF(mark.size()).scaled(16, 16, Qt::KeepAspectRatio);
  QRectF target(x + (16 - fit.width()) / 2, midY - fit.height() / 2, fit.width(), fit.height());
  if (isTemplate) {
    QImage tinted = mark.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter tp(&tinted);
    // SourceIn keeps the mark's transparency and replaces its colours, so only the template's
    // shape counts.
    tp.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tp.fillRect(tinted.rect(), KXNoticeStyle::ink());
    tp.end();
    p.drawImage(target, tinted);
  } else {
    p.drawImage(target, mark);
  }
}

struct HeadRow {
  double height;
  QRectF cross;
};

// Head row: mark, app name, kind, spacer, meta or the dismiss cross.
HeadRow layoutHead(QPainter* p, const KXNoticeContent& c, double W, bool cross, double headY) {
  const QColor ink = KXNoticeStyle::ink(), dim = KXNoticeStyle::dim();
  const double innerW = W - 2 * kPadX;
  const QImage mark = headImage(c);
  QFont nameFont = uiFont(10, QFont::DemiBold);
  nameFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  const QFont kindFont = uiFont(10.5);
  const QFont metaFont = uiFont(10, QFont::DemiBold, true);
  const QFontMetricsF nameFm(nameFont), kindFm(kindFont), metaFm(metaFont);
  double headH = std::max(nameFm.height(), c.kind.isEmpty() ? 0.0 : kindFm.height());
  if (!mark.isNull()) headH = std::max(headH, 16.0);
  const double headMid = headY + headH / 2;

  // Trailing item first, so the kind can be cut to what is left.
  double trailW = 0;
  // Meta may take at most half of the inner width, 160 of 320 points on a card 344 wide, so that
  // the application's name keeps some room.
  if (!c.meta.isEmpty()) trailW = std::min(metaFm.horizontalAdvance(c.meta), innerW / 2);
  else if (cross) trailW = 9;

  double x = kPadX;
  if (!mark.isNull()) {
    if (p) paintMark(*p, mark, c.markIsTemplate, x, headMid);
    x += 16 + 7;
  }
  const QString appName = KXNotice::appName().toUpper();
  const double trailStart = W - kPadX - trailW;
  // The name is served before the kind, which gets whatever is left. With a mark and a cross on a
  // card 344 wide, the name starts at 35 and may take up to 323 - 6 - 35 = 282 points.
  const double nameW = std::min(nameFm.horizontalAdvance(appName), std::max(0.0, trailStart - 6 - x));
  if (p) {
    p->setFont(nameFont);
    p->setPen(ink);
    p->drawText(QRectF(x, headMid - nameFm.height() / 2, nameW + 1, nameFm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                nameFm.elidedText(appName, Qt::ElideRight, nameW + 1));
  }
  x += nameW + 7;
  if (!c.kind.isEmpty()) {
    const double kindW = std::max(0.0, trailStart - 6 - x);
    if (p && kindW > 0) {
      p->setFont(kindFont);
      p->setPen(dim);
      p->drawText(QRectF(x, headMid - kindFm.height() / 2, kindW, kindFm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                  kindFm.elidedText(c.kind, Qt::ElideRight, kindW));
    }
  }
  if (p && !c.meta.isEmpty()) {
    p->setFont(metaFont);
    p->setPen(dim);
    p->drawText(QRectF(trailStart, headMid - metaFm.height() / 2, trailW, metaFm.height()),
                Qt::AlignRight | Qt::AlignVCenter, metaFm.elidedText(c.meta, Qt::ElideRight, trailW));
  }
  const QRectF crossRect = cross ? QRectF(trailStart, headMid - 4.5, 9, 9) : QRectF();
  if (p && cross) {
    QPen pen(dim, 1.6, Qt::SolidLine, Qt::RoundCap);
    p->setPen(pen);
    const QRectF& b = crossRect;
    p->drawLine(b.topLeft() + QPointF(1.5, 1.5), b.bottomRight() - QPointF(1.5, 1.5));
    p->drawLine(b.topRight() + QPointF(-1.5, 1.5), b.bottomLeft() + QPointF(1.5, -1.5));
  }
  return {headH, crossRect};
}

// The tile at the start of the main row, with the notice's symbol.
void paintTile(QPainter* p, const KXNoticeContent& c, double mainY) {
  const QColor accent = KXNoticeStyle::accent(c.tone);
  const QRectF tile(kPadX, mainY, kTile, kTile);
  p->setPen(QPen(alpha(accent, 0.32), 1));
  p->setBrush(alpha(accent, 0.13));
  p->drawRoundedRect(tile.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
  // A symbol set on the notice wins over the one that goes with its tone.
  const QString sym = c.symbol.value_or(KXNoticeStyle::symbol(c.tone));
  drawSymbol(*p, sym, QRectF(tile.center() - QPointF(7.5, 7.5), QSizeF(15, 15)), accent);
}

double layoutTitle(QPainter* p, const KXNoticeContent& c, double colX, double colW, double y) {
  QTextLayout title(c.title, uiFont(13, QFont::DemiBold));
  const double titleH = wrap(title, colW);
  if (p) {
    p->setPen(KXNoticeStyle::ink());
    title.draw(p, QPointF(colX, y));
  }
  return y + titleH;
}

double layoutFacts(QPainter* p, const KXNoticeContent& c, double colX, double colW, double y) {
  const QColor ink = KXNoticeStyle::ink(), dim = KXNoticeStyle::dim();
  const QFont labelFontBase = [] {
    QFont f = uiFont(10.5);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    return f;
  }();
  for (size_t i = 0; i < c.facts.size(); ++i) {
    const auto& fact = c.facts[i];
    y += i == 0 ? 5 : 3;
    QTextLayout label(fact.label, labelFontBase);
    const double labelH = wrap(label, 50);
    QTextLayout value(fact.value, uiFont(11.5, QFont::DemiBold));
    // Labels wrap in a fixed 50-point column and values start 8 points after it, which lines the
    // values up across facts. On a card 344 wide the text column is 276, leaving 218 for values.
    const double valueH = wrap(value, std::max(10.0, colW - 50 - 8));
    // Both sit on the first line's baseline.
    const double base = std::max(firstAscent(label), firstAscent(value));
    if (p) {
      p->setPen(dim);
      // The text with the smaller ascent moves down: with ascents of 10 and 12, the label is drawn
      // 2 points lower and the value not at all.
      label.draw(p, QPointF(colX, y + base - firstAscent(label)));
      p->setPen(fact.dest ? KXNoticeStyle::dest() : ink);
      value.draw(p, QPointF(colX + 58, y + base - firstAscent(value)));
    }
    // Each height includes its baseline shift, so the next fact clears whichever of the two
    // reaches lower.
    y += std::max(labelH + base - firstAscent(label), valueH + base - firstAscent(value));
  }
  return y;
}

double layoutBody(QPainter* p, const KXNoticeContent& c, double colX, double colW, double y) {
  if (c.body.isEmpty()) return y;
  y += c.facts.empty() ? 2 : 5;
  const KXStyledText styled = c.bodyText();
  const QFont bodyFont = uiFont(11.5);
  QTextLayout body(styled.plain(), bodyFont);
  QList<QTextLayout::FormatRange> ranges;
  // Position in the plain text where the current span begins, which relies on that text being the
  // spans joined in order. "Saved " followed by a strong "report" gives a range starting at 6 with
  // length 6.
  int at = 0;
  for (const auto& span : styled.spans) {
    QTextLayout::FormatRange r;
    r.start = at;
    r.length = int(span.text.size());
    if (span.strong) r.format.setFontWeight(QFont::Bold);
    if (span.emphasis) r.format.setFontItalic(true);
    if (span.code) r.format.setFontFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
    if (!span.link.isEmpty()) r.format.setFontUnderline(true);
    // Unstyled spans need no range, but their length must still be added below or the later ranges
    // would slip.
    if (span.strong || span.emphasis || span.code || !span.link.isEmpty()) ranges << r;
    at += r.length;
  }
  body.setFormats(ranges);
  const double bodyH = wrap(body, colW, 1.5);
  if (p) {
    p->setPen(KXNoticeStyle::dim());
    body.draw(p, QPointF(colX, y));
  }
  return y + bodyH;
}

// Key caps, the last one lit, and the note after them.
double layoutKeys(QPainter* p, const KXNoticeContent& c, double W, double colX, double y) {
  if (c.keys.isEmpty()) return y;
  const QColor ink = KXNoticeStyle::ink(), dim = KXNoticeStyle::dim();
  y += 6;
  const QFont capFont = uiFont(11, QFont::Medium);
  const QFontMetricsF capFm(capFont);
  const double capH = capFm.height() + 5;
  const QFont noteFont = uiFont(11);
  const QFontMetricsF noteFm(noteFont);
  const double rowH = std::max(capH, c.keysNote.isEmpty() ? 0.0 : noteFm.height());
  double kx = colX;
  for (int i = 0; i < c.keys.size(); ++i) {
    const bool muted = i < c.keys.size() - 1;
    const double w = capFm.horizontalAdvance(c.keys[i]) + 13;
    if (p) {
      const QRectF cap(kx, y + (rowH - capH) / 2, w, capH);
      p->setPen(QPen(alpha(ink, 0.14), 1));
      p->setBrush(alpha(ink, muted ? 0.05 : 0.1));
      p->drawRoundedRect(cap.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
      p->setFont(capFont);
      p->setPen(muted ? dim : ink);
      p->drawText(cap, Qt::AlignCenter, c.keys[i]);
    }
    kx += w + 5;
  }
  if (!c.keysNote.isEmpty()) {
    // The note gets the space between the last cap and the right padding and is shortened to fit;
    // it never wraps, so the row keeps its height.
    const double noteW = std::max(0.0, W - kPadX - (kx + 1));
    if (p) {
      p->setFont(noteFont);
      p->setPen(dim);
      p->drawText(QRectF(kx + 1, y + (rowH - noteFm.height()) / 2, noteW, noteFm.height()),
                  Qt::AlignLeft | Qt::AlignVCenter, noteFm.elidedText(c.keysNote, Qt::ElideRight, noteW));
    }
  }
  return y + rowH;
}

// Buttons at the trailing edge; their frames go to `frames`.
double layoutButtons(QPainter* p, const KXNoticeContent& c, double W, double y, KXNoticeButtonFrames& frames) {
  // Returning early also protects the gap sum below, where size() - 1 on an empty list would wrap
  // round to a huge unsigned number.
  if (c.actions.empty()) return y;
  const QColor ink = KXNoticeStyle::ink();
  const QColor accent = KXNoticeStyle::accent(c.tone);
  y += 11;
  const QFont btnFont = uiFont(12, QFont::DemiBold);
  const QFontMetricsF btnFm(btnFont);
  const double btnH = std::max(26.0, btnFm.height() + 4);
  std::vector<double> widths;
  double total = 0;
  for (const auto& a : c.actions) {
    double w = btnFm.horizontalAdvance(a.title) + 22;
    // A short title such as "OK" still gives the primary button a width of at least 74.
    if (a.primary) w = std::max(w, 74.0);
    widths.push_back(w);
    total += w;
  }
  total += 6 * double(c.actions.size() - 1);
  // The widths are summed first so that the row can end at the right padding. On a card 344 wide,
  // buttons of 60 and 74 total 140 with their gap, start at 192 and 258, and end at 332.
  double bx = W - kPadX - total;
  for (size_t i = 0; i < c.actions.size(); ++i) {
    const auto& a = c.actions[i];
    const QRectF r(bx, y, widths[i], btnH);
    // Recorded in the measuring pass too, so the host can route clicks before the card is first
    // painted. The frames are in the card's own coordinates.
    frames.insert(a.id, r);
    if (p) {
      p->setPen(a.primary ? QPen(Qt::NoPen) : QPen(alpha(ink, 0.22), 1));
      p->setBrush(a.primary ? QBrush(accent) : QBrush(Qt::NoBrush));
      p->drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
      p->setFont(btnFont);
      p->setPen(a.primary ? KXNoticeStyle::onFill() : ink);
      p->drawText(r, Qt::AlignCenter, btnFm.elidedText(a.title, Qt::ElideRight, r.width() - 22));
    }
    bx += widths[i] + 6;
  }
  return y + btnH;
}
}  // namespace

// Walks down the card from the head to the rail and returns the full height. With a painter it
// depends on height_ from an earlier measuring pass, because the ground and the rail are placed by
// it. Anything that affects size must therefore act the same with and without a painter.
double KXNoticeCard::layout(QPainter* p) {
  const KXNoticeContent& c = content_;
  const double W = width_;
  // The ground first; the height is known from the measuring pass.
  if (p) paintGround(p);

  const double headY = kPadTop;
  const bool cross = showsDismissCross();
  const HeadRow head = layoutHead(p, c, W, cross, headY);
  cross_ = head.cross;

  // Main row: tile and the text column.
  const double mainY = headY + head.height + 10;
  if (p) paintTile(p, c, mainY);
  const double colX = kPadX + kTile + 10;
  const double colW = std::max(10.0, W - kPadX - colX);
  double y = mainY;
  y = layoutTitle(p, c, colX, colW, y);
  y = layoutFacts(p, c, colX, colW, y);
  y = layoutBody(p, c, colX, colW, y);
  y = layoutKeys(p, c, W, colX, y);
  // Short text must not pull the buttons or the bottom edge up into the tile, so the row is at
  // least as high as the tile.
  y = std::max(y, mainY + kTile);

  KXNoticeButtonFrames frames;
  y = layoutButtons(p, c, W, y, frames);
  // Whole points from here: the window is whole pixels, and the rail must reach its bottom row.
  y = std::ceil(y + kPadBottom);
  const double height = y + kRail;
  if (p) paintRail(p);

  // The host hears about frames only when they differ from the last ones, so ordinary repaints do
  // not call it again. The new frames are stored before the call, so the card is already up to
  // date when the callback runs.
  if (frames != frames_) {
    frames_ = frames;
    if (onFrames_) onFrames_(frames_);
  }
  return height;
}
