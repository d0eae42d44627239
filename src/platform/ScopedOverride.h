#pragma once
#include <type_traits>
#include <utility>

namespace platform {

// Puts a value in a process-wide slot (a hook, a probe, a mark) for as long as the guard lives,
// then puts back whatever was there before, also when the scope ends early on a failed
// assertion or an exception. Guards nest; each undoes only its own change. Tests hold one so a
// replacement never outlives the test that made it; the delegate holds one for its lifetime.
template <class T>
class [[nodiscard]] ScopedOverride {
 public:
  // The slot's type alone decides T: a lambda converts to the slot's std::function.
  ScopedOverride(T& slot, std::type_identity_t<T> value)
      : slot_(slot), before_(std::exchange(slot, std::move(value))) {}
  ~ScopedOverride() { slot_ = std::move(before_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& slot_;
  T before_;
};

}  // namespace platform
