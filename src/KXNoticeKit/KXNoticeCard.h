#pragma once
#include <QImage>
#include <QMap>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <memory>

#include "KXNoticeKit/KXNoticeClock.h"
#include "KXNoticeKit/KXNoticeContent.h"

class QPainter;
class QTimer;

// Button frames by action id, in the card's own frame (origin top left, y down, points).
using KXNoticeButtonFrames = QMap<QString, QRectF>;

// One notice drawn as a dark rounded card, `width` points wide and as tall as its content.
// Resting the pointer on it pauses its clock. It reports where its buttons are so that a host
// that takes the mouse itself can route a click by position. Every text is plain text or
// spans of the kit's Markdown reader.
class KXNoticeCard : public QWidget {
  Q_OBJECT
 public:
  // The radius of the card's corners, in points.
  static constexpr double kCornerRadius = 14;

  KXNoticeCard(KXNoticeContent content, KXNoticeTheme theme, std::shared_ptr<KXNoticeClock> clock, double width = 344,
               std::function<void()> onClick = {}, std::function<void(const QString&)> onAction = {},
               std::function<void(const KXNoticeButtonFrames&)> onFrames = {}, bool still = false);
  ~KXNoticeCard() override;

  const KXNoticeContent& content() const { return content_; }
  const KXNoticeTheme& theme() const { return theme_; }
  KXNoticeClock* clock() const { return clock_.get(); }
  bool still() const { return still_; }
  const KXNoticeButtonFrames& buttonFrames() const { return frames_; }
  // The card's accessible label: title, each fact as label and value, body; joined by ". ".
  QString accessibleLabel() const;
  // The fraction of the rail drawn now.
  double railFraction() const;
  // Whether the head row ends in the dismiss cross, and where it is (card coordinates).
  bool showsDismissCross() const;
  QRectF dismissCrossRect() const { return cross_; }
  // Whether the rail is redrawn by a timer now, and how often (ms). It runs only while the
  // card is on screen, its clock runs and there is rail left to shrink.
  bool railRunning() const;
  int railInterval() const;
  // The band along the bottom edge that the running rail repaints.
  QRect railRect() const;

  QSize sizeHint() const override;

  // Whether the desktop asked for less motion.
  static bool reduceMotion();

  // What a click on the card, or on one of its buttons, does; screen readers reach them as
  // the card's default action and its named actions.
  void activate();
  void activateAction(const QString& id);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  double layout(QPainter* p);
  void paintGround(QPainter* p);
  // The ground as paintGround draws it, at the card's size and the given pixel ratio, kept from
  // one rail tick to the next and drawn again after each whole painting.
  const QImage& groundPicture(qreal dpr);
  void paintRail(QPainter* p);
  void updateRailTimer();
  void railTick();

  KXNoticeContent content_;
  KXNoticeTheme theme_;
  std::shared_ptr<KXNoticeClock> clock_;
  double width_;
  std::function<void()> onClick_;
  std::function<void(const QString&)> onAction_;
  std::function<void(const KXNoticeButtonFrames&)> onFrames_;
  bool still_;
  bool reduceMotion_;
  double height_ = 0;
  KXNoticeButtonFrames frames_;
  QRectF cross_;
  QTimer* railTimer_ = nullptr;
  QImage groundPicture_;
  bool onScreen_ = false;
};
