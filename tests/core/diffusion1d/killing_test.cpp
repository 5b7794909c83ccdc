#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "diffusion1d/killing.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

// The soft-killing step takes its scaled source from the pool and gives it
// back (as the diffusion step does its work buffers): after the first step a
// run of steps through one pool allocates nothing, reusing the same buffers.
TEST(SoftKilling, StepsReuseThePoolsBuffers) {
  const auto g = testing::make_grid(0.0, 1.0, 33);
  const auto u0 = testing::sample_on(g, [](double x) { return std::cos(3.0 * x); });
  const SoftKillingChernoff k = SoftKillingChernoff::create(g, 2.0).value();
  ScratchPool<double> pool;
  GridFn1D<double> a = u0, b = u0;
  ASSERT_TRUE(k.apply_into(0.01, a, b, pool).ok());
  const auto buffers = [&] {
    std::set<const double*> s;
    for (const auto& v : pool.free_list()) s.insert(v.data());
    return s;
  };
  const std::set<const double*> first = buffers();
  ASSERT_GE(first.size(), 1u);
  for (int s = 0; s < 5; ++s) {
    ASSERT_TRUE(k.apply_into(0.01, b, a, pool).ok());
    ASSERT_TRUE(k.apply_into(0.01, a, b, pool).ok());
  }
  EXPECT_EQ(buffers(), first);
  EXPECT_EQ(pool.peak_len(), 33u);
}

// The inner step's τ check reaches the caller; a failed step still returns
// the pool's buffer.
TEST(SoftKilling, BadTauIsTheInnerStepsError) {
  const auto g = testing::make_grid(0.0, 1.0, 16);
  const auto u0 = testing::sample_on(g, [](double) { return 1.0; });
  const SoftKillingChernoff k = SoftKillingChernoff::create(g, 1.0).value();
  ScratchPool<double> pool;
  GridFn1D<double> out = u0;
  for (double tau : {-1.0, std::numeric_limits<double>::infinity()}) {
    const Status s = k.apply_into(tau, u0, out, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
  }
  EXPECT_GE(pool.free_count(), 1u);
}

TEST(SoftKilling, KappaMustBeFiniteAndNotNegative) {
  const auto g = testing::make_grid(0.0, 1.0, 16);
  for (double kappa : {-1e-300, std::nan(""), std::numeric_limits<double>::infinity()}) {
    const auto r = SoftKillingChernoff::create(g, kappa);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, "kappa must be finite and >= 0");
  }
  EXPECT_TRUE(SoftKillingChernoff::create(g, -0.0).ok());
}

}  // namespace
}  // namespace quorvane
