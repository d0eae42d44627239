/*
 * Draws the interface's labels, runs of coloured text, dividers and focus rings, flows items into
 * lines, and keeps colours in step with light and dark. Text measures its limited height and
 * paints from the same shownLines, RunLine paints what pieces returns, and FlowLayout measures and
 * places through arrange. Labels resolve their colours while painting, so followAppearance has
 * only to install a palette and ask widgets to repaint.
 */
#include "ui/Kit.h"

#include <QApplication>
#include <QPainterPath>
#include <algorithm>

#include "platform/Appearance.h"
#include "platform/TextLines.h"

Text::Text(const QString& text, const QFont& font, DynamicColor color, QWidget* parent)
    : QLabel(parent), color_(color) {
  followAppearance();
  // Set before the text, so QLabel never guesses whether a string holding tags is markup.
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
  setFont(font);
  setText(text);
  applyColor();
}

void Text::setColor(DynamicColor c) {
  color_ = c;
  applyColor();
  update();
}

// Cutting and wrapping exclude each other: a mode other than ElideNone turns word wrap off, and
// setWrap(true) resets the mode.
void Text::setElide(Qt::TextElideMode mode) {
  elide_ = mode;
  if (mode != Qt::ElideNone) setWordWrap(false);
  updateGeometry();
  update();
}

void Text::setWrap(bool on) {
  setWordWrap(on);
  if (on) elide_ = Qt::ElideNone;
  if (!on) maxLines_ = 0;
  updateGeometry();
}

void Text::setMaxLines(int n) {
  setWrap(true);
  maxLines_ = std::max(0, n);
  // Replaces only the vertical part of the alignment; paintEvent still reads the horizontal part.
  if (maxLines_ > 0) setAlignment((alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop);
  updateGeometry();
  update();
}

QStringList Text::shownLines(int width) const { return platform::TextLines::wrap(text(), font(), width, maxLines_); }

int Text::heightForWidth(int width) const {
  if (maxLines_ == 0) return QLabel::heightForWidth(width);
  const QMargins m = contentsMargins();
  const int lines = int(shownLines(width - m.left() - m.right()).size());
  // Empty text still takes one line. Three lines at a spacing of 16 with margins of 2 above and
  // below give 3 * 16 + 4 = 52.
  return std::max(1, lines) * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

void Text::setSelectable(bool on) {
  setTextInteractionFlags(on ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  if (on) setCursor(Qt::IBeamCursor);
}

// A label that can be cut may shrink far below its text; otherwise one long string would hold its
// whole column wide.
QSize Text::minimumSizeHint() const {
  if (maxLines_ > 0) {
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4 + m.left() + m.right(),
            fontMetrics().lineSpacing() + m.top() + m.bottom()};
  }
  if (elide_ == Qt::ElideNone) return QLabel::minimumSizeHint();
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + 4, QLabel::minimumSizeHint().height()};
}

QSize Text::sizeHint() const {
  if (maxLines_ == 0) return QLabel::sizeHint();
  const QSize s = QLabel::sizeHint();
  return {s.width(), heightForWidth(s.width())};
}

void Text::applyColor() {
  const QColor c = color_.current();
  QPalette pal = palette();
  // Also reached from paintEvent, so the palette is set only when a colour differs: setPalette
  // asks for a repaint, and an unconditional call would keep the label repainting.
  if (pal.color(QPalette::WindowText) != c || pal.color(QPalette::Text) != c) {
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    setPalette(pal);
  }
}

// The line limit is tested first, then QLabel's own drawing, and one elided line is what remains.
// applyColor must run before QLabel paints, because QLabel takes its colour from the palette.
void Text::paintEvent(QPaintEvent* e) {
  applyColor();
  if (maxLines_ > 0) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(color_.current());
    const QRect r = contentsRect();
    const int flags = int(alignment() & Qt::AlignHorizontal_Mask) | Qt::TextSingleLine;
    int y = r.top();
    for (const QString& line : shownLines(r.width())) {
      p.drawText(QRect(r.left(), y, r.width(), fontMetrics().lineSpacing()), flags, line);
      y += fontMetrics().lineSpacing();
    }
    return;
  }
  if (elide_ == Qt::ElideNone) {
    QLabel::paintEvent(e);
    return;
  }
  QPainter p(this);
  p.setFont(font());
  p.setPen(color_.current());
  const QRect r = contentsRect();
  p.drawText(r, int(alignment()) | Qt::TextSingleLine, fontMetrics().elidedText(text(), elide_, r.width()));
}

