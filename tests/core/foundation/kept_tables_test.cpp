// The caches of values kept per key (step size) in a store of kept memory:
// found again while the store keeps them, the keys used lately noted, and a
// table built only where it is read again while kept, and only where it fits
// beside the kept tables and the memory the machine has available.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "foundation/kept_tables.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane {
namespace {

std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

// KeptTables: values held by a store, found again while the store keeps them
// or someone holds them.
TEST(KeptTables, ValuesLiveInTheStoreUnderItsCapLeastRecentlyUsedFirst) {
  KeptMemory store(100);
  KeptTables<StepKey, int> a(4, store), b(4, store);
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

TEST(KeptTables, KeysBeyondItsSlotsAndTheCachesEndDiscardTheirValues) {
  KeptMemory store(1000);
  {
    KeptTables<StepKey, int> c(2, store);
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

TEST(KeptTables, StepKeysAreEqualForTheSameBitsOnly) {
  KeptMemory store(1000);
  KeptTables<StepKey, int> c(4, store);
  c.store(StepKey{0.0}, value(1), 10);
  EXPECT_EQ(c.find(StepKey{-0.0}), nullptr);
  EXPECT_NE(c.find(StepKey{0.0}), nullptr);
  EXPECT_EQ(c.find(StepKey{std::nextafter(0.1, 1.0)}), nullptr);
}

// lookup() notes every key used, with its value or without: a key used again
// is found at its reuse distance (the other keys used since) and becomes the
// most recent; the least recently used is forgotten beyond kNoted keys.
TEST(KeptTables, NotesTheKeysUsedLatelyWithTheirReuseDistance) {
  KeptMemory store(1000);
  KeptTables<StepKey, int> c(2, store);
  constexpr std::size_t kNoted = KeptTables<StepKey, int>::kNoted;
  const auto since = [&](double key) { return c.lookup(StepKey{key}).since; };
  for (std::size_t k = 0; k < kNoted; ++k) EXPECT_EQ(since(double(k)), std::nullopt) << k;
  EXPECT_EQ(since(0.0), kNoted - 1);            // now the most recent
  EXPECT_EQ(since(0.0), 0u);
  EXPECT_EQ(since(double(kNoted)), std::nullopt);  // forgets key 1, the least recent
  EXPECT_EQ(since(1.0), std::nullopt);
  EXPECT_EQ(since(0.0), 2u);
  // A key found with its value is noted as used too.
  c.store(StepKey{7.0}, value(7), 10);
  EXPECT_EQ(*c.lookup(StepKey{7.0}).value, 7);
  EXPECT_EQ(since(0.0), 1u);
  EXPECT_EQ(store.counters().kept_entries, 1u);
}

struct Builds {
  KeptMemory store{1000};
  KeptTables<StepKey, int> cache{2, store};
  int builds = 0;
  // The table of `key` for `uses` steps, built (numbered by its build) where
  // find_or_build_table builds it.
  std::shared_ptr<const int> table(double key, std::size_t uses = 1, std::uint64_t bytes = 100,
                                   std::uint64_t limit = 500) {
    Result<std::shared_ptr<const int>> t = find_or_build_table(
        cache, StepKey{key}, uses, bytes, limit, [&]() -> Result<std::shared_ptr<const int>> { return value(++builds); });
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : nullptr;
  }
};

// find_or_build_table builds a table only for a key used twice, in one call
// (uses >= 2) or across calls (noted by the first), and only where it fits
// within the limit; what it builds is kept and found again.
TEST(KeptTables, TablesAreBuiltForAKeyUsedTwiceAndOnlyWhereTheyFit) {
  Builds b;
  EXPECT_EQ(b.table(1.0), nullptr);  // met once, used once: none
  EXPECT_EQ(b.builds, 0);
  EXPECT_EQ(*b.table(1.0), 1);        // met again: built and kept
  EXPECT_EQ(*b.table(1.0), 1);        // found
  EXPECT_EQ(*b.table(2.0, 3), 2);     // used three times in one call: built at once
  EXPECT_EQ(b.store.counters().kept_bytes, 200u);
  EXPECT_EQ(b.table(3.0, 3, 600, 500), nullptr);  // beyond the limit: none, whatever its uses
  EXPECT_EQ(b.table(3.0, 3, 600, 500), nullptr);
  EXPECT_EQ(b.builds, 2);
  // A builder's error is the call's, and nothing is kept.
  Result<std::shared_ptr<const int>> failed = find_or_build_table(
      b.cache, StepKey{4.0}, 2, 10, 500,
      []() -> Result<std::shared_ptr<const int>> { return Err(CoreError::domain_violation("no", 0.0)); });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(b.store.counters().kept_bytes, 200u);
}

// Keys used in turn, one use per call: a rotation that fits the two slots
// builds each table once and finds it from then on; a longer one builds none
// (each table would be evicted before its next use), and neither does a key
// that recurs beside a kept one when the keys between take the other slot.
struct Rotation {
  const char* name;
  std::vector<double> keys;  // one period, repeated
  int builds;                // over six periods
};

class KeysInTurn : public ::testing::TestWithParam<Rotation> {};

TEST_P(KeysInTurn, BuildOnlyTablesStillKeptAtTheirNextUse) {
  const Rotation& r = GetParam();
  Builds b;
  int found = 0;
  for (int period = 0; period < 6; ++period) {
    for (const double key : r.keys) {
      const int before = b.builds;
      if (b.table(key) != nullptr && b.builds == before) ++found;
    }
  }
  EXPECT_EQ(b.builds, r.builds);
  // Every table built is found at the key's later uses.
  if (r.builds > 0) {
    EXPECT_GT(found, 0);
  }
  EXPECT_LE(b.store.counters().kept_entries, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    KeptTables, KeysInTurn,
    ::testing::Values(Rotation{"OneKey", {1.0}, 1}, Rotation{"TwoKeys", {1.0, 2.0}, 2},
                      Rotation{"ThreeKeys", {1.0, 2.0, 3.0}, 0}, Rotation{"FourKeys", {1.0, 2.0, 3.0, 4.0}, 0},
                      Rotation{"FiveKeys", {1.0, 2.0, 3.0, 4.0, 5.0}, 0},
                      // 1 recurs at distance 1 and is kept; 2 and 3 recur at distance 3.
                      Rotation{"OneKeyBesideTwoOthers", {1.0, 2.0, 1.0, 3.0}, 1}),
    [](const ::testing::TestParamInfo<Rotation>& info) { return std::string(info.param.name); });

// A table is built only where the machine keeps a margin of an eighth of its
// memory after it: with the available figure faked, none is built one byte
// short of that margin (however many times the table it is), and one is at
// once when the margin is there again.
TEST(KeptTables, TablesAreBuiltOnlyWhereTheAvailableMemoryLeavesRoom) {
  Builds b;
  const std::uint64_t big = kAvailableCheckedBytes;
  const std::uint64_t margin = machine_memory_bytes() / 8;
  ASSERT_GT(margin, 2 * big);  // a machine of more than 16 MiB
  b.store.set_cap_bytes(10 * big);
  set_available_memory_override(big + margin - 1);
  EXPECT_EQ(b.table(1.0, 3, big, 4 * big), nullptr);
  EXPECT_EQ(b.builds, 0);
  EXPECT_NE(b.table(2.0, 3, big - 1, 4 * big), nullptr);  // below the size checked: built
  set_available_memory_override(big + margin);
  const std::shared_ptr<const int> built = b.table(1.0, 3, big, 4 * big);
  set_available_memory_override(std::nullopt);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(*built, 2);
  EXPECT_EQ(b.builds, 2);
}

// The rule itself, on the figures it is given: the margin is an eighth of the
// total (the machine's memory, or a cgroup's limit where one is set), counted
// after the table.
TEST(KeptTables, TheMarginIsAnEighthOfTheMemoryAfterTheTable) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  EXPECT_TRUE(leaves_kept_margin(gib, 2 * gib, 8 * gib));       // 1 GiB left: the margin
  EXPECT_FALSE(leaves_kept_margin(gib, 2 * gib - 1, 8 * gib));  // a byte short
  EXPECT_FALSE(leaves_kept_margin(gib, gib / 2, 8 * gib));      // more than is available
  // Under a cgroup limit of 2 GiB on a machine of 64 GiB the margin is 256 MiB.
  EXPECT_TRUE(leaves_kept_margin(gib, gib + gib / 4, 2 * gib));
  EXPECT_FALSE(leaves_kept_margin(gib, gib + gib / 4 - 1, 2 * gib));
}

// A build that runs out of memory leaves the call without a table, and the
// store gives back what it kept.
TEST(KeptTables, ABuildOutOfMemoryGivesTheStoresValuesBackAndBuildsNothing) {
  KeptMemory store(1000);
  KeptTables<StepKey, int> c(2, store);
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
