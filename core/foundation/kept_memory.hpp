// Memory kept between calls, under one cap for the whole process.
//
// Memory that an object wants ready for its next call (the work arrays a call
// would otherwise allocate and first-touch again, the memory of result arrays
// the caller has dropped, tables built for a step size) is kept here rather
// than by the object, so that idle objects share one cap instead of each
// holding its own.
//
// Values are kept in slots: a slot is a type and a key (a block of memory
// under its size, a work array under its capacity, a table under a key of its
// own).  keep(value, key, bytes) adds a value as the most recently kept
// entry, then releases the least recently kept entries while the kept bytes
// exceed the cap (a value larger than the cap is released at once).
// take<T>(key) removes and returns the most recently kept value of its slot,
// so a value is never handed to two users; anyone may take.
//
// Owners.  The store keeps a value only while an Owner that may take it back
// claims its slot: an Owner is what a user of the store keeps alive for as
// long as it may want values back (an instance of a grid class, a table
// cache).  keep claims the value's slot for the owner it is given, else for
// the calling thread's current owner (OwnerScope); a value kept where no live
// owner claims the slot is released at once.  claim() claims a slot ahead of
// any keep, for memory given back by code that runs outside every call (the
// free of a result array).  When the last owner claiming a slot ends (or
// unclaims it), the slot's values are released: memory kept for reuse goes
// with the last object that could reuse it, so that once every instance is
// gone the store holds nothing.
//
// Locking.  One mutex guards the store, its slots and every owner's claims.
// Values are released only after it is dropped (a Session collects them), so
// that a value's destructor may use the store; every operation is safe from
// several threads.  The process's store is safe across fork: its lock is
// taken before a fork and released again in the parent and in the child, so
// a child never inherits it held.  keep never throws: where it cannot record
// a value it releases it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane {

// The smallest block worth keeping: malloc serves smaller ones warm from its
// own free lists.
inline constexpr std::size_t kKeptBlockMin = std::size_t{64} << 10;

// The cap of the process's store: an eighth of the memory the process may
// use (process_memory_limit_bytes of foundation/memory_budget.hpp: the
// physical memory, lowered by a cgroup memory limit, RLIMIT_AS or
// RLIMIT_DATA).  On a machine of 24 GiB that holds the tables of two step
// sizes of a 2048 x 2048 grid with a coefficient per node (about 1.4 GiB
// each at large steps) beside the grid arrays of a loop of calls.
constexpr std::uint64_t default_kept_cap(std::uint64_t limit_bytes) noexcept { return limit_bytes / 8; }

class KeptMemory {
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
  using SlotKey = std::pair<Tag, std::uint64_t>;
  struct Slot {
    std::size_t claims = 0;                // owners claiming it
    std::deque<Order::iterator> entries;   // in keep order
  };

 public:
  struct Counters {
    std::uint64_t kept_bytes = 0;
    std::uint64_t kept_entries = 0;
    std::uint64_t taken = 0;            // takes that found a value
    std::uint64_t missed = 0;           // takes that found none
    std::uint64_t released = 0;         // values released to fit the cap (or refused by it)
    std::uint64_t released_bytes = 0;
    std::uint64_t unowned = 0;          // values released at once: no owner claimed their slot
    std::uint64_t owners_released = 0;  // values released when the last owner of their slot went
    std::uint64_t owners = 0;           // live owners
    std::uint64_t claimed_slots = 0;    // slots a live owner claims
  };

  // What a user of the store keeps alive while it may take values back (see
  // the top of the file).  Its end releases the values of the slots that no
  // other owner claims.  Neither copied nor moved: the store knows it by
  // address.
  class Owner {
   public:
    explicit Owner(KeptMemory& store) noexcept;
    ~Owner();
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    KeptMemory& store() const noexcept { return store_; }

   private:
    friend class KeptMemory;
    KeptMemory& store_;
    std::vector<SlotKey> claims_;  // under the store's lock
  };

  // While it lives, `owner` is the calling thread's current owner: a keep
  // without an owner of its own claims for it (the work buffers that a
  // call's kernels give back deep inside it).  Scopes nest.
  class OwnerScope {
   public:
    explicit OwnerScope(Owner* owner) noexcept;
    ~OwnerScope();
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

   private:
    Owner* previous_;
  };
  // The calling thread's current owner, or null.
  static Owner* current_owner() noexcept;

  // A value in the record the store keeps it in, made before the store's
  // lock is taken; empty when the record could not be allocated (the value
  // is then released by record()).
  class Record {
   public:
    Record() noexcept = default;
    explicit operator bool() const noexcept { return !node_.empty(); }

   private:
    friend class KeptMemory;
    Order node_;  // one entry
  };
  template <class T>
  static Record record(T value, std::uint64_t bytes) noexcept {
    Record r;
    try {
      std::unique_ptr<Value> v = std::make_unique<Held<T>>(std::move(value));
      r.node_.push_back(Entry{tag_of<T>(), 0, bytes, std::move(v)});
    } catch (...) {
      // `value` (or what holds it) is released with this frame.
    }
    return r;
  }

