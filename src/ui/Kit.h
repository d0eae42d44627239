#pragma once
#include <QBoxLayout>
#include <QLabel>
#include <QMargins>
#include <QPainter>
#include <QScrollArea>
#include <QStringList>
#include <vector>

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
  // Wrapped from the top, at most n lines; where the text needs more, the last one shown ends
  // in an ellipsis. 0: no limit.
  void setMaxLines(int n);
  int maxLines() const { return maxLines_; }
  // The lines drawn in a width under the line limit.
  QStringList shownLines(int width) const;
  // Selectable with the pointer (tracking numbers).
  void setSelectable(bool on);

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void applyColor();
  DynamicColor color_;
  Qt::TextElideMode elide_ = Qt::ElideNone;
  int maxLines_ = 0;
};

// One line of runs in their own colours, a fixed gap apart, read as one text ("Price · Paused ·
// Timed out"). Where the line does not fit, it is cut with an ellipsis at the end, so the last
// runs give way first.
class RunLine : public Text {
  Q_OBJECT
 public:
  struct Run {
    QString text;
    DynamicColor color;
  };
  RunLine(std::vector<Run> runs, const QFont& font, int gap, QWidget* parent = nullptr);
  const std::vector<Run>& runs() const { return runs_; }
  // What is drawn in a given width: each piece's text, its left edge and the run it belongs to.
  struct Piece {
    QString text;
    int x;
    size_t run;
  };
  std::vector<Piece> pieces(int width) const;

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  std::vector<Run> runs_;
  int gap_;
};

// Items side by side in their order, at the leading edge and centred on their line; an item
// that does not fit on the line starts the next one.
class FlowLayout : public QLayout {
 public:
  FlowLayout(QWidget* host, int spacing, int lineSpacing);
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override;
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool apply) const;
  QList<QLayoutItem*> items_;
  int lineSpacing_;
};

// A rule one point high across its width, in the hairline colour: the divider between sections.
class Hairline : public QWidget {
 public:
  explicit Hairline(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;
};

namespace paint {
// A rounded rectangle filled, and one stroked inside its edge with a line of the given width.
void fill(QPainter& p, const QRectF& r, qreal radius, const QColor& c);
void strokeInside(QPainter& p, const QRectF& r, qreal radius, const QColor& c, qreal width = 1.0);
QColor withOpacity(QColor c, double opacity);
// The keyboard focus ring of a painted control: a 2-point line inside the control's shape, in
// gold, or in the colour drawn on gold where the shape itself is filled with it.
void focusRing(QPainter& p, const QRectF& r, qreal radius, bool onFill = false);
QColor focusRingColor(bool onFill);
}  // namespace paint

namespace stack {
// A vertical or horizontal stack installed on host, with spacing and padding.
QVBoxLayout* v(QWidget* host, int spacing, QMargins padding = {});
QHBoxLayout* h(QWidget* host, int spacing, QMargins padding = {});
FlowLayout* flow(QWidget* host, int spacing, int lineSpacing, QMargins padding = {});
inline QMargins pad(int all) { return {all, all, all, all}; }
inline QMargins pad(int horizontal, int vertical) { return {horizontal, vertical, horizontal, vertical}; }
// A widget that holds a layout (for nesting stacks as children).
QWidget* hold(QLayout* layout, QWidget* parent = nullptr);
// Makes area a frameless vertical scroller over the page ground, passed by Tab, and gives it an
// empty body to fill; the returned body is already the area's widget.
QWidget* scroll(QScrollArea* area);
// Takes everything out of a layout, nested layouts too, and hides and schedules for deletion
// each widget but `keep`: a view rebuilt from the model starts from an empty layout.
void clear(QLayout* layout, QWidget* keep = nullptr);
}  // namespace stack

// The application palette in the design's colours for one appearance.
QPalette applicationPalette(bool dark);
// Installs the application palette and keeps it, and every view, in step with the appearance;
// installed once by the first themed view.
void followAppearance();
