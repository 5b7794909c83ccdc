#include "foundation/kept_memory.hpp"

#include <algorithm>
#include <new>

#include "foundation/fork_safe.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane {

namespace {

thread_local KeptMemory::Owner* t_owner = nullptr;

}  // namespace

// ---- owners --------------------------------------------------------------------------

KeptMemory::Owner::Owner(KeptMemory& store) noexcept : store_(store) { store_.add_owner(); }

KeptMemory::Owner::~Owner() { store_.end_owner(*this); }

void KeptMemory::add_owner() noexcept {
  const Session s(*this);
  ++counters_.owners;
}

void KeptMemory::end_owner(Owner& owner) noexcept {
  Session s(*this);
  for (const SlotKey& k : owner.claims_) {
    const auto it = slots_.find(k);
    if (it != slots_.end() && --it->second.claims == 0) drop_slot(it, s.released_);
  }
  owner.claims_.clear();
  --counters_.owners;
}

KeptMemory::OwnerScope::OwnerScope(Owner* owner) noexcept : previous_(t_owner) { t_owner = owner; }

KeptMemory::OwnerScope::~OwnerScope() { t_owner = previous_; }

KeptMemory::Owner* KeptMemory::current_owner() noexcept { return t_owner; }

// ---- sessions ------------------------------------------------------------------------

void KeptMemory::Session::keep(Record&& r, std::uint64_t key, Owner* owner) noexcept {
  if (!r) return;
  if (owner == nullptr) owner = t_owner;
  if (owner != nullptr && &owner->store_ != &store_) owner = nullptr;
  store_.keep_locked(r.node_, key, owner, released_);
}

// ---- the store -----------------------------------------------------------------------

void KeptMemory::keep_locked(Order& node, std::uint64_t key, Owner* owner, Order& released) noexcept {
  Entry& e = node.front();
  e.key = key;
  const SlotKey k{e.tag, key};
  Slot* slot = nullptr;
  if (owner != nullptr) {
    slot = claim_locked(*owner, k);
  } else if (const auto it = slots_.find(k); it != slots_.end()) {
    slot = &it->second;
  }
  if (slot == nullptr) {
    // Nobody could take it back.
    ++counters_.unowned;
    released.splice(released.end(), node);
    return;
  }
  if (e.bytes > cap_) {
    ++counters_.released;
    counters_.released_bytes += e.bytes;
    released.splice(released.end(), node);
    return;
  }
  const Order::iterator it = node.begin();
  try {
    slot->entries.push_back(it);
  } catch (...) {
    released.splice(released.end(), node);
    return;
  }
  order_.splice(order_.end(), node, it);
  counters_.kept_bytes += e.bytes;
  ++counters_.kept_entries;
  evict_into(released, cap_);
}

KeptMemory::Order KeptMemory::take_locked(Tag tag, std::uint64_t key) noexcept {
  Order out;
  const auto s = slots_.find(SlotKey{tag, key});
  if (s == slots_.end() || s->second.entries.empty()) {
    ++counters_.missed;
    return out;
  }
  const Order::iterator it = s->second.entries.back();
  s->second.entries.pop_back();
  counters_.kept_bytes -= it->bytes;
  --counters_.kept_entries;
  ++counters_.taken;
  out.splice(out.end(), order_, it);
  return out;
}

KeptMemory::Value* KeptMemory::touch_locked(Tag tag, std::uint64_t key) noexcept {
  const auto s = slots_.find(SlotKey{tag, key});
  if (s == slots_.end() || s->second.entries.empty()) return nullptr;
  // The slot's most recent entry becomes the store's: the slot's entries stay
  // in keep order, so the least recent of all is still the first of its slot.
  const Order::iterator it = s->second.entries.back();
  order_.splice(order_.end(), order_, it);
  return it->value.get();
}

KeptMemory::Slot* KeptMemory::claim_locked(Owner& owner, const SlotKey& k) noexcept {
  if (std::find(owner.claims_.begin(), owner.claims_.end(), k) != owner.claims_.end()) {
    const auto it = slots_.find(k);
    return it == slots_.end() ? nullptr : &it->second;
  }
  try {
    owner.claims_.reserve(owner.claims_.size() + 1);
    const auto it = slots_.try_emplace(k).first;
    ++it->second.claims;
    owner.claims_.push_back(k);  // cannot throw after the reserve
    return &it->second;
  } catch (...) {
    return nullptr;
  }
}