// RunLine --------------------------------------------------------------------------------------

namespace {
QString joined(const std::vector<RunLine::Run>& runs) {
  QStringList parts;
  for (const auto& r : runs) parts << r.text;
  return parts.join(QLatin1Char(' '));
}
}  // namespace

// The base class is built before the members, so joined and front() read the runs before they are
// moved into runs_. The joined string is what text() returns, though paintEvent draws the runs.
RunLine::RunLine(std::vector<Run> runs, const QFont& font, int gap, QWidget* parent)
    : Text(joined(runs), font, runs.empty() ? DynamicColor(Color::aText) : runs.front().color, parent),
      runs_(std::move(runs)),
      gap_(gap) {
  setElide(Qt::ElideRight);
}

QSize RunLine::sizeHint() const {
  const QFontMetrics fm(font());
  int w = 0;
  // The gap goes before each run but the first: widths of 30 and 20 with a gap of 6 make 56.
  for (size_t i = 0; i < runs_.size(); ++i) w += fm.horizontalAdvance(runs_[i].text) + (i ? gap_ : 0);
  const QMargins m = contentsMargins();
  return {w + m.left() + m.right(), fm.height() + m.top() + m.bottom()};
}

QSize RunLine::minimumSizeHint() const {
  const QSize s = sizeHint();
  return {std::min(s.width(), Text::minimumSizeHint().width()), s.height()};
}

// Places runs from the left until one does not fit, cuts that one and drops the rest. With a width
// of 100, an ellipsis of 10 and a gap of 6, runs of 50 and 60 need 116: the first ends within 90
// and stays whole, x moves to 56, and the second is elided to the remaining 44.
std::vector<RunLine::Piece> RunLine::pieces(int width) const {
  std::vector<Piece> out;
  const QFontMetrics fm(font());
  const QString ellipsis = QStringLiteral("\u2026");
  const int reserve = fm.horizontalAdvance(ellipsis);
  const bool fits = sizeHint().width() - contentsMargins().left() - contentsMargins().right() <= width;
  int x = 0;
  for (size_t i = 0; i < runs_.size(); ++i) {
    const QString& text = runs_[i].text;
    const int w = fm.horizontalAdvance(text);
    // When the line is cut, a run is drawn whole only with room left for the ellipsis.
    if (fits || x + w <= width - reserve) {
      out.push_back({text, x, i});
      x += w + gap_;
      continue;
    }
    const QString cut = fm.elidedText(text, Qt::ElideRight, width - x);
    // If the runs were 88 and 30, x would be 94, and the 6 left could not hold an ellipsis of 10.
    // It then goes at 88, over the gap, and ends at 98; the reserve kept by the run before
    // guarantees that room.
    if (!cut.isEmpty() && fm.horizontalAdvance(cut) <= width - x) out.push_back({cut, x, i});
    else if (i > 0) out.push_back({ellipsis, x - gap_, i - 1});  // no room past the gap: end the run before
    break;
  }
  return out;
}

void RunLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  const QRect r = contentsRect();
  for (const Piece& piece : pieces(r.width())) {
    // A lone ellipsis carries the index of the run before it, and so takes that run's colour.
    p.setPen(runs_[piece.run].color.current());
    p.drawText(QRect(r.left() + piece.x, r.top(), r.width() - piece.x, r.height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, piece.text);
  }
}

// FlowLayout -----------------------------------------------------------------------------------

FlowLayout::FlowLayout(QWidget* host, int spacing, int lineSpacing) : QLayout(host), lineSpacing_(lineSpacing) {
  setSpacing(spacing);
}

// takeAt gives null once the list is empty, which ends the loop. Deleting a widget's item leaves
// the widget itself to its parent.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_[index] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

