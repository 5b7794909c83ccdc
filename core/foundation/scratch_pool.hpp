// Reusable work buffers for Chernoff steps.
//
// The caller of a step owns a ScratchPool and passes it down; a step takes the
// buffers it needs and gives them back, so an evolution of many steps reuses
// the same few allocations.  A pool is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quorvane {

template <class T>
class ScratchPool {
 public:
  // A vector of length exactly n.  Reuses the first free buffer (first fit by
  // capacity) with its leading contents kept and any new tail zeroed;
  // otherwise allocates n zeros.
  std::vector<T> take(std::size_t n) {
    peak_len_ = std::max(peak_len_, n);
    for (std::size_t k = 0; k < free_.size(); ++k) {
      if (free_[k].capacity() >= n) {
        std::vector<T> buf = std::move(free_[k]);
        if (k + 1 != free_.size()) free_[k] = std::move(free_.back());
        free_.pop_back();
        buf.resize(n, T{});
        return buf;
      }
    }
    std::vector<T> buf;
    if (n > 0) {
      buf.reserve(n);
      buf.resize(n, T{});
    }
    return buf;
  }

  // Hand a buffer back, length and contents unchanged.
  void give(std::vector<T> buf) { free_.push_back(std::move(buf)); }

  std::size_t peak_len() const { return peak_len_; }
  std::size_t free_count() const { return free_.size(); }
  const std::vector<std::vector<T>>& free_list() const { return free_; }

 private:
  std::vector<std::vector<T>> free_;
  std::size_t peak_len_ = 0;
};

// Set a vector's length to n: truncate, or append zeros.
template <class T>
void resize_zeroed(std::vector<T>& v, std::size_t n) {
  v.resize(n, T{});
}

}  // namespace quorvane
