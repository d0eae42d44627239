#include "feedback/FeedbackQueue.h"

namespace FeedbackQueue {
platform::SerialQueue& shared() {
  // Lives as long as the process: a send still in flight at quit finds its queue.
  static auto* queue = new platform::SerialQueue(QStringLiteral("com.quorvane.tidewick.feedback"));
  return *queue;
}
}  // namespace FeedbackQueue
