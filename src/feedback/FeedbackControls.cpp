/*
 * Paints a set of small Qt widgets by hand: buttons, choice cards, a panel, a thumbnail, symbols
 * and a wrapping label. Where a size hint adds up margins, gaps and icon sizes, the paintEvent
 * beside it uses the same figures, so the two must change together. Colours are asked for at paint
 * time, and setters store their value and call update(). The buttons share Button's key handling,
 * while the intent cards also find each other through their parent to act as one group.
 */
#include "feedback/FeedbackControls.h"

#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTimerEvent>
#include <algorithm>

#include "feedback/Feedback.h"
#include "feedback/FeedbackStyle.h"
#include "platform/TextLines.h"

namespace FeedbackControls {
using namespace FeedbackStyle;

namespace {
// Scales the alpha the colour already has instead of replacing it: 0.5 scaled by 0.6 gives 0.3.
QColor withAlpha(QColor c, double a) {
  c.setAlphaF(float(c.alphaF() * a));
  return c;
}
}  // namespace

void Button::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  // Enter on the number pad carries KeypadModifier, so that modifier is let through. With Ctrl,
  // Shift or Alt held, the key goes on to the base class.
  if ((k == Qt::Key_Return || k == Qt::Key_Enter) && !(e->modifiers() & ~Qt::KeypadModifier)) {
    e->accept();
    // Holding the key presses once.
    if (!e->isAutoRepeat()) click();
    return;
  }
  QAbstractButton::keyPressEvent(e);
}

namespace {
class GroupAccessible : public QAccessibleWidget {
 public:
  explicit GroupAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Grouping) {}
};
// Qt hands this function an object and a class name, which includes the namespace. Returning null
// leaves the object to the other factories; the widget check is what makes the cast valid.
QAccessibleInterface* groupFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("FeedbackControls::ChoiceGroup") && object && object->isWidgetType())
    return new GroupAccessible(static_cast<QWidget*>(object));
  return nullptr;
}
}  // namespace

ChoiceGroup::ChoiceGroup(const QString& name, QWidget* parent) : QWidget(parent) {
  // The static initialiser runs with the first group made, so the factory is installed once
  // however many groups follow.
  static const bool installed = [] {
    QAccessible::installFactory(&groupFactory);
    return true;
  }();
  (void)installed;
  setAccessibleName(name);
}

SymbolButton::SymbolButton(QString symbol, double points, const QString& name, QWidget* parent)
    : Button(parent), symbol_(std::move(symbol)), points_(points) {
  setAccessibleName(name);
  setToolTip(name);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(sizeHint());
}

