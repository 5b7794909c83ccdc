// The fate of an evolution at an end where data enter under the linear
// policy: flat data undetermined beyond a limit and never an overflow, sloped
// data an overflow only past the largest double, nothing refused where no
// drift grows, limits free of the drift's scale and of a uniform reaction,
// the named t of four digits passing, and every line's two ends visited on a
// tensor grid.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "drift1d/entering_growth.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

// A quantity whose line at the end has value v and outward change per node d.
EndNodes line(double v, double d) { return EndNodes{v, v - d, v - 2.0 * d}; }

// An end of spacing h: data u with outward change ps per node, the outward
// drift b with slope g per unit length, a uniform reaction c.
EnteringEnd end_of(double u, double ps, double b, double g, double h, double c = 0.0) {
  EnteringEnd e;
  e.data = line(u, ps);
  e.drift = line(b, g * h);
  e.reaction = line(c, 0.0);
  e.h = h;
  return e;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

struct FlatCase {
  double u;
  double b;
  double g;
  double h;
};

class FlatData : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatData, AreUndeterminedBeyondTheirLimitAndNeverAnOverflow) {
  const FlatCase k = GetParam();
  const EnteringEnd e = end_of(k.u, 0.0, k.b, k.g, k.h);
  const double size = std::fabs(k.u);
  const double limit = entering_limit(e, size, 1e300, 100);
  ASSERT_GT(limit, 0.0);
  EXPECT_EQ(entering_fate(e, size, limit, 100), EnteringFate::Determined);
  EXPECT_EQ(entering_fate(e, size, std::nextafter(limit, kInf), 100), EnteringFate::Undetermined);
  EXPECT_EQ(entering_fate(e, size, 0.5 * limit, 100), EnteringFate::Determined);
  // However far beyond: the constant's answer is the constant.
  for (const double t : {2.0 * limit, 1e3 * limit, 1e300})
    EXPECT_EQ(entering_fate(e, size, t, 100), EnteringFate::Undetermined) << t;
}

INSTANTIATE_TEST_SUITE_P(Ends, FlatData,
                         ::testing::Values(FlatCase{0.7, 3.0, 3.0, 1.0 / 64}, FlatCase{-3.0, 50.0, 50.0, 1.0 / 200},
                                           FlatCase{2.0, 400.0, 400.0, 1.0 / 64},
                                           FlatCase{1e300, 0.3, 0.3, 1.0 / 64},
                                           FlatCase{1e-300, 1.0, 0.3, 1.0 / 1024}),
                         [](const ::testing::TestParamInfo<FlatCase>& info) {
                           std::string name = "u";
                           name += testing::identifier(format_shortest(info.param.u));
                           name += "_b";
                           name += testing::identifier(format_shortest(info.param.b));
                           name += "_g";
                           name += testing::identifier(format_shortest(info.param.g));
                           name += "_n";
                           name += std::to_string(std::lround(1.0 / info.param.h) + 1);
                           return name;
                         });

TEST(SlopedData, OverflowOnlyWhereTheirOwnAnswerPassesTheLargestDoubleByE20) {
  // sin pi x + x/2 at x = 1 on 1001 nodes beside b = 400 x: end value 1/2, outward change
  // (1/2 − pi) h a node.  Its answer u + beta ps (e^(gt) − 1), beta = b / (g h) = 1000.
  const double h = 1e-3;
  const double ps = (0.5 - std::numbers::pi) * h;
  const EnteringEnd e = end_of(0.5, ps, 400.0, 400.0, h);
  const double beta = 1000.0;
  const double t_over = (std::log(std::numeric_limits<double>::max()) + 20.0 - std::log(std::fabs(beta * ps))) / 400.0;
  for (const double t : {1e-3, 0.1, 1.0, 0.999999 * t_over})
    EXPECT_EQ(entering_fate(e, 1.2, t, 8000), EnteringFate::Determined) << t;
  for (const double t : {1.000001 * t_over, 2.0, 1e300})
    EXPECT_EQ(entering_fate(e, 1.2, t, 8000), EnteringFate::Overflows) << t;
}

