#pragma once
#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

// The painted controls of the composer and the banner. Each button is a QAbstractButton, so a
// screen reader meets a named button with a press action; its text is painted as it stands
// (no "&" mnemonic is ever taken from a service's text).
namespace FeedbackControls {

// Every button of the composer and the banner: Space and Return both press the one that has
// the focus, as the main window's buttons do.
class Button : public QAbstractButton {
  Q_OBJECT
 public:
  using QAbstractButton::QAbstractButton;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
};

// A row of buttons of which one is chosen (the kinds of feedback): a reader meets it as a group
// named by the question it answers, its buttons as radio buttons.
class ChoiceGroup : public QWidget {
  Q_OBJECT
 public:
  explicit ChoiceGroup(const QString& name, QWidget* parent = nullptr);
};

// A symbol alone: the close controls.
class SymbolButton : public Button {
  Q_OBJECT
 public:
  SymbolButton(QString symbol, double points, const QString& accessibleName, QWidget* parent = nullptr);
  std::function<QColor()> color;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString symbol_;
  double points_;
};

// One of the three kinds of feedback: a symbol on a disc and a label, on the card surface.
class IntentCard : public Button {
  Q_OBJECT
 public:
  IntentCard(QString symbol, QString label, const QString& accessibleName, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void focusInEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  std::vector<IntentCard*> siblings() const;
  // Of the group, only the chosen card is a Tab stop: Tab and Shift+Tab come into the group on
  // the choice, as at any group of radio buttons.
  void tabToChosenOnly() const;
  QString symbol_, label_;
};

// The wide prominent button: accent fill, accent ink, an optional spinner.
class AccentButton : public Button {
  Q_OBJECT
 public:
  explicit AccentButton(const QString& text, QWidget* parent = nullptr);
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;

 private:
  bool busy_ = false;
  int timer_ = 0;
  int angle_ = 0;
};

// The reference code on a capsule, with a copy symbol that turns into a checkmark.
class CodeButton : public Button {
  Q_OBJECT
 public:
  explicit CodeButton(const QString& code, QWidget* parent = nullptr);
  void setCopied(bool copied);
  bool copied() const { return copied_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool copied_ = false;
};

// A flat text button drawn in the accent: the "How it works" link.
class LinkButton : public Button {
  Q_OBJECT
 public:
  explicit LinkButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The card surface: a continuous rounded rectangle in the control background, with an
// optional border inside its edge. A plain widget: a QFrame reaches a screen reader as a frame,
// which it takes for a window, and it keeps quiet about the focus inside an inactive one.
class Card : public QWidget {
  Q_OBJECT
 public:
  explicit Card(double radius = 14, QWidget* parent = nullptr);
  std::function<QColor()> fill;
  std::function<QColor()> border;  // unset: none
  double borderWidth = 1;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double radius_;
};

// A picture scaled to fill a square and clipped to a rounded rectangle.
class Thumbnail : public QWidget {
  Q_OBJECT
 public:
  Thumbnail(QImage image, int side, double radius, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage image_;
  double radius_;
};

// A symbol drawn in a fixed square, coloured at paint time.
class Symbol : public QWidget {
  Q_OBJECT
 public:
  Symbol(QString name, double side, std::function<QColor()> color, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  std::function<QColor()> color_;
};

// A plain-text label. Wrapped, its lines break between words where they can and anywhere
// inside a word wider than the line, so a service text without break points (a long address,
// a run of one letter) never widens the window.
class WrapLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  // The lines drawn in a width (of the text, inside the margins).
  QStringList lines(int width) const;
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The thank-you seal: a tinted disc with the seal symbol, grown from 0.4 as it fades in.
class Seal : public QWidget {
  Q_OBJECT
 public:
  explicit Seal(QWidget* parent = nullptr);
  // 0 hidden (scale 0.4, transparent) .. 1 shown.
  void setProgress(double p);
  double progress() const { return progress_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double progress_ = 0;
};

}  // namespace FeedbackControls
