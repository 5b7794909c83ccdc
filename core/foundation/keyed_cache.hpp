// What a step builds for one step size (stencil plans, weight tables), kept
// for later calls with the same key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvane {

// The step size as a key: equal only for the same bits (so −0.0 and 0.0 are
// two keys, and a NaN is never stored by a caller that refuses it).
struct StepKey {
  double tau = 0.0;
  bool operator==(const StepKey& o) const { return std::memcmp(&tau, &o.tau, sizeof tau) == 0; }
};

// The values of the last `slots` keys stored, most recent first, together
// taking at most `budget` bytes (as their store calls state them): storing a
// new key drops the least recently used values until both bounds hold, and a
// value larger than the budget is not kept.  find moves its key to the front.
// Values are shared immutable objects, so a value dropped here lives on with
// whoever still holds it.  Safe to use from several threads.
template <class Key, class T>
class KeyedCache {
 public:
  explicit KeyedCache(std::size_t slots = 1, std::uint64_t budget = UINT64_MAX) : slots_(slots), budget_(budget) {}

  std::shared_ptr<const T> find(const Key& key) const {
    std::lock_guard<std::mutex> lk(m_);
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (kept_[k].key == key) {
        std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(k),
                    kept_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        return kept_.front().value;
      }
    }
    return nullptr;
  }

  // Keeps value under key (replacing a value of the same key); false when
  // it is larger than the budget (nothing is kept then).
  bool store(const Key& key, std::shared_ptr<const T> value, std::uint64_t bytes = 0) {
    std::lock_guard<std::mutex> lk(m_);
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (kept_[k].key == key) {
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
    if (bytes > budget_ || slots_ == 0) return false;
    drop_until(slots_ - 1, budget_ - bytes);
    kept_.insert(kept_.begin(), Entry{key, std::move(value), bytes});
    return true;
  }

  // Drops the least recently used values until those kept take at most
  // `bytes` (so that a value of budget − bytes about to be built fits).
  void shrink_to(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lk(m_);
    drop_until(kept_.size(), bytes);
  }

  std::uint64_t budget() const { return budget_; }
  std::uint64_t kept_bytes() const {
    std::lock_guard<std::mutex> lk(m_);
    return bytes_locked();
  }

 private:
  struct Entry {
    Key key;
    std::shared_ptr<const T> value;
    std::uint64_t bytes;
  };

  std::uint64_t bytes_locked() const {
    std::uint64_t b = 0;
    for (const Entry& e : kept_) b += e.bytes;
    return b;
  }
  // At most `count` entries taking at most `bytes`.
  void drop_until(std::size_t count, std::uint64_t bytes) {
    while (!kept_.empty() && (kept_.size() > count || bytes_locked() > bytes)) kept_.pop_back();
  }

  std::size_t slots_;
  std::uint64_t budget_;
  mutable std::mutex m_;
  mutable std::vector<Entry> kept_;
};

}  // namespace quorvane
