// The overflow of an evolution at an end where data enter under the linear
// policy: sloped data refused only where their own far-field value passes
// 1e308 (beside a uniform and a varying reaction, the drift at every scale),
// flat data never, nothing where no drift grows, every line's two ends
// checked on a tensor grid, and the refusal naming the largest time that
// passes: taken itself, the next double above refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "drift1d/entering_overflow.hpp"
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

const double kLogLimit = std::log(1e308);

// A refusal names the time asked for (a) and the largest that passes (b):
// the check passes at b and refuses at the next double above it.
template <class Check>
void expect_named_limit(const Check& check, double t, const char* pattern) {
  const Status st = check(t);
  ASSERT_FALSE(st.ok());
  EXPECT_STREQ(st.error().text, pattern);
  EXPECT_EQ(st.error().a, t);
  const double passing = st.error().b;
  EXPECT_TRUE(check(passing).ok()) << passing;
  EXPECT_FALSE(check(std::nextafter(passing, t)).ok()) << passing;
}

TEST(SlopedData, OverflowOnlyWhereTheirOwnAnswerPasses1e308) {
  // sin pi x + x/2 at x = 1 on 1001 nodes beside b = 400 x: end value 1/2, outward change
  // (1/2 − pi) h a node.  Its answer u + beta ps (e^(gt) − 1), beta = b / (g h) = 1000.
  const double h = 1e-3;
  const double ps = (0.5 - std::numbers::pi) * h;
  const EnteringEnd e = end_of(0.5, ps, 400.0, 400.0, h);
  const double beta = 1000.0;
  const double t_over = (kLogLimit - std::log(std::fabs(beta * ps))) / 400.0;
  for (const double t : {1e-3, 0.1, 1.0, 0.999999 * t_over}) EXPECT_FALSE(entering_overflows(e, t)) << t;
  for (const double t : {1.000001 * t_over, 2.0, 1e300}) EXPECT_TRUE(entering_overflows(e, t)) << t;
  // A uniform reaction c adds c t to the answer's log.
  const EnteringEnd damped = end_of(0.5, ps, 400.0, 400.0, h, -2.0);
  EXPECT_FALSE(entering_overflows(damped, 1.000001 * t_over));
  EXPECT_TRUE(entering_overflows(damped, 1.000001 * (kLogLimit - std::log(std::fabs(beta * ps))) / 398.0));
}

TEST(SlopedData, BesideAVaryingReactionOverflowWhereTheFarFieldPairDoes) {
  // b = 1.3 growing by g = 0.3 outwards, c = 0.3 growing by c' = 0.8 outwards: the end's
  // pair (u, p) follows M = [[c, b], [c', g + c]], whose larger eigenvalue
  // c + (g + sqrt(g^2 + 4 b c')) / 2 carries ((c − lambda_-) u + b p) / sqrt(...) into the
  // value.  The overflow time from that closed form, against the check just before and after.
  const double h = 1.0 / 64, b = 1.3, g = 0.3, c = 0.3, dc = 0.8;
  EnteringEnd e = end_of(0.5, (0.5 - std::numbers::pi) * h, b, g, h, c);
  e.reaction = line(c, dc * h);
  const double p = (0.5 - std::numbers::pi);
  const double root = std::sqrt(g * g + 4.0 * b * dc);
  const double up = c + 0.5 * (g + root), down = c + 0.5 * (g - root);
  const double lead = ((c - down) * 0.5 + b * p) / root;
  const double t_over = (kLogLimit - std::log(std::fabs(lead))) / up;
  EXPECT_FALSE(entering_overflows(e, 0.9999 * t_over));
  EXPECT_TRUE(entering_overflows(e, 1.0001 * t_over));
}

