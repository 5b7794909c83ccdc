// What a step builds for one step size (stencil plans, weight tables), kept
// for later calls with the same key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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
// whoever still holds it.  Safe to use from several threads: its bookkeeping
// runs under the lock of the process's store of kept memory (a Session),
// which a fork never leaves held, and what it drops is dropped after that
// lock.
template <class Key, class T>
class KeyedCache {
 public:
  explicit KeyedCache(std::size_t slots = 1, std::uint64_t budget = UINT64_MAX) : slots_(slots), budget_(budget) {}

  std::shared_ptr<const T> find(const Key& key) const {
    const KeptMemory::Session lock(kept_memory());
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
    std::vector<Entry> dropped;  // released after the lock
    dropped.reserve(kept_.size() + 1);
    const KeptMemory::Session lock(kept_memory());
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (kept_[k].key == key) {
        dropped.push_back(std::move(kept_[k]));
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
    if (bytes > budget_ || slots_ == 0) return false;
    drop_until(slots_ - 1, budget_ - bytes, dropped);
    kept_.insert(kept_.begin(), Entry{key, std::move(value), bytes});
    return true;
  }

  // Drops the least recently used values until those kept take at most
  // `bytes` (so that a value of budget − bytes about to be built fits).
  void shrink_to(std::uint64_t bytes) {
    std::vector<Entry> dropped;
    dropped.reserve(kept_.size());
    const KeptMemory::Session lock(kept_memory());
    drop_until(kept_.size(), bytes, dropped);
  }

  std::uint64_t budget() const { return budget_; }
  std::uint64_t kept_bytes() const {
    const KeptMemory::Session lock(kept_memory());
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
  // At most `count` entries taking at most `bytes`; the others moved into
  // `dropped` (which has room for them).
  void drop_until(std::size_t count, std::uint64_t bytes, std::vector<Entry>& dropped) {
    while (!kept_.empty() && (kept_.size() > count || bytes_locked() > bytes)) {
      dropped.push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
  }

  std::size_t slots_;
  std::uint64_t budget_;
  mutable std::vector<Entry> kept_;  // under the store's lock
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
// each holding its own.  The cache is the values' owner in the store (each
// under a key of its own): its end releases them all, and storing a key
// beyond the slots releases the values of the key it forgets.  It remembers,
// per key, the value's key in the store and a weak reference: find makes the
// value the store's most recently kept entry, or, when the store has
// released it, finds it still alive with whoever holds it (a call using it)
// and keeps it again; a value nobody holds any more is gone and find returns
// null.  A value found or stored is the caller's for as long as it holds it,
// whatever the store releases meanwhile.  Neither find nor store throws (a
// value that cannot be recorded is not kept).  Safe to use from several
// threads: its bookkeeping runs under the store's lock; the store must
// outlive the cache.
template <class Key, class T>
class KeptCache {
 public:
  explicit KeptCache(std::size_t slots, KeptMemory& store = kept_memory()) : slots_(slots), owner_(store) {
    kept_.reserve(slots);
  }
  KeptCache(const KeptCache&) = delete;
  KeptCache& operator=(const KeptCache&) = delete;

  std::shared_ptr<const T> find(const Key& key) noexcept {
    Held alive;  // declared before the session: dropped after its lock
    KeptMemory::Session s(memory());
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      Entry& e = kept_[k];
      if (!(e.key == key)) continue;
      if (const Held* kept = s.template touch<Held>(e.id)) {
        alive = *kept;
      } else {
        alive = e.value.lock();
        if (!alive) {
          s.template unclaim<Held>(e.id, owner_);
          kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(k));
          return nullptr;
        }
        // Recorded under the lock: a record that cannot be made releases a
        // copy of `alive` only.
        s.keep(KeptMemory::record(alive, e.bytes), e.id, &owner_);
      }
      std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(k),
                  kept_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      return alive;
    }
    return nullptr;
  }

  // Keeps value under key (replacing a value of the same key) as the store's
  // most recently kept entry of `bytes` bytes (released at once when larger
  // than its cap).
  void store(const Key& key, std::shared_ptr<const T> value, std::uint64_t bytes) noexcept {
    KeptMemory::Record r = KeptMemory::record(Held(value), bytes);
    if (!r) return;
    KeptMemory::Session s(memory());
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (kept_[k].key == key) {
        s.template unclaim<Held>(kept_[k].id, owner_);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
    if (slots_ == 0) return;
    while (kept_.size() >= slots_) {
      s.template unclaim<Held>(kept_.back().id, owner_);
      kept_.pop_back();
    }
    const std::uint64_t id = s.fresh_key();
    // Within the capacity reserved at construction: no allocation.
    kept_.insert(kept_.begin(), Entry{key, id, bytes, value});
    s.keep(std::move(r), id, &owner_);
  }

  KeptMemory& memory() const { return owner_.store(); }

 private:
  using Held = std::shared_ptr<const T>;
  struct Entry {
    Key key;
    std::uint64_t id;
    std::uint64_t bytes;
    std::weak_ptr<const T> value;
  };

  std::size_t slots_;
  KeptMemory::Owner owner_;
  std::vector<Entry> kept_;  // under the store's lock
};

}  // namespace quorvane