TEST(SlopedData, BesideAVaryingReactionOverflowWhereTheFarFieldPairDoes) {
  // b = 1.3 growing by g = 0.3 outwards, c = 0.3 growing by c' = 0.8 outwards: the end's
  // pair (u, p) follows M = [[c, b], [c', g + c]], whose larger eigenvalue
  // c + (g + sqrt(g^2 + 4 b c')) / 2 carries ((c − lambda_-) u + b p) / sqrt(...) into the
  // value.  The overflow time from that closed form, against the fates just before and after.
  const double h = 1.0 / 64, b = 1.3, g = 0.3, c = 0.3, dc = 0.8;
  EnteringEnd e = end_of(0.5, (0.5 - std::numbers::pi) * h, b, g, h, c);
  e.reaction = line(c, dc * h);
  const double p = (0.5 - std::numbers::pi);
  const double root = std::sqrt(g * g + 4.0 * b * dc);
  const double up = c + 0.5 * (g + root), down = c + 0.5 * (g - root);
  const double lead = ((c - down) * 0.5 + b * p) / root;
  const double t_over = (std::log(std::numeric_limits<double>::max()) + 20.0 - std::log(std::fabs(lead))) / up;
  EXPECT_EQ(entering_fate(e, 1.2, 0.9999 * t_over, 1000), EnteringFate::Determined);
  EXPECT_EQ(entering_fate(e, 1.2, 1.0001 * t_over, 1000), EnteringFate::Overflows);
}

TEST(NoGrowth, NothingIsRefusedWhereNoDriftGrowsWhereDataEnter) {
  const double h = 1.0 / 64;
  const EnteringEnd ends[] = {
      end_of(0.7, 0.0, 1.0, -0.3, h),  // entering, the drift falling outwards
      end_of(0.7, 0.0, -1.0, 3.0, h),  // leaving
      end_of(0.7, 0.0, 0.0, 3.0, h),   // a rest point at the end
  };
  for (const EnteringEnd& e : ends) {
    EXPECT_FALSE(entering_grows(e));
    EXPECT_EQ(entering_fate(e, 0.7, 1e300, 1), EnteringFate::Determined);
  }
  // A drift equal at the three nodes has a change of rounding only (3·1.3 − 4·1.3 + 1.3 is
  // above 0 in doubles): it does not grow.
  EnteringEnd equal = end_of(0.7, 0.0, 1.3, 0.0, h);
  ASSERT_GT(((3.0 * 1.3 - 4.0 * 1.3) + 1.3), 0.0);
  EXPECT_FALSE(entering_grows(equal));
  EXPECT_EQ(entering_fate(equal, 0.7, 1e300, 1), EnteringFate::Determined);
}

TEST(Limits, AreFreeOfTheDriftsScale) {
  // b s with t / s: the same fates, the limit scaled by 1 / s.
  const double h = 1.0 / 64;
  const double base = entering_limit(end_of(0.7, 0.0, 1.0, 0.3, h), 0.7, 1e300, 100);
  for (const double s : {1e-301, 1e-150, 1e150, 1e300}) {
    const EnteringEnd e = end_of(0.7, 0.0, s, 0.3 * s, h);
    EXPECT_NEAR(entering_limit(e, 0.7, 1e300 / s, 100) * s, base, 1e-12 * base) << s;
    EXPECT_EQ(entering_fate(e, 0.7, 0.99 * base / s, 100), EnteringFate::Determined) << s;
    EXPECT_EQ(entering_fate(e, 0.7, 1.01 * base / s, 100), EnteringFate::Undetermined) << s;
  }
}

TEST(Limits, AUniformReactionMovesNone) {
  // To the rounding of the data's own end slope (3·0.7 − 4·0.7 + 0.7 is not 0 in doubles),
  // which the answer's size counts where it exceeds the data's size.
  const double h = 1.0 / 64;
  const double base = entering_limit(end_of(0.7, 0.0, 3.0, 3.0, h), 0.7, 1e300, 48);
  for (const double c : {-2.0, -0.5, 0.5, 2.0})
    EXPECT_NEAR(entering_limit(end_of(0.7, 0.0, 3.0, 3.0, h, c), 0.7, 1e300, 48), base, 1e-9 * base) << c;
}

TEST(Limits, FallWithTheStepsThatEachRoundTheEnd) {
  // Each step rounds the end anew: where a step moves the end's feet a small part of a cell,
  // that rounding outweighs what grows with the cells moved.  b = 1 + 0.3x on 65 nodes: from
  // 10^4 to 10^6 steps (about 0.3 and 0.003 cells a step at the limit) the bound grows about
  // 80 times, so the limit falls by about log(80) / 0.3; the cells moved alone would move it by
  // a small part of that.
  const EnteringEnd e = end_of(0.7, 0.0, 1.0, 0.3, 1.0 / 64);
  const double few = entering_limit(e, 0.7, 1e300, 10000);
  const double many = entering_limit(e, 0.7, 1e300, 1000000);
  EXPECT_GT(few - many, std::log(20.0) / 0.3) << few << " " << many;
  EXPECT_EQ(entering_fate(e, 0.7, few, 1000000), EnteringFate::Undetermined);
}

// The refusal of check_entering_ends over `ends`, or ok.
Status check(double t, std::size_t steps, double size, const std::vector<EnteringEnd>& ends) {
  return check_entering_ends(t, steps, size, [&](const auto& visit) -> Status {
    for (const EnteringEnd& e : ends) QV_TRY(visit(e));
    return ok_status();
  });
}

