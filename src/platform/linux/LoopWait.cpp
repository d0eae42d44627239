#include "platform/LoopWait.h"

#include <glib.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <climits>

namespace {
// One word, so that the loop leaving its wait and a sleeper going to sleep cannot miss each
// other: the loop wakes only when a sleeper has marked the word, and a sleeper sleeps only while
// the word still says it is marked.
enum : int { Busy = 0, Waiting = 1, Parked = 2 };
std::atomic<int> gState{Busy};
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
GPollFunc gPoll = nullptr;

int* word() { return reinterpret_cast<int*>(&gState); }
void wakeAll() { syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }
}  // namespace

// A plain C name: the stall sampler reads it in stacks between the loop and its poll.
extern "C" {
static gint tidewick_loop_poll(GPollFD* fds, guint count, gint timeoutMs) {
  if (timeoutMs == 0) return gPoll(fds, count, timeoutMs);
  gState.store(Waiting);
  const gint r = gPoll(fds, count, timeoutMs);
  if (gState.exchange(Busy) == Parked) wakeAll();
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

bool waiting() { return gState.load() != Busy; }

void park(const std::atomic<bool>& stop) {
  int expected = Waiting;
  if (!gState.compare_exchange_strong(expected, Parked)) return;
  // A stop set before the mark above is seen here; one set after it finds the mark and wakes us.
  while (gState.load() == Parked && !stop.load())
    syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, int(Parked), nullptr, nullptr, 0);
}

void unpark() {
  int expected = Parked;
  gState.compare_exchange_strong(expected, Waiting);
  wakeAll();
}

}  // namespace platform::LoopWait
