#pragma once
#include <QColor>
#include <QPainter>
#include <QString>
#include <QWidget>

// Our own small icon set, named by the symbol names the views use ("sun.max", "shippingbox",
// "bell", "gearshape", "arrow.up.right", "plus", "chevron.right").
namespace Symbols {
bool has(const QString& name);
// Draws the symbol into rect in the given colour; unknown names draw nothing.
void draw(QPainter& p, const QString& name, const QRectF& rect, const QColor& color, double weight = 1.0);
}  // namespace Symbols

// A symbol as a small view, sized like a glyph of the given point size, in a palette token.
#include "ui/Theme.h"
class SymbolView : public QWidget {
  Q_OBJECT
 public:
  SymbolView(const QString& name, double points, DynamicColor color, QWidget* parent = nullptr);
  void setColor(DynamicColor c) {
    color_ = c;
    update();
  }
  QString name() const { return name_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  double points_;
  DynamicColor color_;
};