void KeptMemory::unclaim_locked(Owner& owner, const SlotKey& k, Order& released) noexcept {
  const auto c = std::find(owner.claims_.begin(), owner.claims_.end(), k);
  if (c == owner.claims_.end()) return;
  *c = owner.claims_.back();
  owner.claims_.pop_back();
  const auto it = slots_.find(k);
  if (it != slots_.end() && --it->second.claims == 0) drop_slot(it, released);
}

void KeptMemory::drop_slot(std::map<SlotKey, Slot>::iterator s, Order& released) noexcept {
  for (const Order::iterator it : s->second.entries) {
    counters_.kept_bytes -= it->bytes;
    --counters_.kept_entries;
    ++counters_.owners_released;
    released.splice(released.end(), order_, it);
  }
  slots_.erase(s);
}

void KeptMemory::evict_into(Order& out, std::uint64_t limit) noexcept {
  while (counters_.kept_bytes > limit && !order_.empty()) {
    const Order::iterator it = order_.begin();
    // The least recently kept entry of all is the least recent of its slot.
    const auto s = slots_.find(SlotKey{it->tag, it->key});
    s->second.entries.pop_front();
    counters_.kept_bytes -= it->bytes;
    --counters_.kept_entries;
    ++counters_.released;
    counters_.released_bytes += it->bytes;
    out.splice(out.end(), order_, it);
  }
}

bool KeptMemory::make_room(std::uint64_t bytes) noexcept {
  Session s(*this);
  if (bytes > cap_) return false;
  evict_into(s.released_, cap_ - bytes);
  return true;
}

void KeptMemory::release_all() noexcept {
  Session s(*this);
  evict_into(s.released_, 0);
}

std::uint64_t KeptMemory::fresh_key() noexcept {
  Session s(*this);
  return s.fresh_key();
}

KeptMemory::Counters KeptMemory::counters() const noexcept {
  std::lock_guard<std::mutex> lk(m_);
  Counters c = counters_;
  c.claimed_slots = slots_.size();
  return c;
}

std::uint64_t KeptMemory::cap_bytes() const noexcept {
  std::lock_guard<std::mutex> lk(m_);
  return cap_;
}

void KeptMemory::set_cap_bytes(std::uint64_t cap_bytes) noexcept {
  Session s(*this);
  cap_ = cap_bytes;
  evict_into(s.released_, cap_);
}

// The lock of every operation; a Session's own (released_ is destroyed after
// lock_, so that no value is released under it).
void KeptMemory::lock() noexcept {
  m_.lock();
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void KeptMemory::unlock() noexcept {
  holder_.store(std::thread::id{}, std::memory_order_relaxed);
  m_.unlock();
}

// ---- the process's store -------------------------------------------------------------

// The lock of the process's store across fork (foundation/fork_safe.hpp):
// taken by the forking thread before the fork (waiting for any thread inside
// the store to leave it), released by that thread in the parent and in the
// child, so that the child, whose only thread is the forking one, finds the
// store whole and unlocked.
struct KeptMemoryFork {
  static void lock(void* store) noexcept { static_cast<KeptMemory*>(store)->lock(); }
  static void unlock(void* store) noexcept { static_cast<KeptMemory*>(store)->unlock(); }
};

KeptMemory& kept_memory() noexcept {
  // In static storage and never destroyed (see the header).
  alignas(KeptMemory) static unsigned char storage[sizeof(KeptMemory)];
  static KeptMemory* const store = [] {
    auto* s = new (storage) KeptMemory(default_kept_cap(process_memory_limit_bytes()));
    register_fork_lock("kept memory", s, &KeptMemoryFork::lock, &KeptMemoryFork::unlock);
    return s;
  }();
  return *store;
}

namespace {

// The store is made while the library is loaded, by one thread, so that no
// fork can find its first use half done.
[[maybe_unused]] KeptMemory& g_made_at_load = kept_memory();

}  // namespace

}  // namespace quorvane
