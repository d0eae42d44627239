#pragma once
#include <QBoxLayout>
#include <QLabel>
#include <QMargins>
#include <QPainter>
#include <QScrollArea>

#include "ui/Theme.h"

// Small pieces every view is built from: a themed plain-text label, painting helpers and
// stack/padding helpers so a page's code reads like its layout.

// A label that always shows plain text (service texts never turn into markup or links) in a
// palette token, resolved at paint time so it follows the appearance.
class Text : public QLabel {
  Q_OBJECT
 public:
  Text(const QString& text, const QFont& font, DynamicColor color, QWidget* parent = nullptr);
  void setColor(DynamicColor c);
  DynamicColor color() const { return color_; }
  // One line, cut with an ellipsis where it does not fit.
  void setElide(Qt::TextElideMode mode);
  // As many lines as the text needs.
  void setWrap(bool on);
  // Selectable with the pointer (tracking numbers).
  void setSelectable(bool on);

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void applyColor();
  DynamicColor color_;
  Qt::TextElideMode elide_ = Qt::ElideNone;
};

namespace paint {
// A rounded rectangle filled, and one stroked inside its edge with a line of the given width.
void fill(QPainter& p, const QRectF& r, qreal radius, const QColor& c);
void strokeInside(QPainter& p, const QRectF& r, qreal radius, const QColor& c, qreal width = 1.0);
QColor withOpacity(QColor c, double opacity);
}  // namespace paint

namespace stack {
// A vertical or horizontal stack installed on host, with spacing and padding.
QVBoxLayout* v(QWidget* host, int spacing, QMargins padding = {});
QHBoxLayout* h(QWidget* host, int spacing, QMargins padding = {});
inline QMargins pad(int all) { return {all, all, all, all}; }
inline QMargins pad(int horizontal, int vertical) { return {horizontal, vertical, horizontal, vertical}; }
// A widget that holds a layout (for nesting stacks as children).
QWidget* hold(QLayout* layout, QWidget* parent = nullptr);
// Makes area a frameless vertical scroller over the page ground and gives it an empty body to
// fill; the returned body is already the area's widget.
QWidget* scroll(QScrollArea* area);
}  // namespace stack

// Repaints every widget when the appearance changes; installed once by the first themed view.
void followAppearance();
