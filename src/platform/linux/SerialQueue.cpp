/*
 * Runs functions one after another on a thread of its own, by posting them as queued events to an
 * object that lives there.
 */
#include "platform/SerialQueue.h"

#include <QMetaObject>
#include <QSemaphore>
#include <QTimer>

namespace platform {

SerialQueue::SerialQueue(const QString& label) : label_(label), context_(new QObject) {
  thread_.setObjectName(label);
  context_->moveToThread(&thread_);
  thread_.start();
}

SerialQueue::~SerialQueue() {
  QObject* ctx = context_;
  // Destroy the sources on the queue's thread, then stop the loop: no callback after this.
  QMetaObject::invokeMethod(
      ctx,
      [ctx, this] {
        delete ctx;
        thread_.quit();
      },
      Qt::QueuedConnection);
  thread_.wait();
}

void SerialQueue::async(std::function<void()> fn) {
  QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

void SerialQueue::sync(const std::function<void()>& fn) {
  // On the queue's own thread, acquire() would block the very loop that has to run fn.
  Q_ASSERT(!isCurrent());
  QSemaphore done;
  QMetaObject::invokeMethod(
      context_,
      [&] {
        fn();
        done.release();
      },
      Qt::QueuedConnection);
  done.acquire();
}

void SerialQueue::after(int ms, std::function<void()> fn) {
  QObject* ctx = context_;
  // The timer is started on the queue's thread, whose loop fires it. With ctx as its context, it
  // is dropped when the destructor deletes ctx.
  async([ctx, ms, fn = std::move(fn)]() mutable { QTimer::singleShot(ms, ctx, std::move(fn)); });
}

bool SerialQueue::isCurrent() const { return QThread::currentThread() == &thread_; }

}  // namespace platform
