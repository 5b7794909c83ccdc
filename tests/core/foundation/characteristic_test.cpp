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
#include "dense_reference.hpp"

namespace quorvane {
namespace {

using testing::expm2;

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
    const std::uint64_t m = static_cast<std::uint64_t>(std::ceil(k.time * std::fabs(k.g) / kSubstepReach));
    ASSERT_GT(m, 1u);
    const auto drift = [&](double r) { return Result<double>(k.b0 + k.g * r); };
    const auto reaction = [&](double r) { return Result<double>(k.c0 + k.c1 * r); };
    const Result<CharacteristicFoot> ft = characteristic_foot(k.r0, k.time, m, sign, lines_of(k.b0, k.g),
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

// The flow of the drift's line in closed form (line_foot) is that flow to
// rounding: the foot within 1e-12 of the move, the time beyond an end
// within 1e-12 of T, forwards and along −b.
TEST_P(IntegratedFoot, TheLinesFlowIsTheLinearDriftsFlow) {
  const LinearCase& k = GetParam();
  for (const double sign : {1.0, -1.0}) {
    const double b0 = sign * k.b0, g = sign * k.g;
    const double X = (k.r0 + b0 / g) * std::exp(g * k.time) - b0 / g;
    const CharacteristicFoot ft = line_foot(k.r0, k.time, sign, k.b0 + k.g * k.r0, k.g, lines_of(k.b0, k.g));
    EXPECT_NEAR(ft.r, X, 1e-12 * std::fabs(X - k.r0)) << k.name << " sign " << sign;
    if (X > 1.0 || X < 0.0) {
      const double end = X > 1.0 ? 1.0 : 0.0;
      const double s = std::log((end + b0 / g) / (k.r0 + b0 / g)) / g;
      EXPECT_NEAR(ft.beyond, k.time - s, 1e-12 * k.time) << k.name << " sign " << sign;
    } else {
      EXPECT_LT(ft.beyond, 0.0) << k.name << " sign " << sign;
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

// The bounds of the drift with node values b(x_j) on n nodes of [0, 1].
template <class B>
LongStepBounds bounds_of(std::size_t n, const B& b) {
  const double h = 1.0 / static_cast<double>(n - 1);
  return long_step_bounds(n, h, [&](std::size_t j) { return b(static_cast<double>(j) * h); });
}

// A kernel's own reach as a kernel may name it (each kernel names its own).
constexpr double kPlain = 0.5;

// Below plain_reach the kernel's own foot (also for a NaN drift), above it
// ceil(T·L/kSubstepReach) substeps, refused beyond 204.8 as CflViolated
// naming the largest step (four digits) that the rule passes.  Beside
// 1 − 0.3x (its line falls to a rest point beyond the end where data enter)
// no foot leaves the representable range.
TEST(LongStepRule, OwnFootBelowSubstepsAboveRefusedBeyondTheReach) {
  const LongStepBounds b = bounds_of(65, [](double x) { return 1.0 - 0.3 * x; });
  const double L = b.slope_bound;
  EXPECT_NEAR(L, 0.3, 1e-13);
  EXPECT_EQ(b.forward_time, HUGE_VAL);
  EXPECT_EQ(long_step_rule(kPlain / L, 1.0, b, kPlain, 1.0), 1u);
  EXPECT_EQ(long_step_rule(kPlain / (2.0 * L), 2.0, b, kPlain, 1.0), 1u);
  const auto substeps = [](double reach) { return static_cast<std::uint64_t>(std::ceil(reach / kSubstepReach)); };
  EXPECT_EQ(long_step_rule(0.51 / L, 1.0, b, kPlain, 1.0), substeps(0.51));
  EXPECT_EQ(long_step_rule(5.95 / (2.0 * L), 2.0, b, 0.0, 1.0), substeps(5.95));
  LongStepBounds nan = b;
  nan.slope_bound = std::nan("");
  EXPECT_EQ(long_step_rule(1e3, 1.0, nan, kPlain, 1.0), 1u);
  const double reach = static_cast<double>(kMaxFootSubsteps) * kSubstepReach;
  const Result<std::uint64_t> refused = long_step_substeps(1000.0, 2.0, b, kPlain, 1.0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::CflViolated);
  EXPECT_EQ(refused.error().cfl_form, CflForm::StepLimit);
  EXPECT_STREQ(refused.error().text, kLongStepFoot);
  const double passing = refused.error().d;
  EXPECT_GT(passing, 0.999 * reach / 0.6);
  EXPECT_LE(passing, reach / 0.6);
  EXPECT_EQ(*long_step_substeps(passing, 2.0, b, kPlain, 1.0), kMaxFootSubsteps);
}

// Beside a drift that grows towards an end where data enter, a foot moves
// b_e·(e^{gT} − 1)/g beyond the end: the longest foot time that stays
// within the representable range (2^52 cells less 2^-10 of them from the
// first node) is log(1 + g·room/b_e)/g, and a step beyond it is refused
// naming the range, with a step that passes, although its T·L lies within
// the substep reach.  1 + 0.3x on 65 nodes: 101.4 (forward, out of x = 1);
// −(1 + 0.3x) likewise out of x = 0; along −b the ends swap.
TEST(LongStepRule, FeetBeyondTheRepresentableRangeAreRefusedNamingAStepThatPasses) {
  const double h = 1.0 / 64.0;
  const double cells = kMaxStepCells * (1.0 - 0x1p-10);
  struct Case {
    const char* name;
    double sign;      // 1: 1 + 0.3x; −1: its mirror −(1 + 0.3(1 − x)), data entering at x = 0
    double room;      // the cells a foot may move beyond its end
  };
  for (const Case& k : {Case{"high", 1.0, cells - 64.0}, Case{"low", -1.0, cells}}) {
    const LongStepBounds up = bounds_of(65, [&](double x) {
      return k.sign > 0.0 ? 1.0 + 0.3 * x : -(1.0 + 0.3 * (1.0 - x));
    });
    const double want = std::log1p(0.3 * k.room * h / 1.3) / 0.3;
    EXPECT_NEAR(up.forward_time, want, 1e-12 * want) << k.name;
    // Along −b the data leave there and the line beside the other end
    // falls: no limit.
    EXPECT_EQ(up.backward_time, HUGE_VAL) << k.name;
    const Result<std::uint64_t> refused = long_step_substeps(205.0 / 0.3, 1.0, up, kPlain, 1.0);
    ASSERT_FALSE(refused.ok());
    EXPECT_STREQ(refused.error().text, kLongStepRange);
    const double passing = refused.error().d;
    EXPECT_LE(passing, up.forward_time) << k.name;
    EXPECT_GT(passing, 0.999 * up.forward_time) << k.name;
    EXPECT_TRUE(long_step_substeps(passing, 1.0, up, kPlain, 1.0).ok()) << k.name;
    EXPECT_FALSE(long_step_substeps(std::nextafter(up.forward_time, HUGE_VAL), 1.0, up, kPlain, 1.0).ok());
    // The adjoint's feet along −b of the mirrored drifts leave alike.
    const LongStepBounds down = bounds_of(65, [&](double x) {
      return k.sign > 0.0 ? -(1.0 + 0.3 * x) : 1.0 + 0.3 * (1.0 - x);
    });
    EXPECT_NEAR(down.backward_time, want, 1e-12 * want) << k.name;
    EXPECT_FALSE(long_step_substeps(205.0 / 0.3, 1.0, down, kPlain, -1.0).ok());
  }
}

// The rule is free of the drift's scale: s·b with steps tau/s takes the same
// feet and refusals, the named step scaled by 1/s, for s from 1e-301 to
// 1e300.
TEST(LongStepRule, FreeOfTheDriftsScale) {
  const auto drift = [](double x) { return 1.0 + 0.3 * x + 0.05 * std::cos(6.0 * x); };
  const LongStepBounds one = bounds_of(65, drift);
  for (const double s : {1e-301, 1e-200, 1e-20, 1e20, 1e200, 1e300}) {
    const LongStepBounds scaled = bounds_of(65, [&](double x) { return s * drift(x); });
    for (const double tau : {1e-3, 0.3, 1.0, 3.0, 30.0, 90.0, 100.0, 110.0, 600.0, 1e4}) {
      for (const double plain : {0.0, kPlain}) {
        EXPECT_EQ(long_step_rule(tau / s, 1.0, scaled, plain, 1.0), long_step_rule(tau, 1.0, one, plain, 1.0))
            << s << " " << tau;
        const Result<std::uint64_t> a = long_step_substeps(tau, 1.0, one, plain, 1.0);
        const Result<std::uint64_t> b = long_step_substeps(tau / s, 1.0, scaled, plain, 1.0);
        ASSERT_EQ(a.ok(), b.ok()) << s << " " << tau;
        if (!a.ok()) {
          EXPECT_NEAR(b.error().d * s, a.error().d, 1e-3 * a.error().d) << s << " " << tau;
        }
      }
    }
  }
  // Finite node values whose change per unit length overflows: every step
  // is refused (the lines every foot reads would overflow too), as a
  // domain violation of the drift, not a step limit.
  const LongStepBounds huge = bounds_of(65, [](double x) { return x < 0.5 ? -1.7e308 : 1.7e308; });
  EXPECT_TRUE(huge.overflow);
  const Result<std::uint64_t> refused = long_step_substeps(1e-300, 1.0, huge, 0.0, 1.0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::DomainViolation);
  EXPECT_EQ(long_step_rule(1e-310, 1.0, huge, 0.0, 1.0), 0u);
  EXPECT_FALSE(bounds_of(65, [](double x) { return 1e300 * (2.0 * x - 1.0); }).overflow);
}

}  // namespace
}  // namespace quorvane
