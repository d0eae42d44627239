#pragma once
#include <exception>
#include <utility>

#include <qcoro/qcorotask.h>

// A finished piece of async work: its value, or what it threw.
template <typename T>
struct Settled {
  T value{};
  std::exception_ptr failure;
};

// Awaits the work and keeps its failure instead of throwing it, so that each caller decides in
// plain code what a failure means there.
template <typename T>
QCoro::Task<Settled<T>> settle(QCoro::Task<T> work) {
  Settled<T> out;
  try {
    out.value = co_await std::move(work);
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}