TEST(Refusal, NamesTheLargestTimeOfFourDigitsAtWhichEveryEndIsDetermined) {
  const double h = 1.0 / 64;
  // Two flat ends of different limits, and one where nothing grows.
  const std::vector<EnteringEnd> ends = {end_of(0.7, 0.0, 3.0, 3.0, h), end_of(0.7, 0.0, 1.0, 0.3, h),
                                         end_of(0.7, 0.0, 1.0, -0.3, h)};
  const Status st = check(12.0, 48, 0.7, ends);
  ASSERT_FALSE(st.ok());
  const CoreError& e = st.error();
  EXPECT_EQ(e.kind, ErrorKind::DomainViolation);
  EXPECT_STREQ(e.text, kEnteringUndetermined);
  EXPECT_EQ(e.count, 1u);  // shown after the text
  const double named = e.a;
  char four[32];
  std::snprintf(four, sizeof four, "%.3e", named);
  EXPECT_EQ(std::strtod(four, nullptr), named);
  EXPECT_TRUE(check(named, 48, 0.7, ends).ok());
  const double next = named + std::pow(10.0, std::floor(std::log10(named)) - 3.0);
  EXPECT_FALSE(check(next, 48, 0.7, ends).ok());
  // The nearer limit is the steeper drift's: the end beside 3x alone names the same t.
  EXPECT_EQ(check(12.0, 48, 0.7, {ends[0]}).error().a, named);
}

TEST(Refusal, AnOverflowIsNanInfAndComesAfterAnUndeterminedEnd) {
  const double h = 1e-3;
  const EnteringEnd sloped = end_of(0.5, (0.5 - std::numbers::pi) * h, 400.0, 400.0, h);
  const Status over = check(2.0, 8000, 1.2, {sloped});
  ASSERT_FALSE(over.ok());
  EXPECT_STREQ(over.error().text, kEnteringOverflow);
  EXPECT_FALSE(std::isfinite(over.error().a));
  // With a flat end beside it the call is undetermined, not an overflow.
  const Status both = check(2.0, 8000, 1.2, {sloped, end_of(0.5, 0.0, 400.0, 400.0, h)});
  ASSERT_FALSE(both.ok());
  EXPECT_STREQ(both.error().text, kEnteringUndetermined);
}

TEST(TensorGrids, EveryLineAlongEveryAxisIsCheckedAtBothEnds) {
  // A 2-D grid 9 x 7 on [0, 1] x [0, 1], the drift along y only, -3 (1 − y): data enter at
  // y = 0 and the drift grows outwards there.  The refusal names the t of one y line.
  const std::size_t nx = 9, ny = 7;
  GridND<2> grid;
  grid.axes[0] = testing::make_grid(0.0, 1.0, nx, BoundaryPolicy<double>::linear());
  grid.axes[1] = testing::make_grid(0.0, 1.0, ny, BoundaryPolicy<double>::linear());
  std::vector<double> u(nx * ny, 0.7);
  const auto y_of = [&](std::size_t k) { return static_cast<double>(k / nx) / static_cast<double>(ny - 1); };
  const auto drift = [&](std::size_t k, std::size_t d) { return d == 1 ? -3.0 * (1.0 - y_of(k)) : 0.0; };
  const auto none = [](std::size_t) { return 0.0; };
  const Status st = check_entering_growth_nd<2>(grid, u, 8.0, 10, drift, none);
  ASSERT_FALSE(st.ok());
  const Grid1D<double> y_axis = grid.axes[1];
  std::vector<double> line_u(ny, 0.7);
  const Status one = check_entering_growth_1d(
      y_axis, line_u, 8.0, 10,
      [&](std::size_t j) { return Result<double>(-3.0 * (1.0 - static_cast<double>(j) / (ny - 1))); },
      [](std::size_t) { return Result<double>(0.0); });
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(st.error().a, one.error().a);
  // The same drift along x grows outwards at x = 0 alike; with none, nothing is refused.
  const auto along_x = [&](std::size_t k, std::size_t d) {
    return d == 0 ? -3.0 * (1.0 - static_cast<double>(k % nx) / (nx - 1)) : 0.0;
  };
  EXPECT_FALSE(check_entering_growth_nd<2>(grid, u, 8.0, 10, along_x, none).ok());
  EXPECT_TRUE(check_entering_growth_nd<2>(grid, u, 8.0, 10, [](std::size_t, std::size_t) { return 0.0; }, none).ok());
  // Under another boundary nothing is checked.
  GridND<2> reflect = grid;
  for (auto& axis : reflect.axes) axis.boundary = BoundaryPolicy<double>::reflect();
  EXPECT_TRUE(check_entering_growth_nd<2>(reflect, u, 8.0, 10, drift, none).ok());
}

}  // namespace
}  // namespace quorvane
