// Memory kept between calls, under one cap for the whole process.
//
// Memory that an object wants ready for its next call (the work arrays a call
// would otherwise allocate and first-touch again, the memory of result arrays
// the caller has dropped) is kept here rather than by the object, so that idle
// objects share one cap instead of each holding its own.
//
// keep(value, key, bytes) adds a value as the most recently kept entry, then
// releases the least recently kept entries while the kept bytes exceed the cap
// (a value larger than the cap is released at once).  take<T>(key) removes and
// returns the most recently kept value of type T under that key (for a block
// of memory, its size), so a value is never handed to two users.  Values are
// released outside the store's lock; every operation is safe from several
// threads.  keep never throws: where it cannot record the value it releases
// it.
//
// make_room(bytes) releases the least recently kept entries until `bytes`
// more would fit under the cap, for a caller about to build something of
// that size that it will keep here; discard<T>(key) releases the values of
// type T under a key whose owner will never take them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvane {

// The smallest block worth keeping: malloc serves smaller ones warm from its
// own free lists.
inline constexpr std::size_t kKeptBlockMin = std::size_t{64} << 10;

// The default cap: a sixteenth of the machine's physical memory, at most
// 256 MiB.  256 MiB holds every array a call on a 2048 x 2048 grid uses (five
// work arrays and two result blocks of 32 MiB) and the two blocks of a
// one-step call on 4096 x 4096; a sixteenth keeps a small machine's share small.
inline constexpr std::uint64_t kKeptCapMax = std::uint64_t{256} << 20;
constexpr std::uint64_t default_kept_cap(std::uint64_t physical_bytes) noexcept {
  return physical_bytes / 16 < kKeptCapMax ? physical_bytes / 16 : kKeptCapMax;
}

class KeptMemory {
 public:
  struct Counters {
    std::uint64_t kept_bytes = 0;
    std::uint64_t kept_entries = 0;
    std::uint64_t taken = 0;          // takes that found a value
    std::uint64_t missed = 0;         // takes that found none
    std::uint64_t released = 0;       // values released to fit the cap (or refused by it)
    std::uint64_t released_bytes = 0;
    std::uint64_t discarded = 0;      // values released by discard
  };

  explicit KeptMemory(std::uint64_t cap_bytes) noexcept : cap_(cap_bytes) {}
  KeptMemory(const KeptMemory&) = delete;
  KeptMemory& operator=(const KeptMemory&) = delete;

  template <class T>
  void keep(T value, std::uint64_t key, std::uint64_t bytes) noexcept {
    std::unique_ptr<Value> v;
    try {
      v = std::make_unique<Held<T>>(std::move(value));
    } catch (...) {
      return;  // `value` is released with this frame
    }
    keep_value(std::move(v), tag_of<T>(), key, bytes);
  }

  template <class T>
  std::optional<T> take(std::uint64_t key) noexcept {
    std::unique_ptr<Value> v = take_value(tag_of<T>(), key);
    if (!v) return std::nullopt;
    return std::move(static_cast<Held<T>&>(*v).value);
  }

  // Releases every value of type T kept under key.
  template <class T>
  void discard(std::uint64_t key) noexcept {
    discard_values(tag_of<T>(), key);
  }

  // Releases the least recently kept entries until the kept bytes and
  // `bytes` together are within the cap; false (nothing released) when
  // `bytes` alone exceeds it.
  bool make_room(std::uint64_t bytes) noexcept;

  // A key no earlier call gave, for values that have none of their own.
  std::uint64_t fresh_key() noexcept;

  Counters counters() const noexcept;
  std::uint64_t cap_bytes() const noexcept;
  // A new cap, released down to at once.
  void set_cap_bytes(std::uint64_t cap_bytes) noexcept;

 private:
  struct Value {
    virtual ~Value() = default;
  };
  template <class T>
  struct Held final : Value {
    explicit Held(T&& v) : value(std::move(v)) {}
    T value;
  };
  using Tag = const void*;
  template <class T>
  static Tag tag_of() noexcept {
    static const char tag = 0;
    return &tag;
  }
  struct Entry {
    Tag tag;
    std::uint64_t key;
    std::uint64_t bytes;
    std::unique_ptr<Value> value;
  };
  using Order = std::list<Entry>;  // least recently kept first
  using Slot = std::pair<Tag, std::uint64_t>;

  void keep_value(std::unique_ptr<Value> value, Tag tag, std::uint64_t key, std::uint64_t bytes) noexcept;
  std::unique_ptr<Value> take_value(Tag tag, std::uint64_t key) noexcept;
  void discard_values(Tag tag, std::uint64_t key) noexcept;
  // Moves the least recently kept entries into `out` while the kept bytes
  // exceed `limit` (the cap unless given).  Lock held.
  void evict_into(Order& out) noexcept { evict_into(out, cap_); }
  void evict_into(Order& out, std::uint64_t limit) noexcept;

  mutable std::mutex m_;
  std::uint64_t cap_;
  Order order_;
  std::map<Slot, std::deque<Order::iterator>> slots_;  // each in keep order
  Counters counters_;
  std::uint64_t next_key_ = 0;
};

// The store of the process (of each copy of the library linked into it),
// capped at default_kept_cap(physical_memory_bytes()).  Created on first use
// and never destroyed, so that memory given back while the process ends still
// finds it.
KeptMemory& kept_memory() noexcept;

// A work array kept in the process's store, filed under its capacity: a later
// take<std::vector<double>>(n) finds it when n is that capacity.
inline void keep_work_array(std::vector<double> v) {
  const std::size_t c = v.capacity();
  kept_memory().keep(std::move(v), c, static_cast<std::uint64_t>(c) * sizeof(double));
}

}  // namespace quorvane