// Measures without placing. arrange does not use the rectangle's height, so 0 will do.
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::sizeHint() const {
  // Everything on one line.
  int w = 0, h = 0, n = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize s = item->sizeHint();
    // n counts only the items that take part, so empty ones add no spacing.
    w += s.width() + (n++ ? spacing() : 0);
    h = std::max(h, s.height());
  }
  const QMargins m = contentsMargins();
  return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

QSize FlowLayout::minimumSize() const {
  // One item to a line: as narrow as the widest item.
  QSize s(0, 0);
  for (QLayoutItem* item : items_)
    if (!item->isEmpty()) s = s.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return s.grownBy(m);
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

// Breaks the items into lines, then walks the lines. In a width of 100 with spacing 8, items of
// 40, 40 and 30 reach 88, then 126, so the third opens a new line. At 20 high and a line spacing
// of 6, the height is 20 + 6 + 20 = 46 plus margins.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  struct Line {
    QList<QLayoutItem*> items;
    int height = 0;
  };
  // Starting with one empty line keeps lines.back() valid; if no item takes part, the height is
  // just the margins.
  QList<Line> lines(1);
  int x = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize s = item->sizeHint();
    // An empty line takes any item, so one wider than the area gets its own line and is narrowed
    // when placed.
    if (!lines.back().items.isEmpty() && x + spacing() + s.width() > area.width()) {
      lines.append(Line());
      x = 0;
    }
    x += (lines.back().items.isEmpty() ? 0 : spacing()) + s.width();
    lines.back().items << item;
    lines.back().height = std::max(lines.back().height, s.height());
  }
  int y = area.top();
  for (const Line& line : lines) {
    if (line.items.isEmpty()) continue;
    int left = area.left();
    for (QLayoutItem* item : line.items) {
      const QSize s = item->sizeHint();
      const int w = std::min(s.width(), area.width());
      if (apply) item->setGeometry(QRect(left, y + (line.height - s.height()) / 2, w, s.height()));
      left += s.width() + spacing();
    }
    y += line.height + lineSpacing_;
  }
  // Takes back the line spacing added after the last line.
  if (y > area.top()) y -= lineSpacing_;
  const QMargins m = contentsMargins();
  return y - area.top() + m.top() + m.bottom();
}

namespace paint {
void fill(QPainter& p, const QRectF& r, qreal radius, const QColor& c) {
  if (c.alpha() == 0) return;
  // Saving and restoring hands the painter back with the caller's pen, brush and hints.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(r, radius, radius);
  p.restore();
}
void strokeInside(QPainter& p, const QRectF& r, qreal radius, const QColor& c, qreal width) {
  if (c.alpha() == 0) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(c, width));
  p.setBrush(Qt::NoBrush);
  // A pen is centred on its path, so the path moves in by half the line: a width of 2 puts it 1
  // inside the edge, covering 0 to 2. The radius shrinks equally to keep the outer curve.
  const qreal h = width / 2;
  p.drawRoundedRect(r.adjusted(h, h, -h, -h), radius - h, radius - h);
  p.restore();
}
QColor withOpacity(QColor c, double opacity) {
  // Scales the alpha already there: 0.5 at an opacity of 0.5 becomes 0.25.
  c.setAlphaF(float(c.alphaF() * opacity));
  return c;
}
QColor focusRingColor(bool onFill) { return onFill ? QColor(Color::aOnGold) : QColor(Color::aGold); }
void focusRing(QPainter& p, const QRectF& r, qreal radius, bool onFill) {
  // The floor of 2 still leaves a radius of 1 after strokeInside takes off half the line.
  strokeInside(p, r, std::max<qreal>(radius, 2), focusRingColor(onFill), 2.0);
}
}  // namespace paint

Hairline::Hairline(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

void Hairline::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(Color::aHairline));
}

