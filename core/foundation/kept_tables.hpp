// Tables a kernel builds once and reads again in later calls with the same
// key (the plans and weight tables of a step size, the feet of a transport
// step, a drift's analysis at the nodes), kept in the process's store of kept
// memory (kept_memory.hpp) under its one cap.
//
// Provides StepKey (a step size by its bits), KeptTables (the tables of the
// last keys stored, held by the store, with the keys used lately noted), and
// find_or_build_table (a table for the steps of one key: kept, built when
// it is read again while kept, fits and leaves the machine its margin of
// memory, or none).  Every lock taken is the store's (fork-safe); nothing
// here throws but the builder a caller passes, and what the store releases
// is released after its lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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
class KeptTables {
 public:
  explicit KeptTables(std::size_t slots, KeptMemory& store = kept_memory()) : slots_(slots), owner_(store) {
    kept_.reserve(slots);
    noted_.reserve(kNoted);
  }
  KeptTables(const KeptTables&) = delete;
  KeptTables& operator=(const KeptTables&) = delete;

  // What lookup finds: the value kept under the key (null: none), and how
  // many other keys were used since the key's last use (its reuse distance;
  // none when it is not among the last kNoted keys used).
  struct Lookup {
    std::shared_ptr<const T> value;
    std::optional<std::size_t> since;
  };

