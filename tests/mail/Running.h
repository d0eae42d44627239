#pragma once
// A task started now and looked at later, while the test plays the other side.
#include <QCoroTask>
#include <exception>
#include <memory>
#include <optional>

template <typename T>
struct Running {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
QCoro::Task<> runInto(QCoro::Task<T> task, std::shared_ptr<Running<T>> out) {
  try {
    out->value.emplace(co_await task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

template <typename T>
std::shared_ptr<Running<T>> start(QCoro::Task<T> task) {
  auto out = std::make_shared<Running<T>>();
  runInto(std::move(task), out);
  return out;
}
