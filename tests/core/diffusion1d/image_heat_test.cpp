#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "diffusion1d/image_heat.hpp"
#include "foundation/error_kind.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using std::numbers::pi;
using testing::step_of;

const HalfSpaceRegion kAtZero{0.0, 1.0};

TEST(ImageHeat, ConstantStateUnderReflectAndOddReflect) {
  // The source's own policy (Zero) is replaced by the kernel's.
  const auto g = testing::make_grid(0.0, 1.0, 51, BoundaryPolicy<double>::zero());
  const auto flat = testing::sample_on(g, [](double) { return 2.0; });
  GridFn1D<double> refl, odd;
  ASSERT_TRUE(step_of(ReflectedHeatChernoff::unit(g, kAtZero))(1e-3, flat, refl).ok());
  ASSERT_TRUE(step_of(DirichletHeat2ndChernoff::unit(g, kAtZero))(1e-3, flat, odd).ok());
  for (double v : refl.values) EXPECT_NEAR(v, 2.0, 1e-14);
  // The negated image pulls the values down near both ends only
  // (the rule reaches 2·sqrt(3τ) ≈ 0.11 from a node).
  EXPECT_LT(odd.values.front(), 1.5);
  EXPECT_LT(odd.values.back(), 1.5);
  EXPECT_NEAR(odd.values[25], 2.0, 1e-14);
}

// sin(πx) is odd about both ends of [0, 1]: an eigenmode of the absorbing
// problem, decaying like e^{-π²t}; the image step keeps the scheme's order 2.
TEST(ImageHeat, DirichletSineModeDecaysAtSecondOrder) {
  const auto g = testing::make_grid(0.0, 1.0, 201);
  const auto u0 = testing::sample_on(g, [](double x) { return std::sin(pi * x); });
  const double t = 0.2;
  const auto exact = testing::sample_on(g, [&](double x) { return std::exp(-pi * pi * t) * std::sin(pi * x); });
  std::vector<double> errs;
  for (std::size_t n_steps : {10, 20, 40}) {
    auto u = testing::evolve(step_of(DirichletHeat2ndChernoff::unit(g, kAtZero)), u0, t, n_steps);
    ASSERT_TRUE(u.ok());
    errs.push_back(testing::max_abs_diff(u->values, exact.values));
  }
  for (double p : testing::observed_orders(errs)) {
    EXPECT_GT(p, 1.9);
    EXPECT_LT(p, 2.3);
  }
}

TEST(ImageHeat, RobinWithZeroAlphaAndShiftedOriginStepLikeReflect) {
  const auto g = testing::make_grid(-1.0, 1.0, 64);
  const auto u0 = testing::sample_on(g, [](double x) { return std::exp(x) + x * x; });
  GridFn1D<double> refl, robin, moved;
  ASSERT_TRUE(step_of(ReflectedHeatChernoff::unit(g, kAtZero))(0.01, u0, refl).ok());
  const auto r = HalfSpaceRobin::create(kAtZero, 0.0, 2.0);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(step_of(RobinHeatChernoff::unit(g, *r))(0.01, u0, robin).ok());
  ASSERT_TRUE(step_of(ReflectedHeatChernoff::unit(g, HalfSpaceRegion{0.37, 1.0}))(0.01, u0, moved).ok());
  EXPECT_EQ(robin.values, refl.values);
  EXPECT_EQ(moved.values, refl.values);
  // α > 0 damps the image, so the ends lose mass relative to reflect.
  const auto damped = HalfSpaceRobin::create(kAtZero, 3.0, 1.0);
  GridFn1D<double> d;
  ASSERT_TRUE(step_of(RobinHeatChernoff::unit(g, *damped))(0.01, u0, d).ok());
  EXPECT_LT(d.values.front(), refl.values.front());
  EXPECT_LT(d.values.back(), refl.values.back());
}

TEST(ImageHeat, StepErrorsPassThroughAndPoolBufferIsReused) {
  const auto g = testing::make_grid(0.0, 1.0, 16);
  const auto u0 = testing::sample_on(g, [](double x) { return x; });
  const auto k = ReflectedHeatChernoff::unit(g, kAtZero);
  ScratchPool<double> pool;
  GridFn1D<double> out;
  out.values = {1.0, 2.0};
  const Status s = k.apply_into(-1.0, u0, out, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "domain violation: tau must be finite and >= 0 (value = -1)");
  EXPECT_EQ(out.values.size(), 2u);
  ASSERT_TRUE(k.apply_into(0.01, u0, out, pool).ok());
  ASSERT_TRUE(k.apply_into(0.01, u0, out, pool).ok());
  // The image copy and the three derivative rows of the inner step.
  EXPECT_EQ(pool.free_count(), 4u);
}

TEST(ImageHeat, RegionConstructorsCheckTheirNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  auto reg = HalfSpaceRegion::create(inf, nan);
  ASSERT_FALSE(reg.ok());
  EXPECT_STREQ(reg.error().text, "origin must be finite");
  EXPECT_EQ(reg.error().a, inf);
  reg = HalfSpaceRegion::create(0.5, -inf);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().a, -inf);

  // Both finite first (NanInf), then their signs (OutOfDomain); the message
  // names the coefficient and its value.
  struct Case {
    double alpha, beta;
    const char* text;
  };
  for (const Case& c : {Case{-0.5, 1.0, "[OutOfDomain] alpha = -0.5; it must be finite and >= 0"},
                        Case{1.0, 0.0, "[OutOfDomain] beta = 0; it must be finite and > 0"},
                        Case{2.0, -1.0, "[OutOfDomain] beta = -1; it must be finite and > 0"},
                        Case{-1.0, nan, "[NanInf] beta = NaN; it must be finite and > 0"},
                        Case{nan, 1.0, "[NanInf] alpha = NaN; it must be finite and >= 0"},
                        Case{1.0, inf, "[NanInf] beta = inf; it must be finite and > 0"}}) {
    const auto r = HalfSpaceRobin::create(kAtZero, c.alpha, c.beta);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(classify_core_error(r.error()).text(), c.text);
  }
  EXPECT_TRUE(HalfSpaceRobin::create(kAtZero, 0.0, 1e-300).ok());
}

}  // namespace
}  // namespace quorvane
