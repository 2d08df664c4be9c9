#pragma once
// A value shared between threads, behind a mutex of its own: readers take a
// copy, writers replace it whole or change it in place under the lock.
// Every member is safe from any thread. The lock is held only for the copy,
// the swap or the function given to with(), never while the caller goes on
// with what it read, so two Guarded values never wait on each other.
//
//   platform::Guarded<Tags> tags;
//   tags.with([&](Tags& t) { t[key] = value; });
//   const Tags now = tags.get();

#include <mutex>
#include <utility>

namespace platform {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The old value is destroyed after the lock is released: freeing the last
  // holder of a large record must not hold up the readers.
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
  }

  // Runs fn on the value under the lock and returns what fn returns. fn must
  // not touch this Guarded again, and should be short.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace platform
