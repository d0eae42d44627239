#pragma once
#include <QPointF>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <optional>

class QMouseEvent;

// The window that carries a notice card. It never takes the keyboard focus and takes the left
// mouse button over from whatever it hosts: a still press and release is a click, a press that
// travels 3 points or more drags the panel under the pointer, and the release of a drag ends the
// drag and is never a click. A release that never comes (the panel hides, or the pointer moves
// with the button already up) ends the drag too. Positions are in the bottom-left screen frame;
// click points in the panel's own frame with the origin at its bottom-left corner.
class KXNoticePanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr double dragThreshold = 3;

  KXNoticePanel();

  std::function<void()> onClick;
  // Replaces onClick when set; given the release point in the panel's frame.
  std::function<void(QPointF)> onClickAt;
  std::function<void(KXNoticePanel*)> onDragEnd;

  bool isDragging() const { return dragging_; }

  // The panel's frame in the bottom-left screen frame.
  QRectF frame() const;
  void setFrameOrigin(const QPointF& origin);
  void setFrame(const QRectF& frame);

  // Hosts `content` in place of the previous content, which is deleted.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  // The radius of the content's rounded corners: where no compositing manager blends the clear
  // corners with what lies beneath, the window is cut to the rounded shape.
  void setCornerRadius(double radius);

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void shape();
  double cornerRadius_ = 0;
  bool handleMouse(QEvent* e);
  void endLostPress();
  struct Press {
    QPointF mouse;
    QPointF origin;
  };
  std::optional<Press> press_;
  bool dragging_ = false;
  QWidget* content_ = nullptr;
};
