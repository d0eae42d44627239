#pragma once
#include <QColor>
#include <QPointer>
#include <QWidget>
#include <array>
#include <optional>

#include "system/AppPresence.h"

// The readable label colour for a filled segment.
namespace PresenceContrast {
// WCAG relative luminance of sRGB channels in 0...1.
double luminance(double r, double g, double b);
// Black or white, whichever reads better on the colour; white when it has no sRGB form or on a tie.
QColor labelOn(const QColor& accent);
}  // namespace PresenceContrast

// The tray-or-taskbar switch: a title, two segments and a caption that explains the choice.
// Usable with the pointer, the keyboard (Tab reaches it on the chosen segment, as a group of
// radio buttons; Left and Right step, Space and Return take the other choice) and a screen reader
// (one group named by the title holding the two segments, the chosen one marked, and the focus
// on it). The caller passes the colours.
class AppPresencePicker : public QWidget {
  Q_OBJECT
 public:
  struct Colors {
    QColor accent;                        // the selected segment's fill
    QColor ground;                        // the track
    std::optional<QColor> selectedLabel;  // the selected segment's text; none: worked out from accent
    QColor captionColor;
    QColor primary;  // the title and the other segment's text
  };

  AppPresencePicker(AppPresence& presence, QString label, Colors colors, bool showsCaption, QWidget* parent = nullptr);

  QString label() const { return label_; }
  QString caption() const;
  bool showsCaption() const { return showsCaption_; }
  void setColors(const Colors& colors);
  const Colors& colors() const { return colors_; }
  // The selected segment's text colour.
  QColor selectedText() const;

  // Moves the choice by delta, wrapping.
  void step(int delta);
  // Picks the choice of segment i (0 or 1).
  void choose(int i);
  bool selected(int i) const;
  // A segment's rectangle in the picker's coordinates.
  QRect segmentRect(int i) const;
  int segmentAt(const QPoint& p) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QRect trackRect() const;
  QRect captionRect() const;
  int captionHeight(int width) const;
  void changed();
  // The chosen segment is the picker's one Tab stop and takes the focus given to the picker.
  void focusOnChosen();

  AppPresence& presence_;
  QString label_;
  Colors colors_;
  bool showsCaption_;
  int pressed_ = -1;
  // The segments as the keyboard and a reader meet them; the picker paints them.
  std::array<QWidget*, 2> segments_{};
};
