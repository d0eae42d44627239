#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>

#include "platform/SerialQueue.h"

using platform::SerialQueue;

TEST(SerialQueue, RunsJobsInOrderOnItsOwnThread) {
  SerialQueue q("order");
  std::vector<int> seen;
  QThread* where = nullptr;
  for (int i = 0; i < 500; ++i)
    q.async([&, i] {
      seen.push_back(i);
      where = QThread::currentThread();
    });
  bool current = false;
  q.sync([&] { current = q.isCurrent(); });
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_NE(where, QThread::currentThread());
  EXPECT_TRUE(current);
  EXPECT_FALSE(q.isCurrent());
}

TEST(SerialQueue, AfterWaitsAndKeepsOrderByDeadline) {
  SerialQueue q("after");
  QMutex m;
  std::vector<std::pair<int, qint64>> seen;  // value, ms since start
  QElapsedTimer clock;
  clock.start();
  QSemaphore done;
  auto push = [&](int v) {
    QMutexLocker l(&m);
    seen.push_back({v, clock.elapsed()});
    done.release();
  };
  q.after(120, [&] { push(2); });
  q.after(30, [&] { push(1); });
  q.async([&] { push(0); });
  ASSERT_TRUE(done.tryAcquire(3, 5000));
  QMutexLocker l(&m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 0);
  EXPECT_EQ(seen[1].first, 1);
  EXPECT_EQ(seen[2].first, 2);
  EXPECT_GE(seen[1].second, 30);
  EXPECT_GE(seen[2].second, 120);
}

// Pending timers and sources parented to the context die with the queue: no callback touches
// freed state after destruction (the sanitizer build turns a violation into a failure).
TEST(SerialQueue, NoCallbackAfterDestruction) {
  auto fired = std::make_shared<std::atomic<int>>(0);
  {
    auto counter = std::make_unique<int>(0);
    SerialQueue q("gone");
    int* raw = counter.get();
    q.after(50, [raw, fired] {
      ++*raw;
      ++*fired;
    });
    q.async([&q, raw, fired] {
      auto* t = new QTimer(q.context());
      QObject::connect(t, &QTimer::timeout, [raw, fired] {
        ++*raw;
        ++*fired;
      });
      t->start(5);
    });
    QThread::msleep(20);
    // The queue goes first (declared last), then the counter.
  }
  const int atDeath = fired->load();
  QThread::msleep(120);
  EXPECT_EQ(fired->load(), atDeath);
}
