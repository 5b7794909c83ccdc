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

}  // namespace
}  // namespace quorvane
