// What a step builds for one step size (stencil plans, weight tables), kept
// for later calls with the same key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/checkpoints.hpp"
#include "foundation/kept_memory.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/result.hpp"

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

// The rows of `key` kept in cache (null: none kept), or rows built and kept:
// Rows holds `rows`, n·stride doubles, refused before they are allocated
// when the machine cannot hold them, then filled by fill(Rows&) -> Status
// (its error returned, nothing kept).
template <class Key, class Rows, class Fill>
Result<std::shared_ptr<const Rows>> find_or_build_rows(KeyedCache<Key, Rows>* cache, const Key& key, std::size_t n,
                                                       std::size_t stride, const Fill& fill) {
  if (cache != nullptr) {
    if (std::shared_ptr<const Rows> kept = cache->find(key)) return kept;
  }
  const std::size_t values = checked_mul_add(n, stride, 0);
  require_memory(bytes_of(values, sizeof(double)));
  auto made = std::make_shared<Rows>();
  made->rows.resize(values);
  QV_TRY(fill(*made));
  std::shared_ptr<const Rows> out = std::move(made);
  if (cache != nullptr) cache->store(key, out, std::uint64_t{sizeof(double)} * stride * n);
  return out;
}

// The values of the last `slots` keys stored, most recent first, held by a
// KeptMemory store (the process's unless given) rather than by the cache:
// the store charges each value's bytes (as store states them) under its one
// cap, and releases it when it is the least recently kept and the cap needs
// room, so that the caches of many objects share the store's cap instead of
// each holding its own.  The cache remembers, per key, the value's key in the
// store and a weak reference: find takes the value from the store and keeps
// it again at once (it becomes the most recently kept), or, when the store
// has released it, finds it still alive with whoever holds it (a call using
// it) and keeps it again; a value nobody holds any more is gone and find
// returns null.  A value found or stored is the caller's for as long as it
// holds it, whatever the store releases meanwhile.  Storing a key beyond the
// slots, or the cache's end, discards the store's values of the keys it
// forgets.  Safe to use from several threads; the store must outlive the
// cache.
template <class Key, class T>
class KeptCache {
 public:
  explicit KeptCache(std::size_t slots, KeptMemory& store = kept_memory()) : slots_(slots), store_(store) {}
  ~KeptCache() {
    for (const Entry& e : kept_) store_.template discard<Held>(e.id);
  }
  KeptCache(const KeptCache&) = delete;
  KeptCache& operator=(const KeptCache&) = delete;

  std::shared_ptr<const T> find(const Key& key) {
    std::lock_guard<std::mutex> lk(m_);
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      Entry& e = kept_[k];
      if (!(e.key == key)) continue;
      std::optional<Held> held = store_.template take<Held>(e.id);
      Held value = held ? std::move(*held) : e.value.lock();
      if (!value) {
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(k));
        return nullptr;
      }
      store_.keep(value, e.id, e.bytes);
      std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(k),
                  kept_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      return value;
    }
    return nullptr;
  }

  // Keeps value under key (replacing a value of the same key) as the store's
  // most recently kept entry of `bytes` bytes (released at once when larger
  // than its cap).
  void store(const Key& key, std::shared_ptr<const T> value, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lk(m_);
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (kept_[k].key == key) {
        store_.template discard<Held>(kept_[k].id);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
    if (slots_ == 0) return;
    while (kept_.size() >= slots_) {
      store_.template discard<Held>(kept_.back().id);
      kept_.pop_back();
    }
    const std::uint64_t id = store_.fresh_key();
    kept_.insert(kept_.begin(), Entry{key, id, bytes, value});
    store_.keep(std::move(value), id, bytes);
  }

  KeptMemory& memory() const { return store_; }

 private:
  using Held = std::shared_ptr<const T>;
  struct Entry {
    Key key;
    std::uint64_t id;
    std::uint64_t bytes;
    std::weak_ptr<const T> value;
  };

  std::size_t slots_;
  KeptMemory& store_;
  std::mutex m_;
  std::vector<Entry> kept_;
};

}  // namespace quorvane
