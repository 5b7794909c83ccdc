#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drift1d/howland.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

struct HowlandLiftSteps : ::testing::Test {
  Grid1D<double> grid = testing::make_grid(0.0, 1.0, 24);
  GridFn1D<double> u0 = testing::sample_on(grid, [](double x) { return std::exp(-8.0 * (x - 0.4) * (x - 0.4)); });
  HowlandLift lift = HowlandLift::create(grid, 0.3, 5).value();
  ScratchPool<double> pool;
};

// One lift step: slot 0 emptied, slot j+1 = D(δs)·slot j; the source's last
// slice is not read.
TEST_F(HowlandLiftSteps, OneStepShiftsAndDiffusesEverySlice) {
  HowlandState src = HowlandState::replicate(u0, 5);
  for (std::size_t j = 0; j < 5; ++j)
    for (double& v : src.slices[j].values) v *= static_cast<double>(j + 1);
  HowlandState dst = HowlandState::replicate(u0, 5);
  ASSERT_TRUE(lift.apply_into(lift.delta_s, src, dst, pool).ok());
  for (double v : dst.slices[0].values) EXPECT_EQ(v, 0.0);
  for (std::size_t j = 0; j + 1 < 5; ++j) {
    GridFn1D<double> want;
    ASSERT_TRUE(lift.inner.apply_into(lift.delta_s, src.slices[j], want, pool).ok());
    EXPECT_EQ(dst.slices[j + 1].values, want.values) << "slice " << j + 1;
  }
}

// n_t − 1 lift steps carry slice 0 alone into the last slot; the shortcut the
// state class runs gives the same values bit for bit, and zeros elsewhere.
TEST_F(HowlandLiftSteps, FullSweepEqualsTheFirstSliceShortcut) {
  HowlandState a = HowlandState::replicate(u0, 5);
  for (std::size_t j = 1; j < 5; ++j)
    for (double& v : a.slices[j].values) v = 100.0 + static_cast<double>(j);  // must not reach the end
  HowlandState b = a;
  for (std::size_t k = 1; k <= 4; ++k) {
    ASSERT_TRUE((k % 2 == 1 ? lift.apply_into(lift.delta_s, a, b, pool) : lift.apply_into(lift.delta_s, b, a, pool)).ok());
  }
  const HowlandState& out = a;  // four steps: even
  const auto shortcut = lift.evolve_first_slice(grid, u0.values);
  ASSERT_TRUE(shortcut.ok());
  EXPECT_EQ(out.slices[4].values, shortcut.value());
  for (std::size_t j = 0; j < 4; ++j)
    for (double v : out.slices[j].values) EXPECT_EQ(v, 0.0);
}

// One unit in the last place of δs passes, two fail; NaN passes the test.
TEST_F(HowlandLiftSteps, MatchedStepAndSliceCountChecks) {
  HowlandState src = HowlandState::replicate(u0, 5);
  HowlandState dst = src;
  const double ds = lift.delta_s;
  EXPECT_TRUE(lift.apply_into(std::nextafter(ds, 1.0), src, dst, pool).ok());
  EXPECT_TRUE(lift.apply_into(std::nan(""), src, dst, pool).ok());
  const Status bad = lift.apply_into(ds * (1.0 + std::ldexp(1.0, -51)), src, dst, pool);
  ASSERT_FALSE(bad.ok());
  EXPECT_STREQ(bad.error().text, "tau must equal delta_s (the step matched to the time slices)");
  EXPECT_EQ(bad.error().a, ds * (1.0 + std::ldexp(1.0, -51)));
  HowlandState short_dst = HowlandState::replicate(u0, 4);
  const Status mismatch = lift.apply_into(ds, src, short_dst, pool);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_STREQ(mismatch.error().text, "the source and destination do not have n_t time slices");
  EXPECT_EQ(mismatch.error().a, 5.0);
}

}  // namespace
}  // namespace quorvane