  // The value of key, and the key noted as the most recently used one (used
  // lately, remembered without its value: a table built for a key whose
  // reuse distance is below the slots is still kept at its next use when the
  // keys keep that order).  A value found is made the store's most recently
  // kept entry, or, when the store has released it, found still alive with
  // whoever holds it (a call using it) and kept again; a value nobody holds
  // any more is gone.
  Lookup lookup(const Key& key) noexcept {
    Lookup out;  // declared before the session: its value dropped after its lock
    KeptMemory::Session s(memory());
    out.since = note_locked(key);
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      Entry& e = kept_[k];
      if (!(e.key == key)) continue;
      if (const Held* kept = s.template touch<Held>(e.id)) {
        out.value = *kept;
      } else {
        out.value = e.value.lock();
        if (!out.value) {
          s.template unclaim<Held>(e.id, owner_);
          kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(k));
          return out;
        }
        // Recorded under the lock: a record that cannot be made releases a
        // copy of the value only.
        s.keep(KeptMemory::record(out.value, e.bytes), e.id, &owner_);
      }
      std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(k),
                  kept_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      return out;
    }
    return out;
  }

  // The value of key (lookup's).
  std::shared_ptr<const T> find(const Key& key) noexcept { return lookup(key).value; }

  // Keeps value under key (store) where its `bytes` fit within limit, the
  // store making room for it first; otherwise keeps nothing.
  void keep_within(const Key& key, std::shared_ptr<const T> value, std::uint64_t bytes, std::uint64_t limit) noexcept {
    if (bytes > limit) return;
    memory().make_room(bytes);
    store(key, std::move(value), bytes);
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

  std::size_t slots() const noexcept { return slots_; }

  // Keys noted at once (lookup).
  static constexpr std::size_t kNoted = 4;

 private:
  using Held = std::shared_ptr<const T>;
  struct Entry {
    Key key;
    std::uint64_t id;
    std::uint64_t bytes;
    std::weak_ptr<const T> value;
  };

  // The position of key among the keys noted (none: not among them), key
  // then noted as the most recent; under the store's lock.
  std::optional<std::size_t> note_locked(const Key& key) noexcept {
    for (std::size_t k = 0; k < noted_.size(); ++k) {
      if (!(noted_[k] == key)) continue;
      std::rotate(noted_.begin(), noted_.begin() + static_cast<std::ptrdiff_t>(k),
                  noted_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      return k;
    }
    // Within the capacity reserved at construction: no allocation.
    if (noted_.size() == kNoted) noted_.pop_back();
    noted_.insert(noted_.begin(), key);
    return std::nullopt;
  }

  std::size_t slots_;
  KeptMemory::Owner owner_;
  std::vector<Entry> kept_;   // under the store's lock
  std::vector<Key> noted_;    // under the store's lock, most recent first
};

// The rows of a table whose build writes every entry: allocated without
// being cleared, so that the build's own writes map its pages (a table of
// a million nodes would otherwise be written twice).  A large table is
// mapped from the system directly: where it does not fit (an address-space
// limit) the request fails as a std::bad_alloc and leaves nothing behind,
// where malloc, failing, would set up a further arena of its own (64 MiB of
// address space) before giving up.  Never copied.
class TableRows {
 public:
  TableRows() = default;
  explicit TableRows(std::size_t count);
  ~TableRows();
  TableRows(TableRows&& o) noexcept : values_(o.values_), size_(o.size_), mapped_(o.mapped_) {
    o.values_ = nullptr;
    o.size_ = 0;
  }
  TableRows& operator=(TableRows&& o) noexcept {
    if (this != &o) {
      release();
      values_ = o.values_;
      size_ = o.size_;
      mapped_ = o.mapped_;
      o.values_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  TableRows(const TableRows&) = delete;
  TableRows& operator=(const TableRows&) = delete;

  double* data() noexcept { return values_; }
  const double* data() const noexcept { return values_; }
  std::size_t size() const noexcept { return size_; }
  operator std::span<double>() noexcept { return {values_, size_}; }

 private:
  void release() noexcept;
  double* values_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

// The grid arrays a loop of calls holds at once (the state, a step's
// destination, the values handed back and one more), for which kept tables
// leave room under the store's cap.
inline constexpr std::uint64_t kLoopArrays = 4;

// The most bytes a table of one key may take to be kept in `store`: what its
// cap leaves beside `room` bytes (the arrays a loop of calls holds), shared by
// `keys` keys, so that the tables of that many keys fit beside each other and
// calls alternating between them find them kept.
inline std::uint64_t kept_table_limit(const KeptMemory& store, std::uint64_t room, std::uint64_t keys) {
  const std::uint64_t cap = store.cap_bytes();
  return (cap > room ? cap - room : 0) / std::max<std::uint64_t>(keys, 1);
}

// The table of `key` for `uses` steps: found in cache, or built and kept, or
// none (null: the caller computes its steps without a table).  A table is
// built only where it is read again while it is kept: for a key used twice
// or more in this call (uses >= 2), or for one whose reuse distance (the
// other keys used since its last use, lookup) is below the cache's slots, so
// that keys used in turn build tables only while their rotation fits the
// slots (a rotation of more keys would evict each table before its next
// use).  It is built only where its `bytes` fit within limit and the machine
// keeps its margin after it: available − bytes >= an eighth of its memory (of
// the cgroup's limit where one is set; available_memory_leaves_room of
// memory_budget.hpp); the store then makes room for it first.
// build() -> Result<std::shared_ptr<const T>> makes it (its error returned,
// nothing kept); one that runs out of memory gives the store's kept values
// back and leaves the call without a table.
template <class Key, class T, class Build>
Result<std::shared_ptr<const T>> find_or_build_table(KeptTables<Key, T>& cache, const Key& key, std::size_t uses,
                                                     std::uint64_t bytes, std::uint64_t limit, const Build& build) {
  typename KeptTables<Key, T>::Lookup found = cache.lookup(key);
  if (found.value) return std::move(found.value);
  const bool recurs = found.since && *found.since < cache.slots();
  if ((uses < 2 && !recurs) || bytes > limit || !available_memory_leaves_room(bytes))
    return std::shared_ptr<const T>();
  KeptMemory& store = cache.memory();
  store.make_room(bytes);
  try {
    QV_ASSIGN_OR_RETURN(std::shared_ptr<const T> made, build());
    cache.store(key, made, bytes);
    return made;
  } catch (const std::bad_alloc&) {
    store.release_all();
    return std::shared_ptr<const T>();
  }
}

}  // namespace quorvane