TEST(SlopedData, TheCheckIsFreeOfTheDriftsScale) {
  // b s with t / s: the same answer, so the same refusal.
  const double h = 1e-3;
  const double ps = (0.5 - std::numbers::pi) * h;
  const double t_over = (kLogLimit - std::log(std::fabs(1000.0 * ps))) / 400.0;
  for (const double s : {1e-301, 1e-150, 1e150, 1e300}) {
    const EnteringEnd e = end_of(0.5, ps, 400.0 * s, 400.0 * s, h);
    EXPECT_FALSE(entering_overflows(e, 0.9999 * t_over / s)) << s;
    EXPECT_TRUE(entering_overflows(e, 1.0001 * t_over / s)) << s;
  }
}

TEST(FlatData, NeverOverflowTheirEndLine) {
  // A constant's end slope is exactly 0, so the drift's stretch carries nothing into its value.
  for (const double u : {0.7, -3.0, 2.0, 1e300, 1e-300}) {
    for (const double g : {0.3, 3.0, 400.0}) {
      const EnteringEnd e = end_of(u, 0.0, g, g, 1.0 / 64);
      EXPECT_TRUE(entering_grows(e));
      for (const double t : {1.0, 200.0, 1e300}) EXPECT_FALSE(entering_overflows(e, t)) << u << " " << g << " " << t;
    }
  }
}

TEST(NoGrowth, NothingIsRefusedWhereNoDriftGrowsWhereDataEnter) {
  const double h = 1.0 / 64;
  const double ps = -2.6 * h;
  const EnteringEnd ends[] = {
      end_of(0.7, ps, 1.0, -0.3, h),  // entering, the drift falling outwards
      end_of(0.7, ps, -1.0, 3.0, h),  // leaving
      end_of(0.7, ps, 0.0, 3.0, h),   // a rest point at the end
      end_of(0.7, ps, 1.3, 0.0, h),   // a drift equal at the three nodes
  };
  for (const EnteringEnd& e : ends) {
    EXPECT_FALSE(entering_grows(e));
    EXPECT_FALSE(entering_overflows(e, 1e300));
  }
}

TEST(TensorGrids, EveryLineAlongEveryAxisIsCheckedAtBothEnds) {
  // A 2-D grid 9 x 7 on [0, 1] x [0, 1], the drift along y only, -400 (1 − y): data enter at
  // y = 0 and the drift grows outwards there; the data sloped along y overflow by t = 2.
  const std::size_t nx = 9, ny = 7;
  GridND<2> grid;
  grid.axes[0] = testing::make_grid(0.0, 1.0, nx, BoundaryPolicy<double>::linear());
  grid.axes[1] = testing::make_grid(0.0, 1.0, ny, BoundaryPolicy<double>::linear());
  std::vector<double> u(nx * ny);
  const auto y_of = [&](std::size_t k) { return static_cast<double>(k / nx) / static_cast<double>(ny - 1); };
  const auto x_of = [&](std::size_t k) { return static_cast<double>(k % nx) / static_cast<double>(nx - 1); };
  for (std::size_t k = 0; k < u.size(); ++k) u[k] = 0.5 + y_of(k);
  const auto drift = [&](std::size_t k, std::size_t d) { return d == 1 ? -400.0 * (1.0 - y_of(k)) : 0.0; };
  const auto none = [](std::size_t) { return 0.0; };
  expect_named_limit([&](double t) { return check_entering_overflow_nd<2>(grid, u, t, drift, none); }, 2.0,
                     kEnteringOverflow);
  EXPECT_TRUE(check_entering_overflow_nd<2>(grid, u, 1e-3, drift, none).ok());
  // The same along x, the data sloped along x; flat data, or no drift, are never refused.
  std::vector<double> ux(nx * ny);
  for (std::size_t k = 0; k < ux.size(); ++k) ux[k] = 0.5 + x_of(k);
  const auto along_x = [&](std::size_t k, std::size_t d) { return d == 0 ? -400.0 * (1.0 - x_of(k)) : 0.0; };
  EXPECT_FALSE(check_entering_overflow_nd<2>(grid, ux, 2.0, along_x, none).ok());
  EXPECT_TRUE(check_entering_overflow_nd<2>(grid, std::vector<double>(nx * ny, 0.7), 2.0, along_x, none).ok());
  EXPECT_TRUE(check_entering_overflow_nd<2>(grid, ux, 2.0, [](std::size_t, std::size_t) { return 0.0; }, none).ok());
  // Under another boundary nothing is checked.
  GridND<2> reflect = grid;
  for (auto& axis : reflect.axes) axis.boundary = BoundaryPolicy<double>::reflect();
  EXPECT_TRUE(check_entering_overflow_nd<2>(reflect, u, 2.0, drift, none).ok());
}

