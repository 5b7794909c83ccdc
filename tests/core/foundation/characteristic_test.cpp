// The integrated foot of a long transport step (characteristic.hpp) against
// the flow of a linear drift in closed form, its rest points, and the reach
// beyond which a step is refused.
#include <gtest/gtest.h>

#include <array>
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
    // A path that leaves through an end (the drift points out of the grid
    // there) reaches it at X(s) = end, s = log((end + b0/g)/(r0 + b0/g))/g:
    // the time beyond is T − s and the reaction within the grid c0 s +
    // c1 ∫X up to s.
    if (X > 1.0 || X < 0.0) {
      const double end = X > 1.0 ? 1.0 : 0.0;
      const double s = std::log((end + b0 / g) / (k.r0 + b0 / g)) / g;
      const double inside = k.c0 * s + k.c1 * ((k.r0 + b0 / g) * std::expm1(g * s) / g - b0 / g * s);
      EXPECT_NEAR(ft->beyond, k.time - s, 1e-6 * k.time) << k.name << " sign " << sign;
      EXPECT_NEAR(ft->inside_reaction, inside, 1e-6 * (1.0 + std::fabs(inside))) << k.name << " sign " << sign;
    } else {
      EXPECT_LT(ft->beyond, 0.0) << k.name << " sign " << sign;
    }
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

// e^{sM}, M = [[m0, m1], [m2, m3]], by scaling and squaring of its Taylor
// series: the reference of the far-field map's closed form.
std::array<double, 4> expm2(double m0, double m1, double m2, double m3, double s) {
  int squarings = 0;
  double scale = s;
  while (std::fabs(scale) * (std::fabs(m0) + std::fabs(m1) + std::fabs(m2) + std::fabs(m3)) > 0.25) {
    scale /= 2.0;
    ++squarings;
  }
  const std::array<double, 4> a = {m0 * scale, m1 * scale, m2 * scale, m3 * scale};
  const auto mul = [](const std::array<double, 4>& x, const std::array<double, 4>& y) {
    return std::array<double, 4>{x[0] * y[0] + x[1] * y[2], x[0] * y[1] + x[1] * y[3], x[2] * y[0] + x[3] * y[2],
                                 x[2] * y[1] + x[3] * y[3]};
  };
  std::array<double, 4> term = {1.0, 0.0, 0.0, 1.0};
  std::array<double, 4> sum = term;
  for (int k = 1; k <= 20; ++k) {
    term = mul(term, a);
    for (double& t : term) t /= k;
    for (int j = 0; j < 4; ++j) sum[j] += term[j];
  }
  for (int k = 0; k < squarings; ++k) sum = mul(sum, sum);
  return sum;
}

struct FarFieldCase {
  const char* name;
  double b, g, c, c_slope, s;
};

class FarField : public ::testing::TestWithParam<FarFieldCase> {};

// U(s) = m00 U + m01 P of d/ds (U, P) = [[c, b], [c', g + c]] (U, P) against
// the series, to 1e-12 of the matrix's size: eigenvalues of both signs, both
// positive (the value crosses 0), both negative, nearly equal, equal, and
// complex.
TEST_P(FarField, MapIsTheExponentialOfTheEndsSystem) {
  const FarFieldCase& k = GetParam();
  const FarFieldMap m = far_field_map(k.b, k.g, k.c, k.c_slope, k.s);
  const std::array<double, 4> want = expm2(k.c, k.b, k.c_slope, k.g + k.c, k.s);
  const double size = std::fmax(std::fabs(want[0]), std::fabs(want[1]));
  EXPECT_NEAR(m.m00, want[0], 1e-12 * size) << k.name;
  EXPECT_NEAR(m.m01, want[1], 1e-12 * size) << k.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FarField,
    ::testing::Values(FarFieldCase{"grows_reaction_grows", 1.3, 0.3, 0.3, 0.8, 4.0},
                      FarFieldCase{"falls_reaction_grows", 0.7, -0.3, 0.2, 0.4, 6.0},
                      FarFieldCase{"both_positive", 1.0, 2.0, -0.1, -0.2, 3.0},
                      FarFieldCase{"both_negative", 1.0, -2.0, 0.1, -0.9, 5.0},
                      FarFieldCase{"nearly_equal", 1.0, -2.0, 0.0, -1.0 + 1e-9, 2.0},
                      FarFieldCase{"equal", 1.0, 1.0, 0.5, -0.25, 3.0},
                      FarFieldCase{"complex", 1.2, 0.2, -0.2, -0.5, 5.0},
                      FarFieldCase{"complex_short", 1.2, 0.2, -0.2, -0.5, 1e-7},
                      FarFieldCase{"flat_drift", 0.7, 0.0, -0.4, 0.6, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the reaction's slope at the end is 0 the map is the line of the data
// read at the characteristic's foot, b·(e^{gs} − 1)/g beyond the end, times
// e^{cs}: the far-field problem is the continued line's.
TEST(FarFieldLine, AReactionFlatAtTheEndReadsTheLineAtTheFoot) {
  for (const double g : {0.3, -0.3, 2.0, -2.0, 0.0}) {
    for (const double s : {1e-3, 0.5, 7.0}) {
      const FarFieldMap m = far_field_map(1.1, g, -0.4, 0.0, s);
      const double moved = g == 0.0 ? 1.1 * s : 1.1 * std::expm1(g * s) / g;
      EXPECT_NEAR(m.m00, std::exp(-0.4 * s), 1e-14 * std::exp(-0.4 * s)) << g << " " << s;
      EXPECT_NEAR(m.m01 / m.m00, moved, 1e-13 * moved) << g << " " << s;
    }
  }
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
