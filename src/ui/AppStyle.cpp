#include "ui/AppStyle.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QWidget>
#include <memory>
#include <optional>

namespace AppStyle {
namespace {

// An icon that asks the base style for the real one the first time it is measured or drawn.
class DeferredIcon : public QIconEngine {
 public:
  DeferredIcon(QPointer<QStyle> base, QStyle::StandardPixmap which, const QWidget* widget)
      : base_(std::move(base)), which_(which), widget_(widget) {}

  void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    real().paint(p, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return real().pixmap(size, 1.0, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    return real().pixmap(size, scale, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return real().actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return real().availableSizes(mode, state);
  }
  // Measuring a button asks only whether it has an icon: it has, without reading it.
  bool isNull() override { return false; }
  QString key() const override { return QStringLiteral("AppStyle::DeferredIcon"); }
  QIconEngine* clone() const override { return new DeferredIcon(*this); }

 private:
  const QIcon& real() {
    if (!icon_) icon_ = base_ ? base_->standardIcon(which_, nullptr, widget_.data()) : QIcon();
    return *icon_;
  }

  QPointer<QStyle> base_;
  QStyle::StandardPixmap which_;
  QPointer<const QWidget> widget_;
  std::optional<QIcon> icon_;
};

class Style : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override {
    if ((which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton) && !option)
      return QIcon(new DeferredIcon(QPointer<QStyle>(baseStyle()), which, widget));
    return QProxyStyle::standardIcon(which, option, widget);
  }
};

}  // namespace

void install() {
  // The style Qt made for this desktop (or --style, or QT_STYLE_OVERRIDE) stays the one drawing.
  QApplication::setStyle(new Style(QApplication::style()));
}

}  // namespace AppStyle
