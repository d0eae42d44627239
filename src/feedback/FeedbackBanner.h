#pragma once
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <optional>
#include <vector>

class QLabel;
class QPropertyAnimation;

// Where the banner panel goes, in the bottom-left screen frame (y up). Pure.
namespace FeedbackBannerGeometry {
constexpr double kPanelHeight = 108;
constexpr double kSideInset = 34;  // panel edge to capsule, left and right
constexpr double kTopInset = 12;   // panel top to capsule
struct Anchor {
  QRectF frame;       // the anchor window's frame
  double contentTop;  // the top of its content area (under its menu bar)
};
// With an anchor: centred on it, the capsule 6 points below the top of its content area,
// 24 narrower than the window but 280..460 wide. Without: the capsule 8 below the top of
// the visible frame (1440 x 900 at the origin when there is no screen), 12 from its right edge.
QRectF panelFrame(const std::optional<Anchor>& anchor, const std::optional<QRectF>& visibleFrame);
}  // namespace FeedbackBannerGeometry

// The capsule: "Screenshot taken", the rewards line, "Tell us" and a close button.
class FeedbackBannerView : public QWidget {
  Q_OBJECT
 public:
  explicit FeedbackBannerView(QWidget* parent = nullptr);
  // Follows the reporter's phase: the icon and title of its trigger.
  void sync();
  // What a reader hears as the banner appears: its texts.
  QString spoken() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* title_;
  QLabel* subtitle_ = nullptr;
  class QWidget* icon_;
  QString symbol_;
};

// The non-activating window that carries the banner. It rides on an anchor window (transient
// for it, placed again when the anchor moves or resizes) or, without one, sits on top at the
// screen's top right. Where the windowing system does not let it place windows (Wayland) it is
// part of the anchor window itself, and shows only while there is one. Without a compositing
// manager it is shaped to its capsule.
class FeedbackBannerPanel : public QWidget {
  Q_OBJECT
 public:
  // One per process: one banner at a time, on whichever window carries it.
  static FeedbackBannerPanel& shared();
  // The panel if it was ever made.
  static FeedbackBannerPanel* existing();

  void present();
  void dismissPanel();
  QWidget* anchor() const { return anchor_; }
  FeedbackBannerView* view() const { return view_; }

  // The window the banner rides on and the Help-menu entry snapshots: the active window, our
  // last active one, then our windows by how recently they were active, the first that is an
  // ordinary window (or non-modal dialog), visible, at least 280 x 120, and neither the banner,
  // the composer, the tray panel, a popup, a tool window nor a window kept on top.
  static QWidget* anchorWindow();
  static bool canAnchor(QWidget* w);
  // Our top-level windows, most recently active first.
  static std::vector<QWidget*> byRecency();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  FeedbackBannerPanel();
  // False when the banner has nowhere to show.
  bool place();
  void placeView();
  void shape();
  void setAnchor(QWidget* anchor);

  FeedbackBannerView* view_;
  QPointer<QWidget> anchor_;
  QPropertyAnimation* entry_ = nullptr;
};
