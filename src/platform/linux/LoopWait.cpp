#include "platform/LoopWait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <glib.h>

namespace {
std::atomic<bool> gWaiting{false};
GPollFunc gPoll = nullptr;
}  // namespace

// A plain C name: the stall sampler reads it in stacks between the loop and its poll.
extern "C" {
static gint tidewick_loop_poll(GPollFD* fds, guint count, gint timeoutMs) {
  if (timeoutMs == 0) return gPoll(fds, count, timeoutMs);
  gWaiting.store(true);
  const gint r = gPoll(fds, count, timeoutMs);
  gWaiting.store(false);
  return r;
}
}

namespace platform::LoopWait {

bool install() {
  static bool installed = false;
  if (installed) return true;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread()) return false;
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  // Qt's glib dispatcher runs the main thread on glib's default context; its own Unix dispatcher
  // (QT_NO_GLIB) polls where nothing here can see.
  if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib")) return false;
  GMainContext* context = g_main_context_default();
  gPoll = g_main_context_get_poll_func(context);
  if (!gPoll) return false;
  g_main_context_set_poll_func(context, &tidewick_loop_poll);
  installed = true;
  return true;
}

bool waiting() { return gWaiting.load(); }

}  // namespace platform::LoopWait
