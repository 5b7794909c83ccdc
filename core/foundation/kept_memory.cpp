#include "foundation/kept_memory.hpp"

#include <new>

#include "foundation/memory_budget.hpp"

namespace quorvane {

void KeptMemory::keep_value(std::unique_ptr<Value> value, Tag tag, std::uint64_t key, std::uint64_t bytes) noexcept {
  // Both lists outlive the lock, so that whatever is released is released
  // after it.
  Order node;
  Order released;
  try {
    node.push_back(Entry{tag, key, bytes, std::move(value)});
  } catch (...) {
    return;
  }
  std::lock_guard<std::mutex> lk(m_);
  if (bytes > cap_) {
    ++counters_.released;
    counters_.released_bytes += bytes;
    return;
  }
  const Order::iterator it = node.begin();
  try {
    slots_[Slot{tag, key}].push_back(it);
  } catch (...) {
    return;
  }
  order_.splice(order_.end(), node, it);
  counters_.kept_bytes += bytes;
  ++counters_.kept_entries;
  evict_into(released);
}

std::unique_ptr<KeptMemory::Value> KeptMemory::take_value(Tag tag, std::uint64_t key) noexcept {
  std::lock_guard<std::mutex> lk(m_);
  const auto s = slots_.find(Slot{tag, key});
  if (s == slots_.end()) {
    ++counters_.missed;
    return nullptr;
  }
  const Order::iterator it = s->second.back();
  s->second.pop_back();
  if (s->second.empty()) slots_.erase(s);
  std::unique_ptr<Value> v = std::move(it->value);
  counters_.kept_bytes -= it->bytes;
  --counters_.kept_entries;
  ++counters_.taken;
  order_.erase(it);
  return v;
}

void KeptMemory::discard_values(Tag tag, std::uint64_t key) noexcept {
  Order released;
  std::lock_guard<std::mutex> lk(m_);
  const auto s = slots_.find(Slot{tag, key});
  if (s == slots_.end()) return;
  for (const Order::iterator it : s->second) {
    counters_.kept_bytes -= it->bytes;
    --counters_.kept_entries;
    ++counters_.discarded;
    released.splice(released.end(), order_, it);
  }
  slots_.erase(s);
}

bool KeptMemory::make_room(std::uint64_t bytes) noexcept {
  Order released;
  std::lock_guard<std::mutex> lk(m_);
  if (bytes > cap_) return false;
  evict_into(released, cap_ - bytes);
  return true;
}

std::uint64_t KeptMemory::fresh_key() noexcept {
  std::lock_guard<std::mutex> lk(m_);
  return next_key_++;
}

void KeptMemory::evict_into(Order& out, std::uint64_t limit) noexcept {
  while (counters_.kept_bytes > limit && !order_.empty()) {
    const Order::iterator it = order_.begin();
    // The least recently kept entry of all is the least recent of its slot.
    const auto s = slots_.find(Slot{it->tag, it->key});
    s->second.pop_front();
    if (s->second.empty()) slots_.erase(s);
    counters_.kept_bytes -= it->bytes;
    --counters_.kept_entries;
    ++counters_.released;
    counters_.released_bytes += it->bytes;
    out.splice(out.end(), order_, it);
  }
}

KeptMemory::Counters KeptMemory::counters() const noexcept {
  std::lock_guard<std::mutex> lk(m_);
  return counters_;
}

std::uint64_t KeptMemory::cap_bytes() const noexcept {
  std::lock_guard<std::mutex> lk(m_);
  return cap_;
}

void KeptMemory::set_cap_bytes(std::uint64_t cap_bytes) noexcept {
  Order released;
  std::lock_guard<std::mutex> lk(m_);
  cap_ = cap_bytes;
  evict_into(released);
}

KeptMemory& kept_memory() noexcept {
  // In static storage and never destroyed (see the header).
  alignas(KeptMemory) static unsigned char storage[sizeof(KeptMemory)];
  static KeptMemory* const store = new (storage) KeptMemory(default_kept_cap(physical_memory_bytes()));
  return *store;
}

}  // namespace quorvane
