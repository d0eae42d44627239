#include "ui/Kit.h"

#include <QApplication>
#include <QPainterPath>

#include "platform/Appearance.h"

Text::Text(const QString& text, const QFont& font, DynamicColor color, QWidget* parent)
    : QLabel(parent), color_(color) {
  followAppearance();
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

void Text::setElide(Qt::TextElideMode mode) {
  elide_ = mode;
  if (mode != Qt::ElideNone) setWordWrap(false);
  updateGeometry();
  update();
}

void Text::setWrap(bool on) {
  setWordWrap(on);
  if (on) elide_ = Qt::ElideNone;
  updateGeometry();
}

void Text::setSelectable(bool on) {
  setTextInteractionFlags(on ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
  if (on) setCursor(Qt::IBeamCursor);
}

QSize Text::minimumSizeHint() const {
  if (elide_ == Qt::ElideNone) return QLabel::minimumSizeHint();
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + 4, QLabel::minimumSizeHint().height()};
}

QSize Text::sizeHint() const { return QLabel::sizeHint(); }

void Text::applyColor() {
  const QColor c = color_.current();
  QPalette pal = palette();
  if (pal.color(QPalette::WindowText) != c || pal.color(QPalette::Text) != c) {
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    setPalette(pal);
  }
}

void Text::paintEvent(QPaintEvent* e) {
  applyColor();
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

namespace paint {
void fill(QPainter& p, const QRectF& r, qreal radius, const QColor& c) {
  if (c.alpha() == 0) return;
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
  const qreal h = width / 2;
  p.drawRoundedRect(r.adjusted(h, h, -h, -h), radius - h, radius - h);
  p.restore();
}
QColor withOpacity(QColor c, double opacity) {
  c.setAlphaF(float(c.alphaF() * opacity));
  return c;
}
}  // namespace paint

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
QWidget* hold(QLayout* layout, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setLayout(layout);
  return w;
}
QWidget* scroll(QScrollArea* area) {
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->viewport()->setAutoFillBackground(false);
  auto* body = new QWidget;
  area->setWidget(body);
  body->setAutoFillBackground(false);  // setWidget turned it on; the ground shows through
  return body;
}
}  // namespace stack

void followAppearance() {
  static bool installed = false;
  if (installed || !qApp) return;
  installed = true;
  auto& look = platform::Appearance::shared();
  look.watch();
  QObject::connect(&look, &platform::Appearance::changed, qApp, [] {
    for (QWidget* w : QApplication::allWidgets()) w->update();
  });
}
