#pragma once
#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <optional>

#include <QCoroTask>

#include "support/Spin.h"

// Runs a task to its end on a nested event loop and gives its value, rethrowing what it
// threw (QCoro::waitFor never returns when the task throws). The default time only bounds a hang.
namespace detail_await {
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::optional<T>* out, std::exception_ptr* error, bool* done,
                    QEventLoop* loop) {
  try {
    if constexpr (std::is_void_v<T>) co_await task;
    else out->emplace(co_await task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
  loop->quit();
}
}  // namespace detail_await

template <typename T>
T await(QCoro::Task<T> task, int timeoutMs = kPatienceMs) {
  QEventLoop loop;
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  auto driver = detail_await::drive(std::move(task), &out, &error, &done, &loop);
  if (!done) {
    QTimer::singleShot(timeoutMs, &loop, [&] { loop.quit(); });
    loop.exec();
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not finish in time");
  return std::move(*out);
}