QSize SymbolButton::sizeHint() const {
  const int side = int(points_ * 1.25) + 4;
  return {side, side};
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The colour function is optional; without one the secondary colour of the current scheme is
  // used.
  QColor c = color ? color() : colors().secondary;
  if (isDown()) c = withAlpha(c, 0.6);
  const double side = points_ * 1.1;
  FeedbackSymbols::paint(p, symbol_, QRectF((width() - side) / 2, (height() - side) / 2, side, side), c);
  if (hasFocus()) {
    p.setPen(QPen(withAlpha(Feedback::accent(), 0.8), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  }
}

IntentCard::IntentCard(QString symbol, QString label, const QString& name, QWidget* parent)
    : Button(parent), symbol_(std::move(symbol)), label_(std::move(label)) {
  setCheckable(true);
  // One of its siblings at a time: a radio button to a reader, which arrows move between.
  setAutoExclusive(true);
  setAccessibleName(name);
  setText(label_);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Choosing a card also unchecks the previous one, and each change hands out the Tab stops again.
  connect(this, &QAbstractButton::toggled, this, [this] { tabToChosenOnly(); });
}

// Cards under the same direct parent, this one included. isHidden() is asked rather than
// isVisible(), so cards whose window has not been shown yet still count; hidden and disabled ones
// drop out of both the arrow order and the Tab stops.
std::vector<IntentCard*> IntentCard::siblings() const {
  std::vector<IntentCard*> out;
  if (!parentWidget()) return out;
  for (IntentCard* c : parentWidget()->findChildren<IntentCard*>(QString(), Qt::FindDirectChildrenOnly))
    if (!c->isHidden() && c->isEnabled()) out.push_back(c);
  return out;
}

// With nothing chosen, each usable card can be reached by Tab, so the group can be entered. Once
// one is chosen it is the sole Tab stop, and the others still take the focus on a click.
void IntentCard::tabToChosenOnly() const {
  const std::vector<IntentCard*> cards = siblings();
  const bool anyChosen = std::any_of(cards.begin(), cards.end(), [](IntentCard* c) { return c->isChecked(); });
  for (IntentCard* c : cards) c->setFocusPolicy(!anyChosen || c->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
}

void IntentCard::focusInEvent(QFocusEvent* e) {
  Button::focusInEvent(e);
  // Qt's own rule makes the card that has the focus the group's Tab stop, chosen or not.
  tabToChosenOnly();
}

void IntentCard::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  const bool back = k == Qt::Key_Left || k == Qt::Key_Up;
  const bool ahead = k == Qt::Key_Right || k == Qt::Key_Down;
  // Arrow keys can carry KeypadModifier too, so it is ignored here. Other keys and modified arrows
  // go to Button, which handles Return.
  if (!(back || ahead) || (e->modifiers() & ~Qt::KeypadModifier)) return Button::keyPressEvent(e);
  e->accept();
  // An arrow chooses the next kind and takes the focus there, from the last round to the first;
  // chosen before it takes the focus, it is heard as chosen.
  const std::vector<IntentCard*> cards = siblings();
  const auto at = std::find(cards.begin(), cards.end(), this);
  if (at == cards.end() || cards.size() < 2) return;
  const auto n = qsizetype(cards.size());
  // Going back adds n - 1 instead of subtracting 1, which keeps the index from turning negative.
  // With three cards, back from the first is (0 + 2) % 3 = 2 and ahead from the last is (2 + 1) %
  // 3 = 0.
  IntentCard* next = cards[size_t(((at - cards.begin()) + (back ? n - 1 : 1)) % n)];
  // A card that is already chosen is not clicked again, as that would emit clicked() without any
  // change of choice.
  if (!next->isChecked()) next->click();
  next->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
}

QSize IntentCard::sizeHint() const {
  // Measured in the heavier face a chosen card uses, so the label fits in both states. The height
  // stacks 12 above, the 40 disc, a gap of 7, the text and 12 below: a text height of 16 gives 87.
  // A label 60 wide gets the minimum of 96, one 100 wide gets 124.
  const QFontMetricsF fm(FeedbackStyle::font(footnote, QFont::DemiBold));
  return {std::max(96, int(fm.horizontalAdvance(label_)) + 24), 12 + 40 + 7 + int(fm.height()) + 12};
}
QSize IntentCard::minimumSizeHint() const { return {72, sizeHint().height()}; }

void IntentCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Colors c = colors();
  const QColor accent = Feedback::accent();
  const bool selected = isChecked();
  // Half of the thickest outline, 1.5, is kept inside the edge so that the widget's bounds do not
  // cut the stroke.
  const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
  p.fillPath(continuous(r, 14), c.controlBackground);
  p.setPen(QPen(selected ? withAlpha(accent, 0.7) : withAlpha(c.primary, 0.06), selected ? 1.5 : 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(continuous(r, 14));
  const QRectF disc((width() - 40) / 2.0, 12, 40, 40);
  p.setPen(Qt::NoPen);
  p.setBrush(selected ? accent : withAlpha(accent, 0.12));
  p.drawEllipse(disc);
  // An inset of 11 on each side leaves the symbol an 18 square in the 40 disc.
  FeedbackSymbols::paint(p, symbol_, disc.adjusted(11, 11, -11, -11), selected ? Feedback::accentInk(accent) : accent);
  p.setFont(FeedbackStyle::font(footnote, selected ? QFont::DemiBold : QFont::Normal));
  p.setPen(selected ? c.primary : c.secondary);
  p.drawText(QRectF(0, disc.bottom() + 7, width(), height() - disc.bottom() - 7 - 12), Qt::AlignHCenter | Qt::AlignTop,
             label_);
  if (hasFocus()) {
    p.setPen(QPen(withAlpha(accent, 0.9), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(continuous(r.adjusted(1.5, 1.5, -1.5, -1.5), 12.5));
  }
}

AccentButton::AccentButton(const QString& text, QWidget* parent) : Button(parent) {
  setText(text);
  setAccessibleName(text);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The timer runs only while busy. A repeated call with the same value returns at once, and timer_
// is 0 whenever no timer is running.
void AccentButton::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  if (busy && !timer_) timer_ = startTimer(60);
  if (!busy && timer_) {
    killTimer(timer_);
    timer_ = 0;
  }
  update();
}

void AccentButton::timerEvent(QTimerEvent* e) {
  // The base class runs timers of its own, so ticks with another id are passed on to it.
  if (e->timerId() != timer_) return Button::timerEvent(e);
  // Twelve steps of 30 degrees make a turn, about 720 ms at one step per 60 ms.
  angle_ = (angle_ + 30) % 360;
  update();
}

QSize AccentButton::sizeHint() const {
  return {200, int(QFontMetricsF(FeedbackStyle::font(body, QFont::DemiBold)).height()) + 8 + 14};
}

void AccentButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor accent = Feedback::accent();
  QColor fill = accent;
  // Disabled is tested first and outranks the pressed look.
  if (!isEnabled()) fill = withAlpha(accent, 0.45);
  else if (isDown()) fill = accent.darker(115);
  p.fillPath(continuous(QRectF(rect()), 8), fill);
  const QColor ink = Feedback::accentInk(accent);
  const QFont f = FeedbackStyle::font(body, QFont::DemiBold);
  p.setFont(f);
  const double textWidth = QFontMetricsF(f).horizontalAdvance(text());
  // Spinner and gap count towards the centred width. On a button 200 wide with text 80 wide, the
  // idle text starts at 60; when busy, the spinner starts at 49 and the text at 71.
  const double spinner = busy_ ? 14 + 8 : 0;
  const double left = (width() - textWidth - spinner) / 2;
  if (busy_) {
    const QRectF s(left, (height() - 14) / 2.0, 14, 14);
    for (int i = 0; i < 8; ++i) {
      p.save();
      p.translate(s.center());
      p.rotate(angle_ + i * 45);
      // The eight strokes stand 45 degrees apart and fade along the circle, from an opacity of
      // 0.25 at i = 0 to 1 at i = 7, which makes the rotation visible.
      p.setPen(QPen(withAlpha(ink, 0.25 + 0.75 * i / 7.0), 1.8, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(0, -3.5), QPointF(0, -6.5));
      p.restore();
    }
  }
  p.setPen(isEnabled() ? ink : withAlpha(ink, 0.7));
  p.drawText(QRectF(left + spinner, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  if (hasFocus()) {
    p.setPen(QPen(withAlpha(ink, 0.8), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(continuous(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 6));
  }
}

CodeButton::CodeButton(const QString& code, QWidget* parent) : Button(parent) {
  setText(code);
  setAccessibleName(QStringLiteral("Copy reference code ") + code);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

// Swaps the icon between copy and checkmark. The state lasts until the caller sets it back.
void CodeButton::setCopied(bool copied) {
  copied_ = copied;
  update();
}

QSize CodeButton::sizeHint() const {
  const QFontMetricsF fm(FeedbackStyle::font(title3, QFont::Bold, true));
  // Margin, text, gap, icon and margin. The text is capped at 360, so a code 100 wide gives 158
  // and one 500 wide gives 418.
  const double w = 18 + std::min(360.0, fm.horizontalAdvance(text())) + 8 + 14 + 18;
  return {int(std::ceil(w)), int(std::ceil(fm.height())) + 20};
}

void CodeButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Colors c = colors();
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setBrush(isDown() ? c.controlBackground.darker(108) : c.controlBackground);
  p.setPen(QPen(withAlpha(c.primary, 0.08), 1));
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  const QFont f = FeedbackStyle::font(title3, QFont::Bold, true);
  p.setFont(f);
  p.setPen(c.primary);
  const QFontMetricsF fm(f);
  // The text gets what the 58 of margins, gap and icon leave over. A longer code loses its middle,
  // which keeps its start and end readable.
  const QString shown = fm.elidedText(text(), Qt::ElideMiddle, width() - 18 - 8 - 14 - 18);
  p.drawText(QRectF(18, 0, width() - 18 - 8 - 14 - 18, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
  FeedbackSymbols::paint(p, copied_ ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"),
                         QRectF(width() - 18 - 14, (height() - 14) / 2.0, 14, 14),
                         copied_ ? Feedback::accent() : c.secondary);
  // Tab reaches it after a send: the ring shows where the focus is, as on the other buttons.
  if (hasFocus()) {
    const QRectF ring = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    p.setPen(QPen(withAlpha(Feedback::accent(), 0.8), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
  }
}

LinkButton::LinkButton(const QString& text, QWidget* parent) : Button(parent) {
  setText(text);
  setAccessibleName(text);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

QSize LinkButton::sizeHint() const {
  const QFontMetricsF fm(FeedbackStyle::font(footnote));
  return {int(std::ceil(fm.horizontalAdvance(text()))) + 2, int(std::ceil(fm.height()))};
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QFont f = FeedbackStyle::font(footnote);
  // The underline marks both hover and keyboard focus; this button draws no ring.
  f.setUnderline(underMouse() || hasFocus());
  p.setFont(f);
  p.setPen(Feedback::accent());
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
}

Card::Card(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is centred on its path, so the path moves in by half the border width, a border of
  // 2 by 1. The inset applies even when no border is drawn.
  const QRectF r = QRectF(rect()).adjusted(borderWidth / 2, borderWidth / 2, -borderWidth / 2, -borderWidth / 2);
  p.fillPath(continuous(r, radius_), fill ? fill() : colors().controlBackground);
  if (border) {
    p.setPen(QPen(border(), borderWidth));
    p.setBrush(Qt::NoBrush);
    p.drawPath(continuous(r, radius_));
  }
}

Thumbnail::Thumbnail(QImage image, int side, double radius, QWidget* parent)
    : QWidget(parent), image_(std::move(image)), radius_(radius) {
  setFixedSize(side, side);
}

void Thumbnail::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setClipPath(FeedbackStyle::continuous(QRectF(rect()), radius_));
  // Fill: scale until the square is covered, centred.
  const QSizeF s = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
  // The part beyond the square has negative offsets and is cut by the clip. An image of 400 x 200
  // in a square of 56 becomes 112 x 56, drawn from x = -28.
  p.drawImage(QRectF((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height()), image_);
}

Symbol::Symbol(QString name, double side, std::function<QColor()> color, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), color_(std::move(color)) {
  // Rounded up so that a fractional side is not cut: 13.2 gives 14.
  setFixedSize(int(std::ceil(side)), int(std::ceil(side)));
  // Clicks pass through to the widget beneath, so a symbol laid on something clickable does not
  // block it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Symbol::paintEvent(QPaintEvent*) {
  QPainter p(this);
  FeedbackSymbols::paint(p, name_, QRectF(rect()), color_ ? color_() : colors().secondary);
}

Seal::Seal(QWidget* parent) : QWidget(parent) { setFixedSize(96, 96); }

// The value is stored unclamped. The opacity is held within 0 to 1, but the scale follows the raw
// value, so an animation may overshoot: 1.1 draws at scale 1.06 and full opacity.
void Seal::setProgress(double v) {
  progress_ = v;
  update();
}

void Seal::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double scale = 0.4 + 0.6 * progress_;
  p.setOpacity(std::clamp(progress_, 0.0, 1.0));
  // Moving the origin to the centre before scaling makes the seal grow from its middle. At
  // progress 0 the scale is 0.4 and the opacity 0; at 0.5 they are 0.7 and 0.5.
  p.translate(width() / 2.0, height() / 2.0);
  p.scale(scale, scale);
  const QColor accent = Feedback::accent();
  p.setPen(Qt::NoPen);
  p.setBrush(withAlpha(accent, 0.12));
  p.drawEllipse(QPointF(0, 0), 48, 48);
  FeedbackSymbols::paint(p, QStringLiteral("checkmark.seal.fill"), QRectF(-25, -25, 50, 50), accent);
}

// WrapLabel ------------------------------------------------------------------------------------

QStringList WrapLabel::lines(int width) const { return platform::TextLines::wrap(text(), font(), width); }

QSize WrapLabel::minimumSizeHint() const {
  if (!wordWrap()) return QLabel::minimumSizeHint();
  // A few letters wide: the line breaks do the rest.
  const QMargins m = contentsMargins();
  // Lets a layout squeeze the label to about eight average letters, or less if QLabel's own
  // minimum is smaller; at 7 pixels a letter that is 56 plus margins. The height promised here is
  // a single line.
  const int narrow = fontMetrics().averageCharWidth() * 8 + m.left() + m.right();
  return {std::min(QLabel::minimumSizeHint().width(), narrow), fontMetrics().lineSpacing() + m.top() + m.bottom()};
}

QSize WrapLabel::sizeHint() const {
  if (!wordWrap()) return QLabel::sizeHint();
  const QMargins m = contentsMargins();
  // Long text prefers about 60 average letters a line instead of one endless line, and the height
  // follows from the breaks at that width.
  const int width = std::min(QLabel::sizeHint().width(), fontMetrics().averageCharWidth() * 60 + m.left() + m.right());
  return {width, heightForWidth(width)};
}

// Counts the breaks with the same lines() that paintEvent draws from, so the height reserved
// matches the lines shown. Three lines of 18 with margins of 4 above and below need 62.
int WrapLabel::heightForWidth(int width) const {
  if (!wordWrap()) return QLabel::heightForWidth(width);
  const QMargins m = contentsMargins();
  return int(lines(width - m.left() - m.right()).size()) * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

void WrapLabel::paintEvent(QPaintEvent* e) {
  if (!wordWrap()) {
    QLabel::paintEvent(e);
    return;
  }
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(foregroundRole()));
  const QRect r = contentsRect();
  const QStringList shown = lines(r.width());
  const int step = fontMetrics().lineSpacing();
  const int height = int(shown.size()) * step;
  int y = r.top();
  // When the text is taller than the label, the offset stops at 0 and the first line stays
  // visible. Three lines of 18 centred in a height of 100 start 23 down.
  if (alignment() & Qt::AlignVCenter) y += std::max(0, (r.height() - height) / 2);
  else if (alignment() & Qt::AlignBottom) y += std::max(0, r.height() - height);
  // Left and right swap in a right-to-left layout. The vertical part of the alignment is masked
  // out because y already accounts for it.
  const int flags =
      int(QStyle::visualAlignment(layoutDirection(), alignment()) & Qt::AlignHorizontal_Mask) | Qt::TextSingleLine;
  for (const QString& line : shown) {
    p.drawText(QRect(r.left(), y, r.width(), step), flags, line);
    y += step;
  }
}

}  // namespace FeedbackControls
