#pragma once
#include <QPointer>
#include <QTimer>
#include <deque>
#include <memory>
#include <optional>

#include "KXNoticeKit/KXNotice.h"

class QPropertyAnimation;

// The kit's shared state, for the kit's own files only.
namespace KXNotice::detail {
struct State {
  KXNoticePanel* panel = nullptr;
  std::optional<KXNoticeContent> current;
  QPointer<QTimer> ticker;
  quint64 token = 0;
  std::deque<KXNoticeContent> waiting;
  std::optional<KXNoticeContent> lastShown;
  std::optional<KXNoticeContent> lastPresented;
  KXNoticeButtonFrames buttonFrames;
  std::shared_ptr<KXNoticeClock> clock;
  QPointer<QPropertyAnimation> fade;
  std::deque<double> recent;  // accepted listener posts, oldest first (monotonic seconds)
  // While above zero the queue logic runs detached from the screen: nothing shown is touched.
  int detached = 0;
};
State& state();
bool haveWidgetApp();
void present(const KXNoticeContent& c);
// A number as the layout code's messages print it: 1118.0, 416.5.
QString num(double v);
QString point(const QPointF& p);
}  // namespace KXNotice::detail
