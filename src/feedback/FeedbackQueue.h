#pragma once
#include <QFuture>
#include <QPromise>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFuture>
#include <QCoroTask>

#include "platform/SerialQueue.h"

// The hub's own serial queue: outbox files and image work never run on the main thread.
namespace FeedbackQueue {
// One per process: the outbox's files are written one at a time, in order, on this one queue.
platform::SerialQueue& shared();

// Runs `work` on the queue and resumes the caller on its own thread with the result; nothing
// when the queue went away before the work ran.
template <typename T>
QCoro::Task<std::optional<T>> run(std::function<T()> work) {
  auto promise = std::make_shared<QPromise<void>>();
  auto result = std::make_shared<std::optional<T>>();
  QFuture<void> done = promise->future();
  promise->start();
  shared().async([promise, result, work = std::move(work)] {
    result->emplace(work());
    promise->finish();
  });
  auto waiting = qCoro(done);
  co_await waiting.waitForFinished();
  co_return std::move(*result);
}
}  // namespace FeedbackQueue
