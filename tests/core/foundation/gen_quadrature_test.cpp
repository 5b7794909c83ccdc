#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "foundation/gen_quadrature.hpp"
#include "sample_test_util.hpp"

namespace quorvane {
namespace {

using testing_util::near_rel;

class GaussLegendreSize : public ::testing::TestWithParam<std::size_t> {};

// Exact for every polynomial of degree <= 2N - 1 (monomials of the centred
// variable u = (x - c)/half keep the moments well conditioned), weights sum to
// b - a, nodes ascend strictly inside (a, b); degree 2N is not integrated.
TEST_P(GaussLegendreSize, ExactUpToDegree2NMinus1) {
  const std::size_t n = GetParam();
  const double a = -0.5, b = 2.0, c = 0.75, half = 1.25;
  const GaussRule r = gauss_legendre(n, a, b).value();
  ASSERT_EQ(r.nodes.size(), n);
  ASSERT_EQ(r.weights.size(), n);
  double wsum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    wsum += r.weights[i];
    EXPECT_GT(r.nodes[i], a);
    EXPECT_LT(r.nodes[i], b);
    if (i > 0) {
      EXPECT_LT(r.nodes[i - 1], r.nodes[i]);
    }
  }
  EXPECT_TRUE(near_rel(wsum, b - a, 1e-13));
  for (std::size_t k = 0; k <= 2 * n; ++k) {
    double q = 0.0;
    for (std::size_t i = 0; i < n; ++i) q += r.weights[i] * std::pow((r.nodes[i] - c) / half, static_cast<double>(k));
    const double exact = k % 2 ? 0.0 : 2.0 * half / static_cast<double>(k + 1);
    if (k + 1 <= 2 * n) {
      EXPECT_TRUE(near_rel(q, exact, 1e-13)) << "n " << n << " degree " << k;
    } else {
      // Degree 2N misses by the squared norm of the monic Legendre polynomial,
      // half * 2^(2N+1) (N!)^4 / ((2N+1) ((2N)!)^2); checked where it is visible.
      const double nn = static_cast<double>(n);
      const double miss = half * std::exp((2.0 * nn + 1.0) * std::log(2.0) + 4.0 * std::lgamma(nn + 1.0) -
                                          std::log(2.0 * nn + 1.0) - 2.0 * std::lgamma(2.0 * nn + 1.0));
      if (miss > 1e-9) {
        EXPECT_TRUE(near_rel((exact - q) / miss, 1.0, 1e-4)) << "n " << n;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GaussLegendreSize, ::testing::Values(1, 2, 3, 7, 16, 31, 32),
                         [](const auto& info) { return std::to_string(info.param) + "nodes"; });

TEST(GaussLegendre, SmallRulesInClosedForm) {
  const GaussRule one = gauss_legendre(1, 1.0, 4.0).value();
  EXPECT_EQ(one.nodes[0], 2.5);
  EXPECT_EQ(one.weights[0], 3.0);
  const GaussRule two = gauss_legendre(2, -1.0, 1.0).value();
  EXPECT_TRUE(near_rel(two.nodes[0], -1.0 / std::sqrt(3.0), 1e-15));
  EXPECT_TRUE(near_rel(two.nodes[1], 1.0 / std::sqrt(3.0), 1e-15));
  EXPECT_TRUE(near_rel(two.weights[0], 1.0, 1e-15));
  EXPECT_TRUE(near_rel(two.weights[1], 1.0, 1e-15));
}

struct LaguerreCase {
  std::size_t n;
  double alpha;
};

class GaussLaguerreCase : public ::testing::TestWithParam<LaguerreCase> {};

// Weights sum to Gamma(alpha + 1) and the moments int x^k x^alpha e^-x dx =
// Gamma(alpha + k + 1) are reproduced for k <= 2N - 1 (checked up to k = 12,
// beyond which the moments outgrow double-precision sums).
TEST_P(GaussLaguerreCase, MomentsAndWeightSum) {
  const auto [n, alpha] = GetParam();
  const GaussRule r = gauss_laguerre(n, alpha).value();
  ASSERT_EQ(r.nodes.size(), n);
  double wsum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    wsum += r.weights[i];
    EXPECT_GT(r.nodes[i], 0.0);
    if (i > 0) {
      EXPECT_LT(r.nodes[i - 1], r.nodes[i]);
    }
  }
  EXPECT_TRUE(near_rel(wsum, std::tgamma(alpha + 1.0), 1e-13));
  for (std::size_t k = 0; k + 1 <= 2 * n && k <= 12; ++k) {
    double q = 0.0;
    for (std::size_t i = 0; i < n; ++i) q += r.weights[i] * std::pow(r.nodes[i], static_cast<double>(k));
    const double exact = std::tgamma(alpha + static_cast<double>(k) + 1.0);
    EXPECT_TRUE(near_rel(q / exact, 1.0, 1e-11)) << "n " << n << " alpha " << alpha << " k " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GaussLaguerreCase,
                         ::testing::Values(LaguerreCase{1, 0.0}, LaguerreCase{2, 0.0}, LaguerreCase{5, 0.5},
                                           LaguerreCase{8, -0.5}, LaguerreCase{16, 2.3}, LaguerreCase{32, 0.0},
                                           LaguerreCase{32, -0.75}),
                         [](const ::testing::TestParamInfo<LaguerreCase>& info) {
                           return std::to_string(info.param.n) + "nodes_alpha" + testing::identifier(testing::shortest(info.param.alpha));
                         });

TEST(GaussLaguerre, OnePointRule) {
  for (double alpha : {0.0, 0.5, 3.0}) {
    const GaussRule r = gauss_laguerre(1, alpha).value();
    EXPECT_EQ(r.nodes[0], alpha + 1.0);
    EXPECT_EQ(r.weights[0], std::tgamma(alpha + 1.0));
  }
}

// The computed 32-point alpha = 0 rule agrees with the stored table to its 15
// digits; a NaN alpha never converges and returns the table prefix.
TEST(GaussLaguerre, StoredTableAndNaNFallback) {
  const GaussRule computed = gauss_laguerre(32, 0.0).value();
  const GaussRule fallback = gauss_laguerre(32, std::nan("")).value();
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_TRUE(near_rel(fallback.nodes[i] / computed.nodes[i], 1.0, 1e-13)) << i;
    EXPECT_TRUE(near_rel(fallback.weights[i] / computed.weights[i], 1.0, 1e-11)) << i;
  }
  EXPECT_EQ(fallback.nodes[0], 0.044489365833267);
  EXPECT_EQ(fallback.nodes[31], 111.751398097938);
  EXPECT_EQ(fallback.weights[31], 4.51053619389897e-48);
  const GaussRule three = gauss_laguerre(3, std::nan("")).value();
  ASSERT_EQ(three.nodes.size(), 3u);
  EXPECT_EQ(three.nodes[2], fallback.nodes[2]);
  EXPECT_EQ(three.weights[2], fallback.weights[2]);
}

TEST(GolubWelsch, DiagonalMatrixSortsAndTracksFirstComponent) {
  const double diag[4] = {3.0, -1.0, 7.0, 0.5};
  const double off[3] = {0.0, 0.0, 0.0};
  const GolubWelschResult r = golub_welsch(diag, off, 4).value();
  EXPECT_FALSE(r.failed);
  const double sorted[4] = {-1.0, 0.5, 3.0, 7.0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.eigenvalues[i], sorted[i]);
    EXPECT_EQ(r.first_components[i], i == 2 ? 1.0 : 0.0);  // d_0 = 3 lands at position 2
  }
}

TEST(GolubWelsch, NonFiniteEntryReportsFailure) {
  const double diag[3] = {1.0, std::numeric_limits<double>::quiet_NaN(), 2.0};
  const double off[2] = {0.5, 0.5};
  const GolubWelschResult r = golub_welsch(diag, off, 3).value();
  EXPECT_TRUE(r.failed);
}

// Sizes outside [1, 32] would index past the fixed work arrays: refused.
class GaussHermiteSize : public ::testing::TestWithParam<std::size_t> {};

// Moments of e^(-x^2): odd ones vanish, the even ones are Gamma(k + 1/2); a
// rule of N points is exact up to degree 2N - 1 and misses degree 2N.  Nodes
// ascend and are symmetric about 0 with symmetric weights.
TEST_P(GaussHermiteSize, MomentsSymmetryAndExactness) {
  const std::size_t n = GetParam();
  const GaussRule r = gauss_hermite(n).value();
  ASSERT_EQ(r.nodes.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(r.nodes[i], -r.nodes[n - 1 - i], 1e-13 * (1.0 + std::fabs(r.nodes[i])));
    EXPECT_TRUE(near_rel(r.weights[i], r.weights[n - 1 - i], 1e-9)) << i;
    EXPECT_GT(r.weights[i], 0.0);
    if (i > 0) {
      EXPECT_LT(r.nodes[i - 1], r.nodes[i]);
    }
  }
  for (std::size_t k = 0; k <= 2 * n; ++k) {
    double q = 0.0;
    for (std::size_t i = 0; i < n; ++i) q += r.weights[i] * std::pow(r.nodes[i], static_cast<double>(k));
    const double exact = (k % 2 == 1) ? 0.0 : std::tgamma(static_cast<double>(k) / 2.0 + 0.5);
    const double scale = std::tgamma(static_cast<double>(k) / 2.0 + 0.5);
    if (k < 2 * n) {
      EXPECT_NEAR(q, exact, 1e-11 * scale) << "n=" << n << " k=" << k;
    } else if (n <= 5) {  // the degree-2N error is relatively tiny for large N
      EXPECT_GT(std::fabs(q - exact), 1e-6 * scale) << "n=" << n << " k=" << k;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Sizes, GaussHermiteSize, ::testing::Values(1, 2, 5, 16, 32),
                         [](const auto& info) { return std::to_string(info.param) + "nodes"; });

TEST(GaussHermite, KnownNodesOfThe5And32PointRules) {
  const GaussRule r32 = gauss_hermite(32).value();
  EXPECT_NEAR(r32.nodes.front(), -7.125813909830728, 1e-13);
  double sum = 0.0;
  for (double w : r32.weights) sum += w;
  EXPECT_NEAR(sum, std::sqrt(std::numbers::pi), 1e-14);
  const GaussRule r5 = gauss_hermite(5).value();
  const double nodes[] = {-2.020182870456086, -0.958572464613819, 0.0, 0.958572464613819, 2.020182870456086};
  const double weights[] = {0.019953242059046, 0.393619323152241, 0.945308720482942, 0.393619323152241,
                            0.019953242059046};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(r5.nodes[i], nodes[i], 1e-14);
    EXPECT_NEAR(r5.weights[i], weights[i], 1e-14);
  }
  EXPECT_STREQ(gauss_hermite(33).error().text, "the quadrature needs 1 to 32 nodes; n = ");
}

TEST(GaussRules, SizeOutsideRangeIsRefused) {
  const double diag[kGaussMaxPoints + 1] = {};
  for (std::size_t n : {std::size_t{0}, std::size_t{33}, std::size_t{1000}, static_cast<std::size_t>(-1)}) {
    for (const CoreError& e : {gauss_legendre(n, 0.0, 1.0).error(), gauss_laguerre(n, 0.0).error(),
                               golub_welsch(diag, diag, n).error()}) {
      EXPECT_EQ(e.kind, ErrorKind::DomainViolation);
      EXPECT_EQ(e.a, static_cast<double>(n));
    }
  }
  EXPECT_STREQ(gauss_legendre(0, 0.0, 1.0).error().text, "the quadrature needs 1 to 32 nodes; n = ");
  EXPECT_STREQ(gauss_laguerre(33, 0.0).error().text, "the quadrature needs 1 to 32 nodes; n = ");
}

}  // namespace
}  // namespace quorvane
