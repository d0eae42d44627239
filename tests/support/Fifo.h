#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/Spin.h"

// A FIFO where a file belongs. Opening one for reading waits until some writer comes; a
// reader that did so is freed after `graceMs`, by a writer that opens and closes it again and
// again, and `rescued()` then tells that someone was caught. The destructor frees any reader
// still waiting and removes the FIFO.
class Fifo {
 public:
  explicit Fifo(const QString& path, int graceMs = kPatienceMs) : path_(QFile::encodeName(path)) {
    made_ = ::mkfifo(path_.constData(), 0600) == 0;
    freer_ = std::thread([this, graceMs] {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(graceMs), [this] { return stop_; })) return;
      while (!stop_) {
        lock.unlock();
        free();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
      }
    });
  }
  ~Fifo() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    freer_.join();
    free();
    ::unlink(path_.constData());
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  bool made() const { return made_; }
  bool rescued() const { return rescued_; }

 private:
  // A non-blocking open for writing succeeds only while a reader has the FIFO open.
  void free() {
    const int fd = ::open(path_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    rescued_ = true;
    ::close(fd);
  }

  QByteArray path_;
  bool made_ = false;
  std::atomic<bool> rescued_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread freer_;
};