namespace stack {
QVBoxLayout* v(QWidget* host, int spacing, QMargins padding) {
  auto* l = new QVBoxLayout(host);
  l->setSpacing(spacing);
  l->setContentsMargins(padding);
  return l;
}
QHBoxLayout* h(QWidget* host, int spacing, QMargins padding) {
  auto* l = new QHBoxLayout(host);
  l->setSpacing(spacing);
  l->setContentsMargins(padding);
  return l;
}
FlowLayout* flow(QWidget* host, int spacing, int lineSpacing, QMargins padding) {
  auto* l = new FlowLayout(host, spacing, lineSpacing);
  l->setContentsMargins(padding);
  return l;
}
QWidget* hold(QLayout* layout, QWidget* parent) {
  auto* w = new QWidget(parent);
  // The layout and the widgets in it now belong to w; without a parent, w is the caller's to
  // place.
  w->setLayout(layout);
  return w;
}
QWidget* scroll(QScrollArea* area) {
  // The page scrolls to whichever control Tab reaches; the area itself is no stop, since a
  // stop that names nothing and shows nothing only loses a keyboard user.
  area->setFocusPolicy(Qt::NoFocus);
  area->setFrameShape(QFrame::NoFrame);
  // Lets the body follow the viewport's width, as there is no horizontal bar to reach what runs
  // past it.
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->viewport()->setAutoFillBackground(false);
  auto* body = new QWidget;
  area->setWidget(body);
  body->setAutoFillBackground(false);  // setWidget turned it on; the ground shows through
  return body;
}
// keep leaves the layout like the rest but stays alive and shown, so the caller must add it again
// to have it laid out.
void clear(QLayout* layout, QWidget* keep) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      if (w != keep) {
        // Hidden at once because deleteLater waits for the event loop. That delay lets a widget
        // outlive its own signal handler if the handler caused the rebuild.
        w->hide();
        w->deleteLater();
      }
    } else if (QLayout* inner = item->layout()) {
      clear(inner, keep);
    }
    // A nested layout is its own item, so this frees it after the recursion has emptied it.
    delete item;
  }
}
}  // namespace stack

// Tokens become fixed colours here, so a palette serves one appearance and is built anew on a
// change. Disabled text drops to the meta colour.
QPalette applicationPalette(bool dark) {
  const QColor ground = Color::aGround.resolve(dark), card = Color::aCard.resolve(dark),
               text = Color::aText.resolve(dark), meta = Color::aMeta.resolve(dark);
  // Bevels, frames and scroll-bar grooves come from the button colour, one step off the card.
  QPalette p(card, ground);
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool off = group == QPalette::Disabled;
    p.setColor(group, QPalette::Window, ground);
    p.setColor(group, QPalette::WindowText, off ? meta : text);
    p.setColor(group, QPalette::Base, card);
    p.setColor(group, QPalette::AlternateBase, Color::aWash.resolve(dark));
    p.setColor(group, QPalette::Text, off ? meta : text);
    p.setColor(group, QPalette::Button, card);
    p.setColor(group, QPalette::ButtonText, off ? meta : text);
    p.setColor(group, QPalette::BrightText, Color::aError.resolve(dark));
    p.setColor(group, QPalette::Highlight, Color::aGoldFill.resolve(dark));
    p.setColor(group, QPalette::HighlightedText, Color::aOnGold.resolve(dark));
    p.setColor(group, QPalette::Link, Color::aGold.resolve(dark));
    p.setColor(group, QPalette::LinkVisited, Color::aGold.resolve(dark));
    p.setColor(group, QPalette::ToolTipBase, card);
    p.setColor(group, QPalette::ToolTipText, text);
    p.setColor(group, QPalette::PlaceholderText, meta);
  }
  return p;
}

void followAppearance() {
  static bool installed = false;
  // With no application object the flag stays unset, so a later call can still install.
  if (installed || !qApp) return;
  installed = true;
  auto& look = platform::Appearance::shared();
  look.watch();
  // Menus, message boxes, scroll bars and check boxes are Qt's own: they follow the scheme
  // through the application palette.
  look.installPalette(applicationPalette(look.dark()));
  // Using qApp as context ends the connection with the application.
  QObject::connect(&look, &platform::Appearance::changed, qApp, [](bool dark) {
    platform::Appearance::shared().installPalette(applicationPalette(dark));
    for (QWidget* w : QApplication::allWidgets()) w->update();
  });
}
