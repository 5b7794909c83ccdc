// Per-instance borrow counter and its guards.
//
// The counter is a signed machine word: 0 free, n > 0 shared borrows, -1 one
// exclusive borrow.  It changes only by compare-and-swap, so a conflicting
// call from any thread fails at once ("Already borrowed" / "Already mutably
// borrowed"); no call ever waits.  A guard releases its borrow when destroyed.
#pragma once

#include <atomic>
#include <cstdint>

#include "binding/pending_error.hpp"

namespace quorvane::py {

using BorrowCounter = std::atomic<std::intptr_t>;

class BorrowGuard {
 public:
  BorrowGuard() noexcept = default;
  BorrowGuard(BorrowGuard&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)), exclusive_(other.exclusive_) {}
  BorrowGuard& operator=(BorrowGuard&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::exchange(other.counter_, nullptr);
      exclusive_ = other.exclusive_;
    }
    return *this;
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() { release(); }

  // Shared borrow: increments unless the counter is -1.
  static PyResult<BorrowGuard> shared(BorrowCounter& counter) {
    std::intptr_t cur = counter.load(std::memory_order_relaxed);
    do {
      if (cur == -1) return PendingError::runtime_error("Already mutably borrowed");
    } while (!counter.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return BorrowGuard(&counter, false);
  }
  // Exclusive borrow: 0 -> -1, anything else refused.
  static PyResult<BorrowGuard> exclusive(BorrowCounter& counter) {
    std::intptr_t expected = 0;
    if (!counter.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
      return PendingError::runtime_error("Already borrowed");
    return BorrowGuard(&counter, true);
  }

  bool holds() const noexcept { return counter_ != nullptr; }
  void release() noexcept {
    if (counter_ == nullptr) return;
    if (exclusive_)
      counter_->store(0, std::memory_order_release);
    else
      counter_->fetch_sub(1, std::memory_order_release);
    counter_ = nullptr;
  }

 private:
  BorrowGuard(BorrowCounter* c, bool exclusive) noexcept : counter_(c), exclusive_(exclusive) {}
  BorrowCounter* counter_ = nullptr;
  bool exclusive_ = false;
};

}  // namespace quorvane::py
