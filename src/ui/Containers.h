#pragma once
#include <QVBoxLayout>
#include <QWidget>
#include <optional>

#include "ui/Kit.h"

// The containers every page of the main window shares.

// The page's title row: serif title over a meta subtitle, trailing content at the right.
class PageHeader : public QWidget {
  Q_OBJECT
 public:
  PageHeader(const QString& title, const QString& subtitle, QWidget* trailing = nullptr, QWidget* parent = nullptr);
  Text* titleLabel() const { return title_; }
  Text* subtitleLabel() const { return subtitle_; }
  void setSubtitle(const QString& s) { subtitle_->setText(s); }
  void setTitle(const QString& s) { title_->setText(s); }

 private:
  Text* title_;
  Text* subtitle_;
};

// A framed panel: content in a vertical stack (spacing 8), padded 14, on the card colour.
class Card : public QWidget {
  Q_OBJECT
 public:
  explicit Card(QWidget* parent = nullptr);
  QVBoxLayout* content() const { return content_; }
  void add(QWidget* w) { content_->addWidget(w); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QVBoxLayout* content_;
};

// Shown while the package lists hold sample data.
class SampleBanner : public QWidget {
  Q_OBJECT
 public:
  explicit SampleBanner(const QString& host, QWidget* parent = nullptr);
  static QString text(const QString& host);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

// The model's error text in the error colour, wrapped; takes no space when there is none.
class ErrorLine : public Text {
  Q_OBJECT
 public:
  explicit ErrorLine(const std::optional<QString>& text = std::nullopt, QWidget* parent = nullptr);
  void setError(const std::optional<QString>& text);
};

// The brand mark: a dark tile with the ring, stem and gold dot, on a 128-unit grid.
class BrandMark : public QWidget {
  Q_OBJECT
 public:
  explicit BrandMark(int size, QWidget* parent = nullptr);
  static void draw(QPainter& p, double size);

 protected:
  void paintEvent(QPaintEvent*) override;
};
