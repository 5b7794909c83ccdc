#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/fd_stencils.hpp"
#include "sample_test_util.hpp"

namespace quorvane {
namespace {

using testing_util::near_rel;
using Row = double (*)(const double*, const BoundaryPolicy<double>&, std::size_t, std::int64_t, const double&);

struct RowCase {
  std::string name;
  Row row;
  int order;         // derivative order
  int exact_degree;  // highest polynomial degree reproduced
  std::vector<double> coeffs;  // from the most negative offset up
  double divisor;
};

class DerivativeRow : public ::testing::TestWithParam<RowCase> {};

// f_k = p(k) for a polynomial p: the row gives p^(order)(j) in index units up
// to its degree and misses one degree higher; f_k = k^4 at j = 10 is exact.
TEST_P(DerivativeRow, ExactUpToItsDegreeInIndexUnits) {
  const RowCase& rc = GetParam();
  const std::size_t n = 24;
  const std::int64_t j = 11;
  const auto pol = BoundaryPolicy<double>::reflect();
  for (int degree = 0; degree <= rc.exact_degree + 1; ++degree) {
    // p(k) = ((k - 11)/4)^degree, exact derivative at j = 11: degree!/4^degree if order == degree.
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = std::pow((static_cast<double>(k) - 11.0) / 4.0, degree);
    double exact = 0.0;
    if (degree == rc.order) exact = std::tgamma(degree + 1.0) / std::pow(4.0, degree);
    const double got = rc.row(v.data(), pol, n, j, 1.0);
    if (degree <= rc.exact_degree) {
      EXPECT_TRUE(near_rel(got, exact, 1e-13)) << rc.name << " degree " << degree;
    } else if (degree % 2 == rc.order % 2) {
      // The error term is c * p^(degree)(j), non-zero for this p.
      EXPECT_GT(std::fabs(got - exact), 1e-9) << rc.name << " degree " << degree << " must not be exact";
    }
  }
  std::vector<double> q(n);
  for (std::size_t k = 0; k < n; ++k) q[k] = std::pow(static_cast<double>(k), 4);
  const double want[] = {0.0, 4000.0, 1200.0, 240.0, 24.0};
  EXPECT_EQ(rc.row(q.data(), pol, n, 10, 1.0), want[rc.order]) << rc.name;
}

// Rows see the boundary: Reflect makes odd rows vanish at the end nodes,
// Periodic rows repeat with period n, and the Robin weight uses h.
TEST_P(DerivativeRow, BoundaryBehaviour) {
  const RowCase& rc = GetParam();
  const std::size_t n = 7;
  const std::vector<double> v = {0.3, -1.2, 2.5, 0.7, -0.4, 1.9, 0.1};
  if (rc.order % 2 == 1) {
    EXPECT_NEAR(rc.row(v.data(), BoundaryPolicy<double>::reflect(), n, 0, 0.1), 0.0, 1e-13) << rc.name;
    EXPECT_NEAR(rc.row(v.data(), BoundaryPolicy<double>::reflect(), n, 6, 0.1), 0.0, 1e-13) << rc.name;
  }
  const auto per = BoundaryPolicy<double>::periodic();
  for (std::int64_t j : {-9, -1, 0, 3, 6}) EXPECT_EQ(rc.row(v.data(), per, n, j, 0.1), rc.row(v.data(), per, n, j + 7, 0.1));
  // Robin with alpha = 0 is Reflect; with alpha > 0 the samples beyond the ends shrink.
  EXPECT_EQ(rc.row(v.data(), BoundaryPolicy<double>::robin(0.0, 1.0), n, 1, 0.25),
            rc.row(v.data(), BoundaryPolicy<double>::reflect(), n, 1, 0.25));
  EXPECT_NE(rc.row(v.data(), BoundaryPolicy<double>::robin(1.0, 1.0), n, 1, 0.25),
            rc.row(v.data(), BoundaryPolicy<double>::robin(1.0, 1.0), n, 1, 0.5));
  // Constant values: every row gives 0 far outside too (all samples equal).
  const std::vector<double> c(n, 4.25);
  for (std::int64_t j : {-1000, 3, 1000}) EXPECT_EQ(rc.row(c.data(), BoundaryPolicy<double>::clamp(), n, j, 0.1), 0.0);
}

// The rows are sums in one fixed order (from the most negative offset up,
// divided once), so that every sampler built on them gives the same bits on
// every code path: the result equals that sum of coefficient x node value,
// formed independently here from the coefficient table, bit for bit, inside
// the grid and across a periodic end.
TEST_P(DerivativeRow, SumsFromTheMostNegativeOffsetUp) {
  const RowCase& rc = GetParam();
  const std::size_t n = 13;
  std::vector<double> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = std::sin(1.7 * static_cast<double>(k) + 0.3) * (1.0 + 0.1 * k);
  const std::int64_t half = static_cast<std::int64_t>(rc.coeffs.size() / 2);
  for (std::int64_t j : {-3, 0, 2, 6, 11, 15}) {
    double acc = 0.0;
    bool first = true;
    for (std::int64_t m = -half; m <= half; ++m) {
      const double c = rc.coeffs[static_cast<std::size_t>(m + half)];
      if (c == 0.0) continue;
      const double w = v[static_cast<std::size_t>(((j + m) % 13 + 13) % 13)];
      acc = first ? c * w : acc + c * w;
      first = false;
    }
    EXPECT_EQ(rc.row(v.data(), BoundaryPolicy<double>::periodic(), n, j, 0.1), acc / rc.divisor)
        << rc.name << " j = " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DerivativeRow,
    ::testing::Values(
        RowCase{"d1_9pt", central_d1_9pt<double>, 1, 8, {3, -32, 168, -672, 0, 672, -168, 32, -3}, 840},
        RowCase{"d2_7pt", central_d2_7pt<double>, 2, 7, {2, -27, 270, -490, 270, -27, 2}, 180},
        RowCase{"d3_7pt", central_d3_7pt<double>, 3, 6, {1, -8, 13, 0, -13, 8, -1}, 8},
        RowCase{"d1_11pt", central_d1_11pt<double>, 1, 10, {-2, 25, -150, 600, -2100, 0, 2100, -600, 150, -25, 2}, 2520},
        RowCase{"d2_9pt", central_d2_9pt<double>, 2, 9, {-9, 128, -1008, 8064, -14350, 8064, -1008, 128, -9}, 5040},
        RowCase{"d3_11pt", central_d3_11pt<double>, 3, 10,
                {205, -2522, 14607, -52428, 70098, 0, -70098, 52428, -14607, 2522, -205}, 30240},
        RowCase{"d4_9pt", central_d4_9pt<double>, 4, 9, {7, -96, 676, -1952, 2730, -1952, 676, -96, 7}, 240}),
    [](const auto& info) { return info.param.name; });

// Second-derivative rows on (xmin + k h)^2 give 2 h^2: index units, not x units.
TEST(DerivativeRows, SecondDerivativeIsInIndexUnits) {
  const double xmin = 0.5, h = 0.125;
  std::vector<double> v(20);
  for (std::size_t k = 0; k < 20; ++k) v[k] = (xmin + k * h) * (xmin + k * h);
  const auto pol = BoundaryPolicy<double>::reflect();
  EXPECT_TRUE(near_rel(central_d2_7pt(v.data(), pol, 20, 9, h), 2.0 * h * h, 1e-13));
  EXPECT_TRUE(near_rel(central_d2_9pt(v.data(), pol, 20, 9, h), 2.0 * h * h, 1e-13));
}

// Far-off centres do not overflow the index arithmetic.
TEST(DerivativeRows, ExtremeCentresStayDefined) {
  const std::vector<double> v = {1.0, 2.0, 4.0, 8.0, 16.0};
  for (std::int64_t j : {INT64_MAX, INT64_MIN, INT64_MAX - 3, INT64_MIN + 2}) {
    EXPECT_TRUE(std::isfinite(central_d1_11pt(v.data(), BoundaryPolicy<double>::reflect(), 5, j, 1.0)));
    EXPECT_TRUE(std::isfinite(central_d4_9pt(v.data(), BoundaryPolicy<double>::periodic(), 5, j, 1.0)));
  }
}

}  // namespace
}  // namespace quorvane
