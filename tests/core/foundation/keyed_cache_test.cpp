// The cache of values kept per key (step size) under a count and a byte budget.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "foundation/keyed_cache.hpp"

namespace quorvane {
namespace {

std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

TEST(KeyedCache, KeepsTheLastKeysWithinItsSlotsAndFindRenewsAKey) {
  KeyedCache<StepKey, int> c(2);
  c.store(StepKey{1.0}, value(1));
  c.store(StepKey{2.0}, value(2));
  ASSERT_NE(c.find(StepKey{1.0}), nullptr);  // 1 is now the most recent
  c.store(StepKey{3.0}, value(3));           // drops 2, the least recent
  EXPECT_EQ(*c.find(StepKey{1.0}), 1);
  EXPECT_EQ(c.find(StepKey{2.0}), nullptr);
  EXPECT_EQ(*c.find(StepKey{3.0}), 3);
  // Storing a kept key replaces its value.
  c.store(StepKey{3.0}, value(30));
  EXPECT_EQ(*c.find(StepKey{3.0}), 30);
  EXPECT_EQ(*c.find(StepKey{1.0}), 1);
}

TEST(KeyedCache, StepKeysAreEqualForTheSameBitsOnly) {
  KeyedCache<StepKey, int> c(4);
  c.store(StepKey{0.0}, value(1));
  EXPECT_EQ(c.find(StepKey{-0.0}), nullptr);
  EXPECT_NE(c.find(StepKey{0.0}), nullptr);
  EXPECT_EQ(c.find(StepKey{std::nextafter(0.1, 1.0)}), nullptr);
}

TEST(KeyedCache, TheBudgetBoundsTheKeptBytesAndShrinkingDropsTheOldest) {
  KeyedCache<StepKey, int> c(8, 100);
  EXPECT_TRUE(c.store(StepKey{1.0}, value(1), 40));
  EXPECT_TRUE(c.store(StepKey{2.0}, value(2), 40));
  EXPECT_EQ(c.kept_bytes(), 80u);
  EXPECT_TRUE(c.store(StepKey{3.0}, value(3), 40));  // 1 goes
  EXPECT_EQ(c.find(StepKey{1.0}), nullptr);
  EXPECT_EQ(c.kept_bytes(), 80u);
  EXPECT_FALSE(c.store(StepKey{4.0}, value(4), 101));  // larger than the budget: not kept
  EXPECT_EQ(c.find(StepKey{4.0}), nullptr);
  EXPECT_EQ(c.kept_bytes(), 80u);
  c.shrink_to(50);  // only the most recent fits
  EXPECT_EQ(c.kept_bytes(), 40u);
  EXPECT_NE(c.find(StepKey{3.0}), nullptr);
  // A value dropped here lives on with whoever holds it.
  const std::shared_ptr<const int> held = c.find(StepKey{3.0});
  c.shrink_to(0);
  EXPECT_EQ(c.kept_bytes(), 0u);
  EXPECT_EQ(*held, 3);
}

// KeptCache: values held by a store, found again while the store keeps them
// or someone holds them.
TEST(KeptCache, ValuesLiveInTheStoreUnderItsCapLeastRecentlyUsedFirst) {
  KeptMemory store(100);
  KeptCache<StepKey, int> a(4, store), b(4, store);
  a.store(StepKey{1.0}, value(1), 40);
  b.store(StepKey{1.0}, value(2), 40);
  EXPECT_EQ(store.counters().kept_bytes, 80u);
  EXPECT_EQ(*a.find(StepKey{1.0}), 1);  // a's is now the most recently used
  b.store(StepKey{2.0}, value(3), 40);  // b's first value is released, not a's
  EXPECT_EQ(b.find(StepKey{1.0}), nullptr);
  EXPECT_EQ(*a.find(StepKey{1.0}), 1);
  EXPECT_EQ(*b.find(StepKey{2.0}), 3);
  EXPECT_EQ(store.counters().kept_bytes, 80u);
  // A value the store released is found while someone holds it, and kept again.
  const std::shared_ptr<const int> held = a.find(StepKey{1.0});
  store.set_cap_bytes(0);
  store.set_cap_bytes(100);
  EXPECT_EQ(b.find(StepKey{2.0}), nullptr);
  EXPECT_EQ(a.find(StepKey{1.0}), held);
  EXPECT_EQ(store.counters().kept_bytes, 40u);
}

TEST(KeptCache, KeysBeyondItsSlotsAndTheCachesEndDiscardTheirValues) {
  KeptMemory store(1000);
  {
    KeptCache<StepKey, int> c(2, store);
    c.store(StepKey{1.0}, value(1), 10);
    c.store(StepKey{2.0}, value(2), 10);
    c.store(StepKey{1.0}, value(10), 10);  // replaces: the old value is discarded
    EXPECT_EQ(store.counters().kept_entries, 2u);
    c.store(StepKey{3.0}, value(3), 10);  // 2 is the least recent key: forgotten and discarded
    EXPECT_EQ(c.find(StepKey{2.0}), nullptr);
    EXPECT_EQ(*c.find(StepKey{1.0}), 10);
    EXPECT_EQ(store.counters().kept_entries, 2u);
    EXPECT_EQ(store.counters().owners_released, 2u);
  }
  EXPECT_EQ(store.counters().kept_entries, 0u);
  EXPECT_EQ(store.counters().kept_bytes, 0u);
}

}  // namespace
}  // namespace quorvane