// Sloped data on 65 nodes of [0, 1] beside the drift b(x) under linear: two
// columns, the second's end slope a tenth of the first's, so the first
// overflows sooner and sets the time named; beside b = 400 x (entering at
// x = 1) that time is the closed form's, and beside the complex pair of a
// falling reaction (b = 1.3 + 0.3 x, c = -0.5 (x - 1)) too, where the value
// passes 1e308 on its way up and falls back.
TEST(NamedLimit, TheTimeNamedPassesAndTheNextDoubleIsRefused) {
  const std::size_t n = 65;
  const Grid1D<double> grid = testing::make_grid(0.0, 1.0, n, BoundaryPolicy<double>::linear());
  std::vector<double> u(2 * n);
  for (std::size_t j = 0; j < n; ++j) {
    const double x = grid.node(j);
    u[j] = std::sin(std::numbers::pi * x) + 0.5 * x;
    u[n + j] = 0.1 * u[j];
  }
  const auto b400 = [&](std::size_t j) { return Result<double>(400.0 * grid.node(j)); };
  const auto none = [](std::size_t) { return Result<double>(0.0); };
  const auto check = [&](double t) { return check_entering_overflow_1d(grid, u, t, b400, none); };
  expect_named_limit(check, 2.0, kEnteringOverflow);
  // u + beta ps (e^(gt) − 1) at 1e308, beta = b / (g h) = 64 and ps the end's change a node.
  const double h = grid.spacing();
  const double ps = 1.5 * (u[n - 1] - u[n - 2]) - 0.5 * (u[n - 2] - u[n - 3]);
  const double t_over = (kLogLimit - std::log(std::fabs((1.0 / h) * ps))) / 400.0;
  EXPECT_NEAR(check(2.0).error().b, t_over, 1e-9);
  // Only the second column: it overflows later.
  const auto second = [&](double t) {
    return check_entering_overflow_1d(grid, std::span<const double>(u).subspan(n), t, b400, none);
  };
  EXPECT_GT(second(2.0).error().b, check(2.0).error().b);
  const auto b_linear = [&](std::size_t j) { return Result<double>(1.3 + 0.3 * grid.node(j)); };
  const auto falling = [&](std::size_t j) { return Result<double>(-0.5 * (grid.node(j) - 1.0)); };
  const auto paired = [&](double t) { return check_entering_overflow_1d(grid, u, t, b_linear, falling); };
  ASSERT_FALSE(paired(1e4).ok());  // growth e^(0.15 t) at most
  expect_named_limit(paired, 1e4, kEnteringOverflow);
  // A caller's t that runs for t / 2: named in the caller's t, twice the time.
  const auto halved = [&](double t) {
    return check_entering_overflow_1d(grid, u, t, b400, none, [](double s) { return 0.5 * s; });
  };
  expect_named_limit(halved, 4.0, kEnteringOverflow);
  EXPECT_EQ(halved(4.0).error().b, 2.0 * check(2.0).error().b);
}

