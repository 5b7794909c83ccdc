#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "diffusion1d/diffusion8_zeta8.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using std::numbers::pi;
using testing::Step;
using testing::step_of;

struct Rung {
  const char* name;
  Step (*make)(const Grid1D<double>&);
  std::size_t buffers;  // pool buffers after one step
  double reduction;     // leading local error relative to the base's τ⁴ term
  // τ = 0 reproduces the state up to rounding, except through the zeta-8
  // base's Chebyshev sampling: the degree-64 interpolant of the (piecewise
  // polynomial) septic values differs from them at the grid nodes by its
  // interpolation error.
  double zero_step_tol;
};

// For u_t = u_xx the base step multiplies the mode cos(kx) by
// e^{-z}(1 + z³/30 + (13/840)z⁴ + …), z = k²τ.  Each rung's weights cancel
// the z³ term but not the z⁴ term: zeta-4 leaves −(13/840)z⁴/6, and
// the W = 16 and W = 64 rungs shrink that by 1/15 and 1/9 (−1/90, −1/810 of
// the base term).  So every rung converges at order 3 in τ, with the global
// error e^{-k²t}·t·k⁸τ³·(13/840)·reduction.
const Rung kRungs[] = {
    {"zeta4", [](const Grid1D<double>& g) { return step_of(Diffusion4thZeta4Chernoff::unit(g)); }, 3, 1.0 / 6.0, 1e-14},
    {"zeta6", [](const Grid1D<double>& g) { return step_of(Diffusion6thZeta6Chernoff::unit(g)); }, 6, 1.0 / 90.0, 1e-14},
    {"zeta8", [](const Grid1D<double>& g) { return step_of(Diffusion8thZeta8Chernoff::unit(g)); }, 9, 1.0 / 810.0, 1e-6},
};

class ZetaRung : public ::testing::TestWithParam<Rung> {};

TEST_P(ZetaRung, CosineModeErrorFollowsTheExtrapolatedLeadingTerm) {
  const auto g = testing::make_grid(0.0, 1.0, 201);
  const auto u0 = testing::sample_on(g, [](double x) { return std::cos(pi * x); });
  const double t = 0.2, k = pi;
  const auto exact = testing::sample_on(g, [&](double x) { return std::exp(-k * k * t) * std::cos(k * x); });
  const Step step = GetParam().make(g);
  std::vector<double> errs;
  for (std::size_t n_steps : {4, 8, 16}) {
    auto u = testing::evolve(step, u0, t, n_steps);
    ASSERT_TRUE(u.ok()) << u.error().display();
    errs.push_back(testing::max_abs_diff(u->values, exact.values));
  }
  for (double p : testing::observed_orders(errs)) {
    EXPECT_GT(p, 2.85);
    EXPECT_LT(p, 3.3);
  }
  const double tau = t / 16.0;
  const double leading = std::exp(-k * k * t) * t * std::pow(k, 8) * std::pow(tau, 3) * (13.0 / 840.0) *
                         GetParam().reduction;
  EXPECT_NEAR(errs.back(), leading, 0.1 * leading);
}

TEST_P(ZetaRung, RefusesBadTauAndKeepsItsBuffersInThePool) {
  const auto g = testing::make_grid(0.0, 1.0, 40);
  const auto u0 = testing::sample_on(g, [](double x) { return std::cos(pi * x) + 2.0; });
  // One pool kept over the calls, as an evolution loop keeps it.
  ScratchPool<double> pool;
  GridFn1D<double> dst;
  dst.values = {9.0, 9.0};
  const auto apply = [&](double tau) {
    switch (GetParam().buffers) {
      case 3: return Diffusion4thZeta4Chernoff::unit(g).apply_into(tau, u0, dst, pool);
      case 6: return Diffusion6thZeta6Chernoff::unit(g).apply_into(tau, u0, dst, pool);
      default: return Diffusion8thZeta8Chernoff::unit(g).apply_into(tau, u0, dst, pool);
    }
  };
  for (double bad : {-1e-310, -1.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    const Status s = apply(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
    EXPECT_EQ(dst.values, (std::vector<double>{9.0, 9.0}));
    EXPECT_EQ(pool.free_count(), 0u);
    EXPECT_EQ(pool.peak_len(), 0u);
  }
  ASSERT_TRUE(apply(-0.0).ok());
  EXPECT_EQ(dst.values.size(), g.n);
  EXPECT_EQ(pool.free_count(), GetParam().buffers);
  for (const auto& b : pool.free_list()) EXPECT_TRUE(b.empty());
  // Later steps reuse the same buffers.
  ASSERT_TRUE(apply(1e-3).ok());
  EXPECT_EQ(pool.free_count(), GetParam().buffers);
  // τ = 0 leaves the state as it is, up to rounding.
  ASSERT_TRUE(apply(0.0).ok());
  for (std::size_t i = 0; i < g.n; ++i) EXPECT_NEAR(dst.values[i], u0.values[i], GetParam().zero_step_tol);
}

INSTANTIATE_TEST_SUITE_P(Rungs, ZetaRung, ::testing::ValuesIn(kRungs),
                         [](const auto& info) { return std::string(info.param.name); });

// A failing base step ends the rung's step with its error; the destination
// is untouched and the buffers of the failing calls are released, so the pool
// keeps fewer than a successful step would leave.
TEST(ZetaLadder, FailingBaseStepEndsTheStepAndReleasesItsBuffers) {
  auto linear = testing::make_grid(0.0, 1.0, 40);
  linear.interp = InterpKind::linear();  // every direct sample fails
  const auto u0 = testing::sample_on(linear, [](double x) { return x; });
  auto zeta8 = Diffusion8thZeta8Chernoff::unit(testing::make_grid(0.0, 1.0, 40));
  zeta8.inner.inner.base.chebyshev_m = 7;  // the Chebyshev copy it samples fails
  struct Case {
    std::function<Status(GridFn1D<double>&, ScratchPool<double>&)> step;
    const char* message;
  };
  const Case cases[] = {
      {[&](GridFn1D<double>& d, ScratchPool<double>& p) {
         return Diffusion4thZeta4Chernoff::unit(linear).apply_into(1e-3, u0, d, p);
       },
       "feature not supported in this build: linear-interp (enable with --features linear-interp)"},
      {[&](GridFn1D<double>& d, ScratchPool<double>& p) {
         return Diffusion6thZeta6Chernoff::unit(linear).apply_into(1e-3, u0, d, p);
       },
       "feature not supported in this build: linear-interp (enable with --features linear-interp)"},
      {[&](GridFn1D<double>& d, ScratchPool<double>& p) { return zeta8.apply_into(1e-3, u0, d, p); },
       "domain violation: Chebyshev M must be in {8,16,32,64,128,256,512} (value = 7)"},
  };
  for (const Case& c : cases) {
    ScratchPool<double> pool;
    GridFn1D<double> dst;
    dst.values = {1.0};
    const Status s = c.step(dst, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(), c.message);
    EXPECT_EQ(dst.values, std::vector<double>{1.0});
    EXPECT_EQ(pool.free_count(), 0u);
  }
}

}  // namespace
}  // namespace quorvane
