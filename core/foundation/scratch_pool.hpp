// Reusable work buffers for Chernoff steps.
//
// The caller of a step owns a ScratchPool and passes it down; a step takes the
// buffers it needs and gives them back, so an evolution of many steps reuses
// the same few allocations.  A pool is used by one thread at a time.  A pool
// that lives long (a thread's) can limit what it keeps: beyond the limit,
// give releases the largest free buffers.  A pool can have a source, asked
// for a buffer before take allocates one (a pool lent by memory kept
// between calls).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane {

template <class T>
class ScratchPool {
 public:
  // Where take looks when no free buffer fits, before it allocates: a buffer
  // of capacity exactly n with any length and contents, or one without
  // capacity when it has none.
  struct Source {
    std::vector<T> (*take)(void* ctx, std::size_t n) = nullptr;
    void* ctx = nullptr;
  };

  ScratchPool() = default;
  explicit ScratchPool(Source source) noexcept : source_(source) {}

  // A vector of length exactly n.  Reuses the first free buffer (first fit by
  // capacity) with its leading contents kept and any new tail zeroed; else a
  // buffer of the source's, the same way; otherwise allocates n zeros.
  std::vector<T> take(std::size_t n) {
    std::vector<T> buf = reuse(n);
    buf.resize(n, T{});
    return buf;
  }

  // take(n) for a long pass that polls: the same buffer and values, its new
  // tail zeroed in blocks of one poll's work with a tick of `poll` (a
  // WorkPoll or NoWorkPoll) after each; the interrupt drops the buffer.
  template <class Poll>
  Result<std::vector<T>> take_polled(std::size_t n, Poll& poll) {
    std::vector<T> buf = reuse(n);
    if (buf.size() > n) buf.resize(n);
    const std::size_t kept = buf.size();
    QV_TRY(for_each_polled_block(n - kept, poll, [&](std::size_t, std::size_t end) { buf.resize(kept + end); }));
    return buf;
  }

  // take_polled(n, poll) into each of `into` in turn; the first failure is
  // returned, the buffers taken before it left in place.
  template <class Poll>
  Status take_polled_each(std::size_t n, Poll& poll, std::initializer_list<std::vector<T>*> into) {
    for (std::vector<T>* b : into) {
      QV_ASSIGN_OR_RETURN(*b, take_polled(n, poll));
    }
    return ok_status();
  }

  // Hand a buffer back, length and contents unchanged; then, beyond the
  // limit, the largest free buffers are released.
  void give(std::vector<T> buf) {
    free_.push_back(std::move(buf));
    if (free_limit_ != SIZE_MAX) trim();
  }

  // From now on the free buffers hold at most `values` values of capacity
  // together (a buffer larger than that is released when given back).
  void limit_free(std::size_t values) {
    free_limit_ = values;
    trim();
  }

  // The free buffers, moved out with their lengths and contents (the pool
  // keeps none).
  std::vector<std::vector<T>> release_free() { return std::exchange(free_, {}); }

  std::size_t peak_len() const { return peak_len_; }
  std::size_t free_count() const { return free_.size(); }
  const std::vector<std::vector<T>>& free_list() const { return free_; }

 private:
  // The buffer take(n) hands out, not yet resized to n: a free buffer of
  // capacity >= n, else one of the source's of that capacity, else a new
  // empty one with room for n.
  std::vector<T> reuse(std::size_t n) {
    peak_len_ = std::max(peak_len_, n);
    for (std::size_t k = 0; k < free_.size(); ++k) {
      if (free_[k].capacity() >= n) {
        std::vector<T> buf = std::move(free_[k]);
        if (k + 1 != free_.size()) free_[k] = std::move(free_.back());
        free_.pop_back();
        return buf;
      }
    }
    if (source_.take != nullptr && n > 0) {
      std::vector<T> buf = source_.take(source_.ctx, n);
      if (buf.capacity() >= n) return buf;
    }
    std::vector<T> buf;
    if (n > 0) buf.reserve(n);
    return buf;
  }

  void trim() noexcept {
    std::size_t total = 0;
    for (const std::vector<T>& b : free_) total += b.capacity();
    while (total > free_limit_) {
      std::size_t big = 0;
      for (std::size_t k = 1; k < free_.size(); ++k)
        if (free_[k].capacity() > free_[big].capacity()) big = k;
      total -= free_[big].capacity();
      if (big + 1 != free_.size()) free_[big] = std::move(free_.back());
      free_.pop_back();
    }
  }

  std::vector<std::vector<T>> free_;
  Source source_;
  std::size_t peak_len_ = 0;
  std::size_t free_limit_ = SIZE_MAX;
};

// A vector taken from a pool for one scope and given back, emptied (length 0,
// capacity kept), when the scope ends, on every path.  Giving back can fail
// only where the free list cannot grow (std::bad_alloc; moving a vector into
// it cannot throw): the buffer is then freed instead of kept, so a later take
// allocates afresh.  Nothing else is lost (the buffer was emptied), and a
// destructor must not throw.
template <class T>
class PooledVector {
 public:
  PooledVector(ScratchPool<T>& pool, std::size_t n) : pool_(&pool), v_(pool.take(n)) {}
  ~PooledVector() {
    v_.clear();
    try {
      pool_->give(std::move(v_));
    } catch (const std::bad_alloc&) {
      // give's by-value argument, holding the buffer, has released it.
    }
  }
  PooledVector(const PooledVector&) = delete;
  PooledVector& operator=(const PooledVector&) = delete;

  std::span<T> span() noexcept { return std::span<T>(v_); }
  std::span<const T> span() const noexcept { return std::span<const T>(v_); }
  T* data() noexcept { return v_.data(); }
  const T* data() const noexcept { return v_.data(); }
  std::size_t size() const noexcept { return v_.size(); }
  T& operator[](std::size_t i) noexcept { return v_[i]; }
  const T& operator[](std::size_t i) const noexcept { return v_[i]; }

 private:
  ScratchPool<T>* pool_;
  std::vector<T> v_;
};

// Set a vector's length to n: truncate, or append zeros.
template <class T>
void resize_zeroed(std::vector<T>& v, std::size_t n) {
  v.resize(n, T{});
}

}  // namespace quorvane
