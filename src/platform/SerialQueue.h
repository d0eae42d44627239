#pragma once
#include <QObject>
#include <QString>
#include <QThread>
#include <functional>

namespace platform {

// A serial dispatch queue: one thread with its own event loop. Work runs in submission order.
// Timers, socket notifiers and file watchers made inside a job live on this thread; parent
// them to context() so they die with the queue. Destroying the queue stops its event loop,
// destroys context() (and so every source parented to it) on its own thread, then joins.
class SerialQueue {
 public:
  explicit SerialQueue(const QString& label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> fn);
  // Runs fn on the queue and waits for it. Never call from the queue's own thread.
  void sync(const std::function<void()>& fn);
  // Runs fn on the queue after ms milliseconds (unless the queue is gone by then).
  void after(int ms, std::function<void()> fn);
  bool isCurrent() const;
  QObject* context() const { return context_; }
  QString label() const { return label_; }

 private:
  QString label_;
  QThread thread_;
  QObject* context_;
};

}  // namespace platform
