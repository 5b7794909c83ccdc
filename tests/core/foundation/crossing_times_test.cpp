// The feet read from a drift's crossing times (crossing_times.hpp) against
// flows in closed form: a quadratic drift (which the Catmull-Rom cubic of
// its node values reproduces away from the end cells), on a fine grid and
// on a coarse one whose cells are taken in parts, a line that leaves
// through an end, and a line with a rest point inside, whose cells beside it
// are slow and hand the path to the Runge-Kutta substeps; and a table of
// many lines read line by line as each line's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/characteristic.hpp"
#include "foundation/crossing_times.hpp"

namespace quorvane {
namespace {

constexpr std::size_t kNodes = 65;
constexpr double kSpacing = 1.0 / 64.0;

// A drift b(r) on [0, 1] on `nodes` nodes and the reaction c = c0 + c1·r,
// with the exact path of sign·b from r0 over t and the reaction integrated
// along it.
struct FlowCase {
  const char* name;
  std::size_t nodes;
  double (*drift)(double);
  // The exact foot and ∫c along the path (c0 = 0.2, c1 = −0.7).
  double (*foot)(double r0, double t, double sign);
  double (*integral)(double r0, double t, double sign);
  double tolerance;  // of the move and a cell (and of the integral's size)
};

constexpr double kC0 = 0.2;
constexpr double kC1 = -0.7;

// b = α + β (r − ½)²: y = r − ½ follows y = k tan(θ), θ = sign·ω t +
// atan(y0/k), k = sqrt(α/β), ω = sqrt(αβ); ∫y = −(sign/β) log(cos θ / cos θ0).
template <int kAlpha10, int kBeta>
struct Quadratic {
  static constexpr double alpha = kAlpha10 / 10.0;
  static constexpr double beta = kBeta;
  static double drift(double r) { return alpha + beta * (r - 0.5) * (r - 0.5); }
  static double foot(double r0, double t, double sign) {
    const double k = std::sqrt(alpha / beta), w = std::sqrt(alpha * beta);
    const double th = sign * w * t + std::atan((r0 - 0.5) / k);
    // Beyond ±π/2 the path has left for infinity.
    return std::fabs(th) < 0.5 * M_PI ? 0.5 + k * std::tan(th) : std::nan("");
  }
  static double integral(double r0, double t, double sign) {
    const double k = std::sqrt(alpha / beta), w = std::sqrt(alpha * beta);
    const double th0 = std::atan((r0 - 0.5) / k);
    const double y_integral = -(sign / beta) * std::log(std::cos(sign * w * t + th0) / std::cos(th0));
    return kC0 * t + kC1 * (0.5 * t + y_integral);
  }
};
// α = 0.3, β = 1: fast cells on 65 nodes.
using Gentle = Quadratic<3, 1>;
// α = 0.3, β = 6 on 17 nodes: b changes across the outer cells by up to
// 0.36 where it is 1.5 to 1.8, so most cells are coarse (taken in up to 5
// parts), the middle ones fast.
using Steep = Quadratic<3, 6>;

// b = ½ − r: r = ½ + (r0 − ½) e^{−sign t}.
double falling(double r) { return 0.5 - r; }
double falling_foot(double r0, double t, double sign) { return 0.5 + (r0 - 0.5) * std::exp(-sign * t); }
double falling_integral(double r0, double t, double sign) {
  return kC0 * t + kC1 * (0.5 * t + (r0 - 0.5) * (-std::expm1(-sign * t)) * sign);
}

class CrossingFoot : public ::testing::TestWithParam<FlowCase> {};

// Every node whose exact path stays in [2h, 1 − 2h] (beyond the end cells,
// where the node values' cubic is not the drift's own), forwards and along
// −b, over times from a fraction of a cell's crossing to many cells: the
// foot within `tolerance` of the move and a cell, the reaction within
// `tolerance` of its size (quadratic: the Hermite path in the last cell,
// measured 1.7e-11; falling: the Runge-Kutta substeps from the slow cells,
// about 5e-8·tL).
TEST_P(CrossingFoot, FollowsTheFlowInClosedForm) {
  const FlowCase& k = GetParam();
  const std::size_t nodes = k.nodes;
  const double spacing = 1.0 / static_cast<double>(nodes - 1);
  std::vector<double> v(nodes);
  for (std::size_t j = 0; j < nodes; ++j) v[j] = k.drift(static_cast<double>(j) * spacing);
  const auto value = [&v](std::size_t j) { return v[j]; };
  const EndLines lines = end_lines(spacing, 1.0, v[0], v[1], v[2], v[nodes - 1], v[nodes - 2], v[nodes - 3]);
  const EndLines c_lines = end_lines(spacing, 1.0, kC0, kC0 + kC1 * spacing, kC0 + 2.0 * kC1 * spacing, kC0 + kC1,
                                     kC0 + kC1 * (1.0 - spacing), kC0 + kC1 * (1.0 - 2.0 * spacing));
  const auto reaction = [](double r) { return Result<double>(kC0 + kC1 * r); };
  const auto drift = [&](double r) { return Result<double>(continued_catmull_rom(nodes, spacing, lines, r, value)); };
  const Result<std::shared_ptr<const CrossingTimes>> table =
      build_crossing_times(nodes, spacing, lines, value, reaction, true);
  ASSERT_TRUE(table.ok());
  const double slope_bound = slope_bound_of(nodes, spacing, value);
  int checked = 0;
  for (const double sign : {1.0, -1.0}) {
    for (const double t : {0.01, 0.05, 0.2, 1.0, 4.0}) {
      for (std::size_t i = 0; i < nodes; ++i) {
        const double r0 = static_cast<double>(i) * spacing;
        const double want = k.foot(r0, t, sign);
        if (!(want >= 2.0 * spacing && want <= 1.0 - 2.0 * spacing) || !(r0 >= 2.0 * spacing) ||
            !(r0 <= 1.0 - 2.0 * spacing))
          continue;
        const auto substeps = [&](double r, double left) {
          const std::uint64_t m = static_cast<std::uint64_t>(std::ceil(left * slope_bound / kSubstepReach)) + 1;
          return characteristic_foot(r, left, m, sign, lines, c_lines, drift, reaction, true);
        };
        const Result<CharacteristicFoot> ft = crossing_foot((*table)->line(0), i, r0, t, sign, nodes, spacing, lines,
                                                            c_lines, value, reaction, true, substeps);
        ASSERT_TRUE(ft.ok());
        const double integral = k.integral(r0, t, sign);
        EXPECT_NEAR(ft->r, want, k.tolerance * (std::fabs(want - r0) + spacing))
            << k.name << " sign " << sign << " t " << t << " node " << i;
        EXPECT_NEAR(ft->reaction, integral, k.tolerance * (1.0 + std::fabs(integral)))
            << k.name << " sign " << sign << " t " << t << " node " << i;
        EXPECT_LT(ft->beyond, 0.0);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, k.nodes);
}

INSTANTIATE_TEST_SUITE_P(
    Drifts, CrossingFoot,
    ::testing::Values(FlowCase{"quadratic", kNodes, Gentle::drift, Gentle::foot, Gentle::integral, 5e-11},
                      FlowCase{"quadratic_coarse_cells", 17, Steep::drift, Steep::foot, Steep::integral, 5e-11},
                      FlowCase{"falling_rest_point", kNodes, falling, falling_foot, falling_integral, 1e-7}),
    [](const auto& info) { return std::string(info.param.name); });

// b = 1 + 0.3r, c = c0 + c1·r: the feet of nodes near r = 1 leave through it
// at s = log((1 + 1/0.3)/(r0 + 1/0.3))/0.3 and run on along the end line,
// which is the drift itself: X = (r0 + 1/0.3) e^{0.3t} − 1/0.3, the time
// beyond T − s, the reaction within the grid and along the whole path in
// closed form; within 1e-11 of the move, of T and of the integrals.
TEST(CrossingFootEnd, LeavesThroughTheEndOnTheEndLine) {
  std::vector<double> v(kNodes);
  for (std::size_t j = 0; j < kNodes; ++j) v[j] = 1.0 + 0.3 * static_cast<double>(j) * kSpacing;
  const auto value = [&v](std::size_t j) { return v[j]; };
  const EndLines lines =
      end_lines(kSpacing, 1.0, v[0], v[1], v[2], v[kNodes - 1], v[kNodes - 2], v[kNodes - 3]);
  const EndLines c_lines = end_lines(kSpacing, 1.0, kC0, kC0 + kC1 * kSpacing, kC0 + 2.0 * kC1 * kSpacing,
                                     kC0 + kC1, kC0 + kC1 * (1.0 - kSpacing), kC0 + kC1 * (1.0 - 2.0 * kSpacing));
  const auto reaction = [](double r) { return Result<double>(kC0 + kC1 * r); };
  const Result<std::shared_ptr<const CrossingTimes>> table =
      build_crossing_times(kNodes, kSpacing, lines, value, reaction, true);
  ASSERT_TRUE(table.ok());
  const auto none = [](double, double) -> Result<CharacteristicFoot> { return Err(CoreError::unsupported("a slow cell")); };
  const double a = 1.0 / 0.3;
  // ∫ (r0 + a) e^{0.3t} − a over [0, t].
  const auto path_integral = [&](double r0, double t) { return (r0 + a) * std::expm1(0.3 * t) / 0.3 - a * t; };
  for (const double t : {0.05, 0.5, 3.0}) {
    for (std::size_t i = 32; i < kNodes; ++i) {
      const double r0 = static_cast<double>(i) * kSpacing;
      const double want = (r0 + a) * std::exp(0.3 * t) - a;
      if (!(want > 1.0)) continue;
      const double s = std::log((1.0 + a) / (r0 + a)) / 0.3;
      const double inside = kC0 * s + kC1 * path_integral(r0, s);
      const double whole = kC0 * t + kC1 * path_integral(r0, t);
      const Result<CharacteristicFoot> ft =
          crossing_foot((*table)->line(0), i, r0, t, 1.0, kNodes, kSpacing, lines, c_lines, value, reaction, true, none);
      ASSERT_TRUE(ft.ok());
      EXPECT_NEAR(ft->r, want, 1e-11 * (want - r0)) << "t " << t << " node " << i;
      EXPECT_NEAR(ft->beyond, t - s, 1e-11 * t) << "t " << t << " node " << i;
      EXPECT_NEAR(ft->inside_reaction, inside, 1e-11 * (1.0 + std::fabs(inside))) << "t " << t << " node " << i;
      EXPECT_NEAR(ft->reaction, whole, 1e-11 * (1.0 + std::fabs(whole))) << "t " << t << " node " << i;
    }
  }
}

// The cells beside a rest point (and only those) are slow: b = ½ − r on 65
// nodes vanishes at node 32, and a cell is fast where its least |b| is
// kCellSpread times a cell's change of b, coarse (taken in parts) where it
// is at least that change, slow elsewhere.
TEST(CrossingTimesTable, TheCellsBesideARestPointAreSlow) {
  std::vector<double> v(kNodes);
  for (std::size_t j = 0; j < kNodes; ++j) v[j] = falling(static_cast<double>(j) * kSpacing);
  const auto value = [&v](std::size_t j) { return v[j]; };
  const EndLines lines =
      end_lines(kSpacing, 1.0, v[0], v[1], v[2], v[kNodes - 1], v[kNodes - 2], v[kNodes - 3]);
  const auto none = [](double) { return Result<double>(0.0); };
  const Result<std::shared_ptr<const CrossingTimes>> table =
      build_crossing_times(kNodes, kSpacing, lines, value, none, false);
  ASSERT_TRUE(table.ok());
  // Cell j spans |b| from |32 − j|/64 to |31 − j|/64: slow where the
  // smaller, less half a cell's change, is below one cell's change (the
  // cells 30 to 33).
  std::vector<std::size_t> want;
  for (std::size_t j = 0; j + 1 < kNodes; ++j) {
    const double least = std::fmin(std::fabs(32.0 - j), std::fabs(31.0 - j)) - 0.5;
    if (least < kCellSpread / kMaxCellParts) want.push_back(j);
  }
  EXPECT_EQ(want, (std::vector<std::size_t>{30, 31, 32, 33}));
  EXPECT_EQ((*table)->slow, want);
  EXPECT_TRUE((*table)->reaction.empty());
  // A fast or coarse cell's time is log(b(r_j)/b(r_{j+1})) to the rule's
  // accuracy.
  for (std::size_t j = 0; j + 1 < kNodes; ++j) {
    if ((*table)->time[j] == 0.0) continue;
    EXPECT_NEAR((*table)->time[j], std::fabs(std::log(v[j] / v[j + 1])), 1e-12) << j;
  }
}

// A table of several lines (each with its own drift: the three drifts
// above and a line, on 65 nodes) reads each line as the table built for
// that line alone: the same times, slow cells and feet, bit for bit.
TEST(CrossingTimesTable, ManyLinesReadEachLineAsItsOwn) {
  const std::vector<double (*)(double)> drifts = {Gentle::drift, falling, Steep::drift,
                                                  [](double r) { return 1.0 + 0.3 * r; }};
  const std::size_t lines = drifts.size();
  std::vector<double> v(lines * kNodes);
  for (std::size_t l = 0; l < lines; ++l)
    for (std::size_t j = 0; j < kNodes; ++j) v[l * kNodes + j] = drifts[l](static_cast<double>(j) * kSpacing);
  const auto ends = [&](std::size_t l) {
    const double* w = v.data() + l * kNodes;
    return end_lines(kSpacing, 1.0, w[0], w[1], w[2], w[kNodes - 1], w[kNodes - 2], w[kNodes - 3]);
  };
  const auto reaction = [](double r) { return Result<double>(kC0 + kC1 * r); };
  const auto value = [&](std::size_t l, std::size_t j) { return v[l * kNodes + j]; };
  const Result<std::shared_ptr<const CrossingTimes>> all = build_crossing_times(
      lines, kNodes, kSpacing, ends, value, [&](std::size_t) { return reaction; }, true);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ((*all)->lines(), lines);
  const auto none = [](double, double) -> Result<CharacteristicFoot> { return CharacteristicFoot{-7.0, 0.0}; };
  for (std::size_t l = 0; l < lines; ++l) {
    const auto one_value = [&](std::size_t j) { return v[l * kNodes + j]; };
    const EndLines lines_l = ends(l);
    const Result<std::shared_ptr<const CrossingTimes>> one =
        build_crossing_times(kNodes, kSpacing, lines_l, one_value, reaction, true);
    ASSERT_TRUE(one.ok());
    const CrossingLine a = (*all)->line(l);
    const CrossingLine b = (*one)->line(0);
    EXPECT_TRUE(std::equal(b.slow.begin(), b.slow.end(), a.slow.begin(), a.slow.end())) << l;
    for (std::size_t j = 0; j < kNodes; ++j) {
      EXPECT_EQ(a.elapsed[j], b.elapsed[j]) << l << " " << j;
      EXPECT_EQ(a.reacted[j], b.reacted[j]) << l << " " << j;
    }
    for (std::size_t i = 0; i < kNodes; ++i) {
      const double r0 = static_cast<double>(i) * kSpacing;
      const auto foot = [&](const CrossingLine& t) {
        return crossing_foot(t, i, r0, 0.3, 1.0, kNodes, kSpacing, lines_l, EndLines{}, one_value, reaction, true,
                             none);
      };
      const Result<CharacteristicFoot> fa = foot(a);
      const Result<CharacteristicFoot> fb = foot(b);
      ASSERT_TRUE(fa.ok() && fb.ok());
      EXPECT_EQ(fa->r, fb->r) << l << " " << i;
      EXPECT_EQ(fa->reaction, fb->reaction) << l << " " << i;
    }
  }
}

}  // namespace
}  // namespace quorvane
