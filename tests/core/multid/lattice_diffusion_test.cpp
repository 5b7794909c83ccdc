// The convex lattice rows of a diffusion step: Selling's decomposition
// reproduces the covariance with non-negative weights (also far from the
// identity and on a singular matrix), each line rule is convex with the
// requested second moment, a node's whole row has the covariance it was
// built for (also with amounts taken off its axis lines), and the N-D shift step that uses it with a varying drift gives
// the same bits on any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "foundation/parallel1d.hpp"
#include "kernel_fixtures.hpp"
#include "multid/anisotropic_shift_nd.hpp"
#include "multid/lattice_diffusion.hpp"

namespace quorvane {
namespace {

template <std::size_t D>
using Mat = std::array<double, D * D>;

template <std::size_t D>
double max_abs(const Mat<D>& m) {
  double s = 0.0;
  for (double v : m) s = std::max(s, std::fabs(v));
  return s;
}

// Σ mu·e·eᵀ over the terms, column by column.
template <std::size_t D>
Mat<D> recompose(const std::array<LatticeTerm<D>, D*(D + 1) / 2>& terms) {
  Mat<D> m{};
  for (const auto& t : terms)
    for (std::size_t c = 0; c < D; ++c)
      for (std::size_t r = 0; r < D; ++r)
        m[c * D + r] += t.mu * static_cast<double>(t.e[r]) * static_cast<double>(t.e[c]);
  return m;
}

// R·diag(1, 1/kappa)·Rᵀ, R the rotation by theta: condition number kappa,
// principal axis off the lattice.
Mat<2> rotated(double kappa, double theta) {
  const double c = std::cos(theta), s = std::sin(theta);
  const double l1 = 1.0, l2 = 1.0 / kappa;
  return {c * c * l1 + s * s * l2, c * s * (l1 - l2), c * s * (l1 - l2), s * s * l1 + c * c * l2};
}

template <std::size_t D>
Mat<D> random_spd(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat<D> m{};
  for (double& v : m) v = u(rng);
  Mat<D> s{};
  for (std::size_t c = 0; c < D; ++c)
    for (std::size_t r = 0; r < D; ++r)
      for (std::size_t k = 0; k < D; ++k) s[c * D + r] += m[k * D + r] * m[k * D + c];
  for (std::size_t d = 0; d < D; ++d) s[d * D + d] += 1e-3;
  return s;
}

// rel: the tolerance relative to the largest entry.  The weights are
// differences of products of the size |e|²·|sigma| (|e| up to about the
// square root of the condition number), so their rounding grows with it.
template <std::size_t D>
void expect_decomposes(const Mat<D>& sigma, const std::string& what, double rel = 1e-9) {
  const auto terms = selling_decomposition<D>(sigma);
  const Mat<D> back = recompose<D>(terms);
  for (std::size_t k = 0; k < D * D; ++k) EXPECT_NEAR(back[k], sigma[k], rel * max_abs<D>(sigma)) << what << " entry " << k;
  for (const auto& t : terms) EXPECT_GE(t.mu, 0.0) << what;
}

TEST(SellingDecomposition, ReproducesTheMatrixWithNonNegativeWeights) {
  expect_decomposes<2>({1.0, 0.0, 0.0, 1.0}, "identity");
  expect_decomposes<2>({2.0, 1.0, 1.0, 2.0}, "positive coupling");
  expect_decomposes<2>({2.0, -1.0, -1.0, 2.0}, "negative coupling");
  expect_decomposes<2>({3.0, 0.0, 0.0, 0.0}, "diagonal, singular");
  expect_decomposes<3>({1.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.5}, "diagonal 3-D");
  expect_decomposes<3>({1.0, 0.4, 0.3, 0.4, 1.0, -0.2, 0.3, -0.2, 1.0}, "coupled 3-D");
  std::mt19937_64 rng(7);
  for (int k = 0; k < 300; ++k) {
    expect_decomposes<2>(random_spd<2>(rng), "random 2-D " + std::to_string(k));
    expect_decomposes<3>(random_spd<3>(rng), "random 3-D " + std::to_string(k));
  }
  for (double kappa : {1e3, 1e6, 1e9, 1e12})
    for (double theta : {0.3, 1.1, 2.5})
      expect_decomposes<2>(rotated(kappa, theta), "kappa " + std::to_string(kappa), 1e-13 * kappa);
}

TEST(SellingDecomposition, SingularAlongALatticeDirectionGivesThatDirection) {
  const auto terms = selling_decomposition<2>({1.0, 1.0, 1.0, 1.0});
  std::size_t used = 0;
  for (const auto& t : terms) {
    if (t.mu == 0.0) continue;
    ++used;
    EXPECT_DOUBLE_EQ(t.mu, 1.0);
    EXPECT_EQ(std::abs(t.e[0]), 1);
    EXPECT_EQ(t.e[0], t.e[1]);
  }
  EXPECT_EQ(used, 1u);
}

// Weights, mean and second moment of one line rule.
struct LineMoments {
  double min_weight = 1.0, sum = 0.0, mean = 0.0, second = 0.0;
};
LineMoments moments(const LineTaps& t) {
  LineMoments m;
  for (std::size_t k = 0; k < t.count; ++k) {
    const double o = static_cast<double>(t.offset[k]);
    m.min_weight = std::min(m.min_weight, t.weight[k]);
    m.sum += t.weight[k];
    m.mean += t.weight[k] * o;
    m.second += t.weight[k] * o * o;
  }
  return m;
}

class LineTapsTest : public ::testing::TestWithParam<double> {};

TEST_P(LineTapsTest, ConvexWithTheRequestedSecondMoment) {
  const double v = GetParam();
  const LineTaps t = line_taps(v);
  const LineMoments m = moments(t);
  EXPECT_GT(m.min_weight, 0.0);
  EXPECT_NEAR(m.sum, 1.0, 1e-14);
  EXPECT_NEAR(m.mean, 0.0, 1e-13 * (1.0 + std::sqrt(v)));
  EXPECT_NEAR(m.second, v, 1e-13 * (1.0 + v));
  std::map<std::int64_t, int> seen;
  for (std::size_t k = 0; k < t.count; ++k) EXPECT_EQ(++seen[t.offset[k]], 1) << "offset " << t.offset[k];
}

// Variance 0 (the identity), below one step, a pair landing on nodes (t = 1
// and t integer), and wide.
INSTANTIATE_TEST_SUITE_P(Variances, LineTapsTest,
                         ::testing::Values(0.0, 1e-12, 1e-3, 0.3, 1.0 / (2.0 * 2.020182870456086 * 2.020182870456086),
                                           1.0, 2.5, 17.3, 1e4));

// Sum, least weight, mean and covariance of a node's whole row.
template <std::size_t D>
struct RowMoments {
  double sum = 0.0, min_weight = 1.0;
  std::array<double, D> mean{};
  Mat<D> cov{};
};

template <std::size_t D>
RowMoments<D> row_moments(const LatticeDiffusionRule<D>& rule) {
  RowMoments<D> m;
  const auto add = [&](const std::array<double, D>& p, double w) {
    m.sum += w;
    m.min_weight = std::min(m.min_weight, w);
    for (std::size_t r = 0; r < D; ++r) {
      m.mean[r] += w * p[r];
      for (std::size_t c = 0; c < D; ++c) m.cov[c * D + r] += w * p[r] * p[c];
    }
  };
  // The tensor product of the axis lines.
  std::array<std::size_t, D> at{};
  while (rule.axis_share > 0.0) {
    std::array<double, D> p{};
    double w = rule.axis_share;
    for (std::size_t d = 0; d < D; ++d) {
      p[d] = static_cast<double>(rule.axis[d].offset[at[d]]);
      w *= rule.axis[d].weight[at[d]];
    }
    add(p, w);
    std::size_t d = 0;
    while (d < D && ++at[d] == rule.axis[d].count) at[d++] = 0;
    if (d == D) break;
  }
  for (std::size_t j = 0; j < rule.count; ++j)
    for (std::size_t k = 0; k < rule.line[j].count; ++k) {
      std::array<double, D> p{};
      for (std::size_t d = 0; d < D; ++d)
        p[d] = static_cast<double>(rule.line[j].offset[k] * rule.direction[j][d]);
      add(p, rule.share[j] * rule.line[j].weight[k]);
    }
  return m;
}

// The row is convex, sums to 1, has mean 0 and the covariance `expect`
// (to the rounding of entries of sigma's size).
template <std::size_t D>
void expect_row_moments(const LatticeDiffusionRule<D>& rule, const Mat<D>& expect, const Mat<D>& sigma,
                        const std::string& what) {
  const RowMoments<D> m = row_moments<D>(rule);
  EXPECT_NEAR(m.sum, 1.0, 1e-13) << what;
  EXPECT_GT(m.min_weight, 0.0) << what;
  for (std::size_t d = 0; d < D; ++d) EXPECT_NEAR(m.mean[d], 0.0, 1e-12 * (1.0 + max_abs<D>(sigma))) << what;
  for (std::size_t k = 0; k < D * D; ++k)
    EXPECT_NEAR(m.cov[k], expect[k], 1e-11 * max_abs<D>(sigma)) << what << " entry " << k;
}

template <std::size_t D>
void expect_row_has_covariance(const Mat<D>& sigma, const std::string& what) {
  expect_row_moments<D>(lattice_diffusion_rule<D>(sigma), sigma, sigma, what);
}

TEST(LatticeDiffusionRule, RowIsConvexWithTheCovarianceAsked) {
  expect_row_has_covariance<2>({0.4, 0.0, 0.0, 2.5}, "diagonal");
  expect_row_has_covariance<2>({0.4, 0.3, 0.3, 2.5}, "coupled");
  expect_row_has_covariance<2>(rotated(1e4, 0.7), "anisotropic");
  expect_row_has_covariance<3>({0.4, 0.1, -0.2, 0.1, 2.5, 0.3, -0.2, 0.3, 1.0}, "coupled 3-D");
  std::mt19937_64 rng(11);
  for (int k = 0; k < 50; ++k) {
    expect_row_has_covariance<2>(random_spd<2>(rng), "random 2-D " + std::to_string(k));
    expect_row_has_covariance<3>(random_spd<3>(rng), "random 3-D " + std::to_string(k));
  }
  const auto diagonal = lattice_diffusion_rule<3>({1.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 3.0});
  EXPECT_EQ(diagonal.axis_share, 1.0);
  EXPECT_EQ(diagonal.count, 0u);
  const auto none = lattice_diffusion_rule<2>({0.0, 0.0, 0.0, 0.0});
  EXPECT_EQ(none.axis[0].count, 1u);
  EXPECT_EQ(none.axis[1].count, 1u);
  EXPECT_EQ(none.count, 0u);
}

// Amounts taken off the axis lines: the row keeps sigma's lattice directions,
// shares and mixed lines bit for bit, stays convex, and its covariance is
// sigma less min(c_d, mu_d) along each axis (mu_d the weight of the unit
// vector along d in sigma's decomposition, 0 where it has none); zero
// amounts give the rule of sigma itself.
template <std::size_t D>
void expect_axis_less(const Mat<D>& sigma, const std::array<double, D>& less, const std::string& what) {
  const LatticeDiffusionRule<D> whole = lattice_diffusion_rule<D>(sigma);
  const LatticeDiffusionRule<D> lowered = lattice_diffusion_rule<D>(sigma, less);
  ASSERT_EQ(lowered.count, whole.count) << what;
  EXPECT_EQ(lowered.axis_share, whole.axis_share) << what;
  for (std::size_t j = 0; j < whole.count; ++j) {
    EXPECT_EQ(lowered.share[j], whole.share[j]) << what;
    EXPECT_EQ(lowered.direction[j], whole.direction[j]) << what;
    EXPECT_EQ(lowered.line[j].offset, whole.line[j].offset) << what;
    EXPECT_EQ(lowered.line[j].weight, whole.line[j].weight) << what;
  }
  std::array<double, D> mu{};
  for (const auto& t : selling_decomposition<D>(sigma)) {
    std::size_t nonzero = 0, along = 0;
    for (std::size_t d = 0; d < D; ++d)
      if (t.e[d] != 0) {
        ++nonzero;
        along = d;
      }
    if (nonzero == 1 && std::abs(t.e[along]) == 1) mu[along] += std::max(t.mu, 0.0);
  }
  Mat<D> expect = sigma;
  for (std::size_t d = 0; d < D; ++d) expect[d * D + d] -= std::min(less[d], mu[d]);
  expect_row_moments<D>(lowered, expect, sigma, what);
}

TEST(LatticeDiffusionRule, AxisAmountsComeOffTheAxisLinesOnly) {
  // 2 tau A on cells 1/32 x 1/8 for A = 0.1 [[1, 0.5], [0.5, 1]] at 0.4
  // cells a step: (1, 0) and (2, 1), the two-node spread 0.24 along x.
  expect_axis_less<2>({2.56, 0.32, 0.32, 0.16}, {0.24, 0.0}, "long cells");
  expect_axis_less<2>({2.56, 0.32, 0.32, 0.16}, {0.24, 1e-8}, "no y weight to take");
  expect_axis_less<2>({1.0, 0.1, 0.1, 1.0}, {0.25, 5.0}, "more than the weight");
  expect_axis_less<3>({0.4, 0.1, -0.2, 0.1, 2.5, 0.3, -0.2, 0.3, 1.0}, {0.1, 0.2, 0.05}, "coupled 3-D");
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> u(0.0, 0.5);
  for (int k = 0; k < 50; ++k) {
    expect_axis_less<2>(random_spd<2>(rng), {u(rng), u(rng)}, "random 2-D " + std::to_string(k));
    expect_axis_less<3>(random_spd<3>(rng), {u(rng), u(rng), u(rng)}, "random 3-D " + std::to_string(k));
  }
  // Zero amounts: the rule of sigma, bit for bit.
  const Mat<2> sigma{2.56, 0.32, 0.32, 0.16};
  const auto whole = lattice_diffusion_rule<2>(sigma);
  const auto zero = lattice_diffusion_rule<2>(sigma, {0.0, 0.0});
  for (std::size_t d = 0; d < 2; ++d) {
    EXPECT_EQ(zero.axis[d].offset, whole.axis[d].offset);
    EXPECT_EQ(zero.axis[d].weight, whole.axis[d].weight);
  }
}

// A 2-D kernel with a drift that varies (zeros of both kinds along x, a
// converging one along y) and a coupled tensor: the same bits on 1, 2 and all
// threads, under every keyword policy.
TEST(LatticeDiffusionStep, SameBitsOnAnyNumberOfThreads) {
  for (const auto policy : {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::zero(),
                            BoundaryPolicy<double>::periodic(), BoundaryPolicy<double>::linear()}) {
    GridND<2> g;
    g.axes = {testing::make_grid(0.0, 1.0, 120, policy), testing::make_grid(0.0, 1.0, 90, policy)};
    g.interp = InterpKind::cubic_hermite();
    auto kernel = AnisotropicShiftChernoffND<2>::create(
        g, [](const std::array<double, 2>&) { return std::array<double, 4>{0.01, 0.004, 0.004, 0.02}; },
        [](const std::array<double, 2>& x, std::array<double, 2>& b) {
          b[0] = 0.5 * std::sin(3.0 * std::numbers::pi * x[0] + 0.3);
          b[1] = 0.3 * std::sin(std::numbers::pi * x[1]) * (x[1] - 0.5);
        },
        [](const std::array<double, 2>& x) { return 0.2 * x[0]; });
    ASSERT_TRUE(kernel.ok());
    const GridFnND<double, 2> src{g, testing::random_values(g.len(), 5)};
    std::vector<std::vector<double>> out;
    for (std::size_t budget : {std::size_t{1}, std::size_t{2}, available_threads()}) {
      parallel1d_thread_override = budget;
      out.emplace_back(g.len());
      ASSERT_TRUE(kernel->apply_into(0.02, src, out.back()).ok());
      parallel1d_thread_override.reset();
    }
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(out[0].data(), out[2].data(), out[0].size() * sizeof(double)), 0);
  }
}

// The coefficients given as node arrays (NodeValues: the tensor row by row,
// the drift and the reaction, shared with the kernel) make the kernel the
// callables make: the same bits, with a drift that varies (tabulated, zones
// marked from the shared table), one equal at every node and none, under
// every keyword policy.  The upper triangle of the tensor differs from the
// lower: a table read in the wrong order would show.
TEST(ShiftNodeValues, MakeTheKernelTheCallablesMake) {
  using Kernel = AnisotropicShiftChernoffND<2>;
  for (const auto policy : {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::zero(),
                            BoundaryPolicy<double>::periodic(), BoundaryPolicy<double>::linear()}) {
    GridND<2> g;
    g.axes = {testing::make_grid(0.0, 1.0, 31, policy), testing::make_grid(-1.0, 1.0, 24, policy)};
    g.interp = InterpKind::cubic_hermite();
    const std::size_t n = g.len();
    const auto tensor = [](const std::array<double, 2>& x) {  // row by row: a11, a12, a21, a22
      return std::array<double, 4>{0.01 + 0.005 * x[0], 7.0, 0.003 * x[1], 0.02};
    };
    for (const int kind : {0, 1, 2}) {  // varying drift, constant drift, none
      const auto drift = [&](const std::array<double, 2>& x, std::array<double, 2>& b) {
        b[0] = kind == 0 ? 0.5 * std::sin(3.0 * std::numbers::pi * x[0] + 0.3) : (kind == 1 ? 0.4 : 0.0);
        b[1] = kind == 0 ? 0.3 * std::sin(std::numbers::pi * x[1]) * (x[1] - 0.5) : (kind == 1 ? -0.2 : 0.0);
        if (policy.tag == BoundaryTag::Linear) b = {0.0, kind == 0 ? 1e-3 * x[1] * (1.0 - x[1] * x[1]) : 0.0};
      };
      const auto reaction = [](const std::array<double, 2>& x) { return 0.2 * x[0] - x[1]; };
      std::vector<double> a(4 * n), b(2 * n), c(n);
      for (std::size_t k = 0; k < n; ++k) {
        const std::array<double, 2> x = node_coords(g, k);
        const std::array<double, 4> t = tensor(x);
        std::copy(t.begin(), t.end(), a.begin() + static_cast<std::ptrdiff_t>(4 * k));
        std::array<double, 2> bk{};
        drift(x, bk);
        b[2 * k] = bk[0];
        b[2 * k + 1] = bk[1];
        c[k] = reaction(x);
      }
      // The callables answer column by column.
      const auto diffusion = [&](const std::array<double, 2>& x) {
        const std::array<double, 4> t = tensor(x);
        return std::array<double, 4>{t[0], t[2], t[1], t[3]};
      };
      auto by_callables = Kernel::create(g, diffusion, drift, reaction);
      const Kernel::NodeValues values{a,
                                      {std::make_shared<const std::vector<double>>(b),
                                       std::make_shared<const std::vector<double>>(c)}};
      auto by_tables = Kernel::create(g, diffusion, drift, reaction, values);
      ASSERT_TRUE(by_callables.ok() && by_tables.ok());
      const GridFnND<double, 2> src{g, testing::random_values(n, 7)};
      std::vector<double> u(n), v(n);
      ASSERT_TRUE(by_callables->apply_into(0.02, src, u).ok());
      ASSERT_TRUE(by_tables->apply_into(0.02, src, v).ok());
      EXPECT_EQ(std::memcmp(u.data(), v.data(), n * sizeof(double)), 0) << "policy " << static_cast<int>(policy.tag) << " kind " << kind;
    }
  }
}

}  // namespace
}  // namespace quorvane
