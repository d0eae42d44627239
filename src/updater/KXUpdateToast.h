#pragma once
#include <QIcon>
#include <QPoint>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

class QPushButton;
class QVariantAnimation;

// The updated toast's content: icon, "<name> updated to <version>", the notes link and a close
// button, on a rounded translucent ground. A finger's tap pins it; a finger's drag to the
// right moves it and, past 60 points, closes it.
class KXUpdateToastView : public QWidget {
  Q_OBJECT
 public:
  KXUpdateToastView(const QString& appName, const QString& version, const std::optional<QUrl>& notesURL,
                    const QIcon& icon, std::function<void(bool)> onHover, std::function<void()> onPin,
                    std::function<void()> onClose, QWidget* parent = nullptr);
  double swipe() const { return swipe_; }
  QPushButton* closeButton() const { return close_; }
  QPushButton* linkButton() const { return link_; }
  // Moves the toast's window by the swipe while it is dragged.
  std::function<void(double)> onSwipe;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void setSwipe(double s);
  std::function<void(bool)> onHover_;
  std::function<void()> onPin_, onClose_;
  QPushButton* close_;
  QPushButton* link_ = nullptr;
  QPointF pressAt_;
  bool pressed_ = false;
  bool dragging_ = false;
  double swipe_ = 0;
  QVariantAnimation* back_ = nullptr;
};

// The one toast on screen, bottom right of the primary screen, gone after 4 s unless the
// pointer rests on it or a finger pinned it.
namespace KXUpdateToastPanel {
// Any thread; a request while a toast is up is dropped.
void show(const QString& appName, const QString& version, const std::optional<QUrl>& notesURL);
QWidget* panel();
KXUpdateToastView* view();
bool pinned();
bool timerRunning();
void dismiss();
}  // namespace KXUpdateToastPanel
