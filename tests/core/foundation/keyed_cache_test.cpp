// The caches of values kept per key (step size) in a store of kept memory:
// found again while the store keeps them, the keys met lately noted, and a
// table built only for a key used twice and only where it fits.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>

#include "foundation/keyed_cache.hpp"

namespace quorvane {
namespace {

std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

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

TEST(KeptCache, StepKeysAreEqualForTheSameBitsOnly) {
  KeptMemory store(1000);
  KeptCache<StepKey, int> c(4, store);
  c.store(StepKey{0.0}, value(1), 10);
  EXPECT_EQ(c.find(StepKey{-0.0}), nullptr);
  EXPECT_NE(c.find(StepKey{0.0}), nullptr);
  EXPECT_EQ(c.find(StepKey{std::nextafter(0.1, 1.0)}), nullptr);
}

// note() remembers the last kNoted keys without their values: a key noted
// again is found (and becomes the most recent), the least recently noted is
// forgotten beyond them.
TEST(KeptCache, NotesTheKeysMetLately) {
  KeptMemory store(1000);
  KeptCache<StepKey, int> c(2, store);
  constexpr std::size_t kNoted = KeptCache<StepKey, int>::kNoted;
  for (std::size_t k = 0; k < kNoted; ++k) EXPECT_FALSE(c.note(StepKey{double(k)})) << k;
  EXPECT_TRUE(c.note(StepKey{0.0}));             // now the most recent
  EXPECT_FALSE(c.note(StepKey{double(kNoted)}));  // forgets key 1, the least recent
  EXPECT_TRUE(c.note(StepKey{0.0}));
  EXPECT_FALSE(c.note(StepKey{1.0}));
  EXPECT_EQ(store.counters().kept_entries, 0u);  // nothing kept by noting
}

// find_or_build_table builds a table only for a key used twice, in one call
// (uses >= 2) or across calls (noted by the first), and only where it fits
// within the limit; what it builds is kept and found again.
TEST(KeptCache, TablesAreBuiltForAKeyUsedTwiceAndOnlyWhereTheyFit) {
  KeptMemory store(1000);
  KeptCache<StepKey, int> c(2, store);
  int builds = 0;
  const auto build = [&]() -> Result<std::shared_ptr<const int>> { return value(++builds); };
  const auto table = [&](double key, std::size_t uses, std::uint64_t bytes, std::uint64_t limit) {
    Result<std::shared_ptr<const int>> t = find_or_build_table(c, StepKey{key}, uses, bytes, limit, build);
    EXPECT_TRUE(t.ok());
    return *t;
  };
  EXPECT_EQ(table(1.0, 1, 100, 500), nullptr);  // met once, used once: none
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(*table(1.0, 1, 100, 500), 1);      // met again: built and kept
  EXPECT_EQ(*table(1.0, 1, 100, 500), 1);      // found
  EXPECT_EQ(*table(2.0, 3, 100, 500), 2);      // used three times in one call: built at once
  EXPECT_EQ(store.counters().kept_bytes, 200u);
  EXPECT_EQ(table(3.0, 3, 600, 500), nullptr);  // beyond the limit: none, whatever its uses
  EXPECT_EQ(table(3.0, 3, 600, 500), nullptr);
  EXPECT_EQ(builds, 2);
  // A builder's error is the call's, and nothing is kept.
  Result<std::shared_ptr<const int>> failed = find_or_build_table(
      c, StepKey{4.0}, 2, 10, 500,
      []() -> Result<std::shared_ptr<const int>> { return Err(CoreError::domain_violation("no", 0.0)); });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(store.counters().kept_bytes, 200u);
}

// A build that runs out of memory leaves the call without a table, and the
// store gives back what it kept.
TEST(KeptCache, ABuildOutOfMemoryGivesTheStoresValuesBackAndBuildsNothing) {
  KeptMemory store(1000);
  KeptCache<StepKey, int> c(2, store);
  c.store(StepKey{1.0}, value(1), 100);
  Result<std::shared_ptr<const int>> t = find_or_build_table(
      c, StepKey{2.0}, 2, 100, 500, []() -> Result<std::shared_ptr<const int>> { throw std::bad_alloc(); });
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, nullptr);
  EXPECT_EQ(store.counters().kept_bytes, 0u);
  EXPECT_EQ(c.find(StepKey{1.0}), nullptr);
}

}  // namespace
}  // namespace quorvane