  // The store's lock, held while the session lives, for a sequence of
  // operations that must see no other thread's (a cache's bookkeeping beside
  // the values it keeps here).  Whatever its operations release is released
  // after the lock is dropped.  Operations as those of the store below.
  class Session {
   public:
    explicit Session(KeptMemory& store) noexcept : store_(store), lock_(store) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void keep(Record&& r, std::uint64_t key, Owner* owner) noexcept;
    template <class T>
    std::optional<T> take(std::uint64_t key) noexcept {
      Order node = store_.take_locked(tag_of<T>(), key);
      if (node.empty()) return std::nullopt;
      std::optional<T> out(std::move(static_cast<Held<T>&>(*node.front().value).value));
      released_.splice(released_.end(), node);  // the emptied record, after the lock
      return out;
    }
    // The most recently kept value of type T under key, made the most
    // recently kept entry of the store; null when there is none.  Valid
    // while the session lives.
    template <class T>
    const T* touch(std::uint64_t key) noexcept {
      Value* v = store_.touch_locked(tag_of<T>(), key);
      return v == nullptr ? nullptr : &static_cast<Held<T>*>(v)->value;
    }
    template <class T>
    bool claim(std::uint64_t key, Owner& owner) noexcept {
      return store_.claim_locked(owner, SlotKey{tag_of<T>(), key}) != nullptr;
    }
    template <class T>
    void unclaim(std::uint64_t key, Owner& owner) noexcept {
      store_.unclaim_locked(owner, SlotKey{tag_of<T>(), key}, released_);
    }
    std::uint64_t fresh_key() noexcept { return store_.next_key_++; }

   private:
    friend class KeptMemory;
    // The store's lock while it lives (its holder noted for
    // locked_by_this_thread).
    class Lock {
     public:
      explicit Lock(KeptMemory& store) noexcept : store_(store) { store_.lock(); }
      ~Lock() { store_.unlock(); }
      Lock(const Lock&) = delete;
      Lock& operator=(const Lock&) = delete;

     private:
      KeptMemory& store_;
    };
    KeptMemory& store_;
    Order released_;  // destroyed after lock_ (declared before it)
    Lock lock_;
  };

  explicit KeptMemory(std::uint64_t cap_bytes) noexcept : cap_(cap_bytes) {}
  KeptMemory(const KeptMemory&) = delete;
  KeptMemory& operator=(const KeptMemory&) = delete;

  // Keeps value under key as its most recently kept entry of `bytes` bytes,
  // for `owner` (else the calling thread's current owner, else none).
  template <class T>
  void keep(T value, std::uint64_t key, std::uint64_t bytes, Owner* owner = nullptr) noexcept {
    Record r = record(std::move(value), bytes);
    if (!r) return;
    Session s(*this);
    s.keep(std::move(r), key, owner);
  }

  template <class T>
  std::optional<T> take(std::uint64_t key) noexcept {
    Session s(*this);
    return s.take<T>(key);
  }

  // Claims the slot of values of type T under key for `owner` (false, and
  // nothing claimed, when its record could not be allocated).
  template <class T>
  bool claim(std::uint64_t key, Owner& owner) noexcept {
    Session s(*this);
    return s.claim<T>(key, owner);
  }

  // Ends `owner`'s claim of that slot; the slot's values go when no owner
  // claims it any more.
  template <class T>
  void unclaim(std::uint64_t key, Owner& owner) noexcept {
    Session s(*this);
    s.unclaim<T>(key, owner);
  }

  // Releases the least recently kept entries until the kept bytes and
  // `bytes` together are within the cap; false (nothing released) when
  // `bytes` alone exceeds it.
  bool make_room(std::uint64_t bytes) noexcept;

  // Releases every kept value (the claims stay): memory given back for an
  // allocation that failed.
  void release_all() noexcept;

  // A key no earlier call gave, for values that have none of their own.
  std::uint64_t fresh_key() noexcept;

  Counters counters() const noexcept;
  std::uint64_t cap_bytes() const noexcept;
  // A new cap, released down to at once.
  void set_cap_bytes(std::uint64_t cap_bytes) noexcept;

  // Whether the calling thread holds the store's lock (for tests: values
  // are never released under it).
  bool locked_by_this_thread() const noexcept {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  friend struct KeptMemoryFork;

  void lock() noexcept;
  void unlock() noexcept;
  void add_owner() noexcept;
  void end_owner(Owner& owner) noexcept;
  // The operations under the lock; what they release goes into `released`.
  void keep_locked(Order& node, std::uint64_t key, Owner* owner, Order& released) noexcept;
  Order take_locked(Tag tag, std::uint64_t key) noexcept;
  Value* touch_locked(Tag tag, std::uint64_t key) noexcept;
  Slot* claim_locked(Owner& owner, const SlotKey& slot) noexcept;
  void unclaim_locked(Owner& owner, const SlotKey& slot, Order& released) noexcept;
  // Releases the values of a slot no owner claims any more, and the slot.
  void drop_slot(std::map<SlotKey, Slot>::iterator s, Order& released) noexcept;
  // Moves the least recently kept entries into `out` while the kept bytes
  // exceed `limit`.
  void evict_into(Order& out, std::uint64_t limit) noexcept;

  mutable std::mutex m_;
  std::atomic<std::thread::id> holder_{};
  std::uint64_t cap_;
  Order order_;
  std::map<SlotKey, Slot> slots_;  // every slot some owner claims
  Counters counters_;
  std::uint64_t next_key_ = 0;
};

// The store of the process (of each copy of the library linked into it),
// capped at default_kept_cap(process_memory_limit_bytes()).  Made when the
// library is loaded and never destroyed, so that memory given back while the
// process ends still finds it; its lock is safe across fork.
KeptMemory& kept_memory() noexcept;

// A work array kept in the process's store, filed under its capacity (a
// later take<std::vector<double>>(n) finds it when n is that capacity), for
// `owner` (else the calling thread's current owner).
inline void keep_work_array(std::vector<double> v, KeptMemory::Owner* owner = nullptr) {
  const std::size_t c = v.capacity();
  kept_memory().keep(std::move(v), c, static_cast<std::uint64_t>(c) * sizeof(double), owner);
}

}  // namespace quorvane