// A schedule's run of segments carries the far-field pair by each segment's
// map in turn: K segments of one end's coefficients overflow where one
// segment of their summed time does (the closed form of entering_overflows,
// its overflow time found by bisection), for a real and a complex pair of
// eigenvalues and a falling reaction; a run whose drift grows in none of its
// segments never refuses.
TEST(EnteringRuns, SegmentsOfOneEndOverflowWhereTheirSummedTimeDoes) {
  const double h = 1.0 / 64;
  struct Case {
    const char* name;
    double b, g, c, dc;
  };
  const Case cases[] = {{"real", 1.3, 0.3, 0.3, 0.8}, {"complex", 1.3, 0.3, 0.0, -0.5},
                        {"damped", 2.0, 5.0, -1.5, 0.0}};
  for (const Case& cs : cases) {
    EnteringEnd e = end_of(0.5, (0.5 - std::numbers::pi) * h, cs.b, cs.g, h, cs.c);
    e.reaction = line(cs.c, cs.dc * h);
    double lo = 0.0, hi = 1.0;
    while (!entering_overflows(e, hi)) hi *= 2.0;
    for (int k = 0; k < 200; ++k) {
      const double mid = 0.5 * (lo + hi);
      (entering_overflows(e, mid) ? hi : lo) = mid;
    }
    for (const std::size_t count : {2u, 3u, 7u}) {
      const auto run_of = [&](double total) {
        std::vector<EnteringSegment> run(count, EnteringSegment{e, total / static_cast<double>(count)});
        return entering_run_overflows(e.data, run);
      };
      EXPECT_FALSE(run_of(0.9999 * hi)) << cs.name << " " << count;
      EXPECT_TRUE(run_of(1.0001 * hi)) << cs.name << " " << count;
    }
  }
  // A drift that does not grow outwards (falling) in any segment: no refusal however long.
  const EnteringEnd falls = end_of(0.5, (0.5 - std::numbers::pi) * h, 1.0, -0.3, h, 0.0);
  std::vector<EnteringSegment> run(3, EnteringSegment{falls, 1e300});
  EXPECT_FALSE(entering_run_overflows(falls.data, run));
}

// Before its first segment a schedule names t_final and the largest t_final
// that passes (every segment t_final / 2, in 7 steps of (t_final / 2) / 7);
// a run that begins at a later segment, after one in which data leave at
// that end, names the segment.
TEST(NamedLimit, AScheduleNamesTFinalOrTheSegmentWhereALaterRunBegins) {
  const std::size_t n = 65;
  const Grid1D<double> grid = testing::make_grid(0.0, 1.0, n, BoundaryPolicy<double>::linear());
  std::vector<double> u(n);
  for (std::size_t j = 0; j < n; ++j) u[j] = std::sin(std::numbers::pi * grid.node(j)) + 0.5 * grid.node(j);
  const auto none = [](std::size_t, std::size_t) { return Result<double>(0.0); };
  const auto segment_time = [](double t) { return ((t / 2.0) / 7.0) * 7.0; };
  const auto growing = [&](std::size_t, std::size_t j) { return Result<double>(400.0 * grid.node(j)); };
  expect_named_limit(
      [&](double t) {
        return check_entering_overflow_schedule_1d(grid, u, 0, 2, growing, none, t, segment_time);
      },
      4.0, kEnteringOverflowSchedule);
  const auto leaving_first = [&](std::size_t k, std::size_t j) {
    return Result<double>(k == 0 ? -1.0 : 400.0 * grid.node(j));
  };
  const Status later = check_entering_overflow_schedule_1d(grid, u, 1, 2, leaving_first, none, 4.0, segment_time);
  ASSERT_FALSE(later.ok());
  EXPECT_STREQ(later.error().text, kEnteringOverflowLaterRun);
  EXPECT_EQ(later.error().a, 1.0);
  EXPECT_TRUE(check_entering_overflow_schedule_1d(grid, u, 1, 2, leaving_first, none, 0.1, segment_time).ok());
}

}  // namespace
}  // namespace quorvane
