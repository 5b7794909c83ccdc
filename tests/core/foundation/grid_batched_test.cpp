/*
 * Tests for evolve_batched_1d, evolve_column_1d and FirstErrorSlot. Each batched run is compared
 * bit for bit with stepping every column alone under several thread budgets. The Watched kernel's
 * counters, keyed on parallel1d_thread_override at each call, show which path ran. Other tests
 * cover the order of the argument checks, which columns keep their initial value when one column
 * fails, which ping-pong buffer ends up holding the result, and how the shared error slot keeps
 * only the first error and reports poison.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/grid_batched.hpp"
#include "test_kernels.hpp"

namespace quorvane {
namespace {

using testing_kernels::NonlinearDiffusion;
using testing_kernels::unit_grid;

// The test kernel's step, also counting the steps run under each thread budget.
struct Watched {
  NonlinearDiffusion rule;
  // Compared as a double with a column's first value; columns_block values stay within a few units
  // of zero, so the default never matches.
  std::size_t failing_column_start = SIZE_MAX;  // a column whose first value is this marker fails
  // Mutable atomics because apply_into is const and the column-parallel path may call it from
  // several threads at once.
  mutable std::atomic<int> serial_steps{0};
  mutable std::atomic<int> other_steps{0};

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const {
    (parallel1d_thread_override == std::optional<std::size_t>(1) ? serial_steps : other_steps)++;
    if (!src.values.empty() && src.values[0] == static_cast<double>(failing_column_start))
      return Err(CoreError::domain_violation("column refused", src.values[0]));
    return rule.apply_into(tau, src, dst, pool);
  }
};

// Column c: an irregular profile shifted by c.
std::vector<double> columns_block(std::size_t n, std::size_t c) {
  // Column-major layout: column j fills v[j*n, (j+1)*n). For example, j = 1, i = 0 gives sin(1) +
  // 0.1.
  std::vector<double> v(n * c);
  for (std::size_t j = 0; j < c; ++j)
    for (std::size_t i = 0; i < n; ++i)
      v[j * n + i] = std::sin(0.37 * static_cast<double>(i) + static_cast<double>(j)) + 0.1 * static_cast<double>(j);
  return v;
}

// Each column alone: n_steps driver steps from its values.
std::vector<double> one_by_one(std::size_t n, const std::vector<double>& block, double tau, std::size_t n_steps) {
  std::vector<double> out(block.size());
  const NonlinearDiffusion k;
  ScratchPool<double> pool;
  // Ping-pong stepping: after each step the swap leaves the newest values in a, so a holds the
  // result after n_steps.
  for (std::size_t c = 0; c < block.size() / n; ++c) {
    GridFn1D<double> a{unit_grid(n), std::vector<double>(block.begin() + c * n, block.begin() + (c + 1) * n)};
    GridFn1D<double> b{unit_grid(n), {}};
    for (std::size_t s = 0; s < n_steps; ++s) {
      EXPECT_TRUE(k.apply_into(tau, a, b, pool).ok());
      std::swap(a, b);
    }
    std::copy(a.values.begin(), a.values.end(), out.begin() + c * n);
  }
  return out;
}

// The empty grid is reported before the mismatched lengths, which come before the divisibility
// check (10 % 4 != 0). An empty block succeeds without running any step.
TEST(EvolveBatched1D, ArgumentChecksInOrder) {
  const Watched k;
  Grid1D<double> empty = unit_grid(4);
  empty.n = 0;
  std::vector<double> ten(10), twelve(12);
  auto s = evolve_batched_1d(k, empty, 1.0, 1, ten, twelve);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(std::string(s.error().text), "the grid has no nodes");
  EXPECT_EQ(s.error().a, 0.0);
  s = evolve_batched_1d(k, unit_grid(4), 1.0, 1, ten, twelve);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(std::string(s.error().text), "the source and destination blocks differ in length");
  EXPECT_EQ(s.error().a, 10.0);
  std::vector<double> ten_b(10);
  s = evolve_batched_1d(k, unit_grid(4), 1.0, 1, ten, ten_b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(std::string(s.error().text), "the block's length is not a whole number of columns of the grid's nodes");
  EXPECT_EQ(s.error().a, 10.0);
  std::vector<double> none;
  EXPECT_TRUE(evolve_batched_1d(k, unit_grid(4), 1.0, 1, none, none).ok());
  EXPECT_EQ(k.serial_steps + k.other_steps, 0);
}

struct BatchCase {
  const char* name;
  std::size_t n, columns, n_steps;
  // By this table, several columns shorter than the threshold go column-parallel. A single column,
  // or columns of 4096 nodes, are stepped one after another.
  bool column_parallel;  // with the default threshold of 2048
};

class EvolveBatchedPaths : public ::testing::TestWithParam<BatchCase> {};

TEST_P(EvolveBatchedPaths, EqualsEachColumnAloneForEveryBudget) {
  if (parallel_threshold() != 2048) GTEST_SKIP() << "path choice assumes the default threshold";
  const auto& c = GetParam();
  const auto src = columns_block(c.n, c.columns);
  // The total time scales with the squared cell width, so every size takes equally small steps.
  const double t = 1e-3 / static_cast<double>(c.n * c.n);
  // The reference uses tau = t / n_steps. Matching it shows that the batched call splits t into
  // n_steps equal steps, e.g. 4 steps of t/4 for TwoColumnsEvenSteps.
  const auto ref = one_by_one(c.n, src, t / static_cast<double>(c.n_steps), c.n_steps);
  for (std::size_t budget : {1u, 2u, 3u, 8u, 64u}) {
    parallel1d_thread_override = budget;
    Watched k;
    std::vector<double> dst(src.size(), -7.0);
    ASSERT_TRUE(evolve_batched_1d(k, unit_grid(c.n), t, c.n_steps, src, dst).ok());
    // memcmp demands bitwise equality, so every thread budget must perform exactly the per-column
    // arithmetic.
    ASSERT_EQ(std::memcmp(dst.data(), ref.data(), ref.size() * sizeof(double)), 0) << "budget " << budget;
    const int steps = static_cast<int>(c.columns * c.n_steps);
    // Column-parallel steps always run with override 1. The sequential path keeps the caller's
    // budget, so it counts as serial only when the budget is 1.
    if (c.column_parallel) {
      EXPECT_EQ(k.serial_steps.load(), steps);  // every column step ran with override 1
    } else {
      EXPECT_EQ(k.other_steps.load(), budget == 1 ? 0 : steps);
    }
    EXPECT_EQ(parallel1d_thread_override, std::optional<std::size_t>(budget));  // restored
  }
  // Cleared so the override does not leak into later tests.
  parallel1d_thread_override.reset();
}

INSTANTIATE_TEST_SUITE_P(Table, EvolveBatchedPaths,
                         ::testing::Values(BatchCase{"ManySmallColumns", 300, 7, 3, true},
                                           BatchCase{"TwoColumnsEvenSteps", 64, 2, 4, true},
                                           BatchCase{"SingleColumn", 300, 1, 3, false},
                                           BatchCase{"LargeColumns", 4096, 3, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EvolveBatched1D, FailingColumnOnEachPath) {
  if (parallel_threshold() != 2048) GTEST_SKIP() << "path choice assumes the default threshold";
  for (std::size_t n : {100u, 5000u}) {  // column-parallel, sequential
    auto src = columns_block(n, 5);
    // The first value of column 2 is set to the marker that Watched refuses. The reference is
    // built from the unmarked block with tau = 2e-12 / 2.
    src[2 * n] = 12345.0;  // column 2 fails at its first step
    const auto ref = one_by_one(n, columns_block(n, 5), 1e-12, 2);
    Watched k;
    k.failing_column_start = 12345;
    std::vector<double> dst(src.size(), -7.0);
    const Status s = evolve_batched_1d(k, unit_grid(n), 2e-12, 2, src, dst);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(std::string(s.error().text), "column refused");
    for (std::size_t c = 0; c < 5; ++c) {
      // The failing column is never written. On the sequential path (n = 5000) the columns after
      // it never run either, while the column-parallel path still finishes the others.
      const bool untouched = c == 2 || (n == 5000 && c > 2);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(dst[c * n + i], untouched ? -7.0 : ref[c * n + i]) << "n " << n << " column " << c;
    }
  }
}

TEST(EvolveColumn1D, ResultBufferFollowsStepParity) {
  const std::size_t n = 16;
  const auto src = columns_block(n, 1);
  for (std::size_t steps : {0u, 3u, 4u}) {
    GridFn1D<double> a{unit_grid(n), std::vector<double>(n, 0.0)};
    GridFn1D<double> b{unit_grid(n), std::vector<double>(n, 0.0)};
    ScratchPool<double> pool;
    std::vector<double> out(n);
    ASSERT_TRUE(evolve_column_1d(NonlinearDiffusion{}, steps, src, out, 1e-4, a, b, pool).ok());
    // Odd step counts end in b and even ones in a. With 0 steps the source values are returned
    // unchanged.
    EXPECT_EQ(out, steps % 2 == 1 ? b.values : a.values);
    EXPECT_EQ(out, one_by_one(n, src, 1e-4, steps));
  }
  GridFn1D<double> a{unit_grid(n), std::vector<double>(n, 0.0)};
  GridFn1D<double> b = a;
  ScratchPool<double> pool;
  std::vector<double> wrong(n + 1);
  // An output whose length differs from the column length throws Panic instead of returning an
  // error Status.
  EXPECT_THROW((void)evolve_column_1d(NonlinearDiffusion{}, 1, src, wrong, 1e-4, a, b, pool), Panic);
}

TEST(FirstErrorSlot, FirstStoredWinsAndTakeEmpties) {
  FirstErrorSlot slot;
  {
    // Handles share the slot's state: the count of 3 is the slot plus two handles.
    const FirstErrorSlot w1 = slot.handle(), w2 = slot.handle();
    EXPECT_EQ(slot.use_count(), 3);
    w1.store_first(CoreError::domain_violation("first", 1.0));
    w2.store_first(CoreError::domain_violation("second", 2.0));
    // while workers hold handles, into_inner on a copy returns nothing
    EXPECT_EQ(FirstErrorSlot(w1).into_inner(), std::nullopt);
  }
  const Status s = slot.take();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(std::string(s.error().text), "first");
  // take empties the slot, so a second take succeeds.
  EXPECT_TRUE(slot.take().ok());

  slot.store_first(CoreError::unsupported("late"));
  const auto last = std::move(slot).into_inner();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::string(last->text), "late");
}

TEST(FirstErrorSlot, PoisonedSlotRules) {
  FirstErrorSlot slot;
  slot.store_first(CoreError::unsupported("kept"));
  // Once poisoned, later stores are dropped. Every take reports the same fixed error and leaves
  // the slot unchanged, and into_inner throws Panic.
  slot.mark_poisoned();
  slot.store_first(CoreError::unsupported("dropped"));
  for (int k = 0; k < 2; ++k) {  // take reports the poison and leaves the content
    const Status s = slot.take();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(), "domain violation: a worker's error could not be kept (value = 0)");
  }
  EXPECT_THROW((void)std::move(slot).into_inner(), Panic);
}

}  // namespace
}  // namespace quorvane
