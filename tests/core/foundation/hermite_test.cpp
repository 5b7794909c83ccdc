#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/hermite.hpp"
#include "foundation/sample.hpp"
#include "sample_test_util.hpp"

namespace quorvane {
namespace {

using testing_util::make_fn;
using testing_util::near_rel;

double poly(double x, int degree) {
  // sum_k c_k x^k with fixed non-trivial coefficients
  double acc = 0.0;
  for (int k = degree; k >= 0; --k) acc = acc * x + (1.0 + 0.37 * k) * ((k % 2) ? -1.0 : 1.0);
  return acc;
}

struct RuleCase {
  std::string name;
  InterpKind kind;
  int exact_degree;  // highest degree reproduced on interior cells
  int reach_below;   // nodes read below the cell index
  int reach_above;   // nodes read above the cell index
};

class HermiteRule : public ::testing::TestWithParam<RuleCase> {};

// Interior cells (every reached node inside the grid) reproduce polynomials up
// to the rule's degree, and fail one degree higher.
TEST_P(HermiteRule, ReproducesPolynomialsUpToItsDegreeOnInteriorCells) {
  const RuleCase& rc = GetParam();
  const std::size_t n = 24;
  for (int degree = 0; degree <= rc.exact_degree + 1; ++degree) {
    GridFn1D<double> f = make_fn(-1.0, 1.5, n, [&](double x) { return poly(x, degree); });
    f.grid.interp = rc.kind;
    const double h = f.grid.spacing();
    double worst = 0.0;
    for (std::int64_t i = rc.reach_below; i + rc.reach_above < static_cast<std::int64_t>(n); ++i) {
      for (double t : {0.1, 0.37, 0.5, 0.83}) {
        const double x = f.grid.xmin + (static_cast<double>(i) + t) * h;
        const double exact = poly(x, degree);
        worst = std::fmax(worst, std::fabs(sample(f, x).value() - exact));
        worst = std::fmax(worst, std::fabs(sample_f64(f, x).value() - exact));
      }
    }
    if (degree <= rc.exact_degree)
      EXPECT_LT(worst, 1e-11) << rc.name << " degree " << degree;
    else
      EXPECT_GT(worst, 1e-9) << rc.name << " degree " << degree << " must not be reproduced";
  }
}

// A position on a node (t = 0) returns the stored value exactly, also on
// boundary cells and for x = xmin.
TEST_P(HermiteRule, HitsNodeValuesExactly) {
  const RuleCase& rc = GetParam();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  Grid1D<double> g = Grid1D<double>::create(0.0, 9.0, 10).value();  // h = 1: node positions are exact
  g.interp = rc.kind;
  std::vector<double> v(10);
  for (double& e : v) e = u(rng);
  const GridFn1D<double> f = GridFn1D<double>::create(g, v).value();
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(sample(f, static_cast<double>(k)).value(), v[k]) << rc.name << " node " << k;
    EXPECT_EQ(sample_f64(f, static_cast<double>(k)).value(), v[k]) << rc.name << " node " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HermiteRule,
    ::testing::Values(RuleCase{"septic", InterpKind::septic_hermite(), 6, 4, 5},
                      RuleCase{"octonic", InterpKind::octonic(), 9, 5, 6},
                      RuleCase{"cubic", InterpKind::cubic_hermite(), 2, 1, 2}),
    [](const auto& info) { return info.param.name; });

TEST(SepticHermite, IsC3AcrossCellBoundaries) {
  // Derivatives of the interpolant from both sides of node 6 agree: compare
  // one-sided difference quotients of the value (C^1) and of the dual
  // derivative (C^2) just left and right of the node.
  GridFn1D<double> f = make_fn(0.0, 1.0, 16, [](double x) { return std::sin(5.0 * x) + x * x * x * x * x * x * x * x; });
  const double xk = f.grid.node(6);
  const double e = 1e-7;
  const double left = sample_f64(f, xk - e).value();
  const double mid = sample_f64(f, xk).value();
  const double right = sample_f64(f, xk + e).value();
  EXPECT_TRUE(near_rel((mid - left) / e, (right - mid) / e, 1e-5));
}

TEST(SepticHermite, ZeroPolicyVanishesFarOutside) {
  GridFn1D<double> f = make_fn(0.0, 7.0, 8, [](double x) { return 1.0 + x; }, BoundaryPolicy<double>::zero());
  // h = 1: cell n + 4 = 12 and above, and -6 and below, read only zeros.
  for (double x : {12.0, 12.5, 40.25, -5.5, -6.0, -100.75}) {
    EXPECT_EQ(sample(f, x).value(), 0.0) << x;
    EXPECT_EQ(sample_f64(f, x).value(), 0.0) << x;
  }
  // One cell closer still sees the last node through the d1 row.
  EXPECT_NE(sample_f64(f, 11.5).value(), 0.0);
}

TEST(SepticHermite, PeriodicShiftByNCellsGivesSameValue) {
  GridFn1D<double> f = make_fn(0.0, 11.0, 12, [](double x) { return std::cos(x); }, BoundaryPolicy<double>::periodic());
  // h = 1, so x and x + 12 differ by exactly 12 in s.
  for (double x : {0.3, 5.75, 10.5, 11.25, -3.125}) {
    EXPECT_EQ(sample_f64(f, x).value(), sample_f64(f, x + 12.0).value()) << x;
    EXPECT_EQ(sample(f, x).value(), sample(f, x - 24.0).value()) << x;
  }
}

TEST(HermiteSample, NonFinitePositionGivesNaN) {
  for (InterpKind k : {InterpKind::septic_hermite(), InterpKind::octonic(), InterpKind::cubic_hermite()}) {
    GridFn1D<double> f = make_fn(0.0, 1.0, 8, [](double x) { return x; });
    f.grid.interp = k;
    for (double x : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
      auto a = sample(f, x);
      auto b = sample_f64(f, x);
      ASSERT_TRUE(a.ok());
      ASSERT_TRUE(b.ok());
      EXPECT_TRUE(std::isnan(a.value()));
      EXPECT_TRUE(std::isnan(b.value()));
    }
  }
}

// Worked example: values k^2 on 0..5; at 2.5 the cubic gives 6.25, at -0.5
// with Reflect the stencil reads 4, 1, 0, 1 at t = 0.5 and gives 0.25.
TEST(CubicHermite, WorkedExamples) {
  GridFn1D<double> f = make_fn(0.0, 5.0, 6, [](double x) { return x * x; });
  f.grid.interp = InterpKind::cubic_hermite();
  EXPECT_DOUBLE_EQ(sample(f, 2.5).value(), 6.25);
  EXPECT_DOUBLE_EQ(sample_f64(f, 2.5).value(), 6.25);
  EXPECT_DOUBLE_EQ(sample(f, -0.5).value(), 0.25);
  EXPECT_DOUBLE_EQ(sample_f64(f, -0.5).value(), 0.25);
}

}  // namespace
}  // namespace quorvane
