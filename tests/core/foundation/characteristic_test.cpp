// The integrated foot of a long transport step (characteristic.hpp) against
// the flow of a linear drift in closed form, its rest points, and the reach
// beyond which a step is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/characteristic.hpp"
#include "foundation/core_error.hpp"

namespace quorvane {
namespace {

// b = b0 + g r and c = c0 + c1 r on [0, 1] (span 1), read everywhere as
// themselves: their lines beyond the ends are the functions.
struct LinearCase {
  const char* name;
  double b0, g, c0, c1;
  double r0;    // the node's local coordinate
  double time;  // T
};

EndLines lines_of(double v0, double slope) {
  EndLines l;
  l.span = 1.0;
  l.lo_value = v0;
  l.lo_slope = slope;
  l.hi_value = v0 + slope;
  l.hi_slope = slope;
  return l;
}

class IntegratedFoot : public ::testing::TestWithParam<LinearCase> {};

// X(T) = (r0 + b0/g) e^{gT} − b0/g and ∫c = c0 T + c1 ∫X: within 1e-6 of the
// move and of the integral (a Runge-Kutta substep of σg <= 0.1 errs by about
// 8e-8 of its own move, measured 1.6e-7 on these paths; the path beyond the
// end is exact), forwards and along −b.
TEST_P(IntegratedFoot, FollowsTheLinearDriftsFlow) {
  const LinearCase& k = GetParam();
  for (const double sign : {1.0, -1.0}) {
    const double b0 = sign * k.b0, g = sign * k.g;
    const double X = (k.r0 + b0 / g) * std::exp(g * k.time) - b0 / g;
    const double integral = k.c0 * k.time + k.c1 * ((k.r0 + b0 / g) * std::expm1(g * k.time) / g - b0 / g * k.time);
    const Result<std::uint64_t> m = foot_substeps(k.time, 1.0, std::fabs(k.g));
    ASSERT_TRUE(m.ok());
    ASSERT_GT(*m, 1u);
    const auto drift = [&](double r) { return Result<double>(k.b0 + k.g * r); };
    const auto reaction = [&](double r) { return Result<double>(k.c0 + k.c1 * r); };
    const Result<CharacteristicFoot> ft = characteristic_foot(k.r0, k.time, *m, sign, lines_of(k.b0, k.g),
                                                              lines_of(k.c0, k.c1), drift, reaction, true);
    ASSERT_TRUE(ft.ok());
    EXPECT_NEAR(ft->r, X, 1e-6 * std::fabs(X - k.r0)) << k.name << " sign " << sign;
    EXPECT_NEAR(ft->reaction, integral, 1e-6 * (1.0 + std::fabs(integral))) << k.name << " sign " << sign;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drifts, IntegratedFoot,
    ::testing::Values(
        // Data entering at r = 1 beside a drift that falls towards it: the
        // feet approach the rest point 10/3 beyond the end.
        LinearCase{"falls_high", 1.0, -0.3, -0.5, 0.8, 0.2, 5.0 / 0.3},
        LinearCase{"falls_high_long", 1.0, -0.3, 0.1, -0.2, 0.9, 200.0 / 0.3},
        // ... and beside one that grows towards it: stretched by e^{gT}.
        LinearCase{"grows_high", 1.0, 0.3, -0.5, 0.8, 0.0, 3.0 / 0.3},
        // A drift with its rest point inside: the feet converge on it.
        LinearCase{"rest_inside", 0.5, -1.0, 0.2, 0.0, 0.9, 30.0},
        // Data entering at r = 0.
        LinearCase{"grows_low", -1.0, 0.3, 0.3, -0.1, 0.7, 2.0 / 0.3}),
    [](const auto& info) { return std::string(info.param.name); });

// A node on a rest point stays there, whatever T, and takes the reaction of
// that point for the whole time.
TEST(IntegratedFootRest, ANodeOnARestPointStaysThere) {
  const auto drift = [](double r) { return Result<double>(0.5 - r); };
  const auto reaction = [](double r) { return Result<double>(-2.0 + r); };
  const Result<CharacteristicFoot> ft =
      characteristic_foot(0.5, 100.0, 500, 1.0, lines_of(0.5, -1.0), lines_of(-2.0, 1.0), drift, reaction, true);
  ASSERT_TRUE(ft.ok());
  EXPECT_EQ(ft->r, 0.5);
  EXPECT_NEAR(ft->reaction, -1.5 * 100.0, 1e-9);
}

// The kernel's own foot up to T·L = kPlainFootReach (and for a drift whose
// bound is not finite), the integrated one above in ceil(T·L/kSubstepReach)
// substeps, and refused beyond the largest integrated reach as CflViolated
// naming a step that passes.
TEST(IntegratedFootReach, PlainBelowSubstepsAboveRefusedBeyond) {
  EXPECT_EQ(*foot_substeps(1.0, 1.0, kPlainFootReach), 1u);
  EXPECT_EQ(*foot_substeps(1.0, 2.0, kPlainFootReach / 2.0), 1u);
  EXPECT_EQ(*foot_substeps(1.0, 1.0, std::nan("")), 1u);
  EXPECT_EQ(*foot_substeps(1.0, 1.0, 0.51), 6u);
  EXPECT_EQ(*foot_substeps(10.0, 2.0, 1.0), 200u);
  const double reach = static_cast<double>(kMaxFootSubsteps) * kSubstepReach;
  EXPECT_EQ(*foot_substeps(reach, 1.0, 1.0), kMaxFootSubsteps);
  const Result<std::uint64_t> refused = foot_substeps(1000.0, 2.0, 0.3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::CflViolated);
  EXPECT_EQ(refused.error().cfl_form, CflForm::StepLimit);
  const double passing = refused.error().d;
  EXPECT_GT(passing, 0.999 * reach / 0.6);
  EXPECT_LE(passing, reach / 0.6);
  EXPECT_TRUE(foot_substeps(passing, 2.0, 0.3).ok());
}

}  // namespace
}  // namespace quorvane
