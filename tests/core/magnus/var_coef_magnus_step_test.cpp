// The variable-coefficient Magnus generator and exponentials against a dense
// long-double reference, the transposition identity of the two exponentials,
// and the coefficient checks of a step's samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "../dense_reference.hpp"
#include "graph/graph.hpp"
#include "graph/laplacian.hpp"
#include "magnus/var_coef_magnus_step.hpp"

namespace quorvane {
namespace {

using testing::Dense;
using testing::Real;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A 6-node graph (a cycle with two chords) whose edge weights depend on a
// seed: two seeds give two samples of one topology with different weights.
Laplacian<double> weighted_sample(std::uint64_t seed) {
  SplitMix64 rng{seed};
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = {{0, 1}, {1, 2}, {2, 3}, {3, 4},
                                                                      {4, 5}, {0, 5}, {0, 3}, {1, 4}};
  std::vector<EdgeTriplet<double>> edges;
  for (const auto& [u, v] : pairs) edges.push_back({u, v, 0.3 + 1.7 * rng.uniform()});
  return laplacian_from_graph(Graph<double>::from_edges(6, edges).value(), false);
}

std::vector<double> positive_values(std::uint64_t seed, std::size_t n) {
  SplitMix64 rng{seed};
  std::vector<double> v(n);
  for (double& x : v) x = 0.2 + 2.0 * rng.uniform();
  return v;
}

std::vector<double> signed_values(std::uint64_t seed, std::size_t n) {
  SplitMix64 rng{seed};
  std::vector<double> v(n);
  for (double& x : v) x = 2.0 * rng.uniform() - 1.0;
  return v;
}

Dense dense_of(const Laplacian<double>& l) {
  Dense m(l.n_nodes);
  for (std::uint64_t i = 0; i < l.n_nodes; ++i)
    for (std::uint64_t j = l.row_ptr[i]; j < l.row_ptr[i + 1]; ++j) m(i, l.col_idx[j]) += l.vals[j];
  return m;
}

// S L S with S = diag(s).
Dense scaled_dense(const Laplacian<double>& l, const std::vector<double>& s) {
  Dense m = dense_of(l);
  for (std::size_t i = 0; i < m.n; ++i)
    for (std::size_t j = 0; j < m.n; ++j) m(i, j) *= static_cast<Real>(s[i]) * static_cast<Real>(s[j]);
  return m;
}

// The generator with the exact constants 1/2 and 1/(4 sqrt 3).
Dense dense_omega(const Dense& la1, const Dense& la2, Real tau, Real sigma) {
  const Real c = sigma * tau * tau / (4.0L * std::sqrt(3.0L));
  return plus(scaled(plus(la1, la2), -tau / 2.0L), scaled(plus(la2 * la1, scaled(la1 * la2, -1.0L)), c));
}

Dense dense_taylor4(const Dense& omega) {
  Dense sum = Dense::identity(omega.n);
  Dense power = Dense::identity(omega.n);
  Real factorial = 1.0L;
  for (int k = 1; k <= 4; ++k) {
    power = power * omega;
    factorial *= k;
    sum = plus(sum, scaled(power, 1.0L / factorial));
  }
  return sum;
}

double max_abs_diff(const std::vector<double>& x, const std::vector<Real>& ref, Real* scale) {
  Real worst = 0.0L, big = 0.0L;
  for (std::size_t i = 0; i < x.size(); ++i) {
    worst = std::max(worst, std::fabs(static_cast<Real>(x[i]) - ref[i]));
    big = std::max(big, std::fabs(ref[i]));
  }
  *scale = big;
  return static_cast<double>(worst);
}

struct Fixture {
  Laplacian<double> l1 = weighted_sample(11), l2 = weighted_sample(12);
  std::vector<double> s1 = positive_values(21, 6), s2 = positive_values(22, 6);
  std::vector<double> v = signed_values(31, 6);
};

class VarCoefGenerator : public ::testing::TestWithParam<double> {};

// Omega v and the exponential for sigma = +1 and -1 agree with the dense
// generator and Taylor polynomial to a few units of rounding; the work
// object reused for a second call gives the same bits (no state kept).
TEST_P(VarCoefGenerator, MatchesDenseReference) {
  const double sigma = GetParam();
  const Fixture f;
  const double tau = 0.15;
  const Dense omega = dense_omega(scaled_dense(f.l1, f.s1), scaled_dense(f.l2, f.s2), tau, sigma);
  std::vector<Real> v_ref(f.v.begin(), f.v.end());

  std::vector<double> out(6), w1(6), w2(6), w3(6), t1(6), t2(6);
  varcoef_magnus4_omega_apply<double>(f.l1, f.s1, f.l2, f.s2, f.v, out, tau, sigma, w1, w2, w3, t1, t2);
  Real scale = 0.0L;
  double err = max_abs_diff(out, testing::apply(omega, v_ref), &scale);
  EXPECT_LT(err, 1e-14 * static_cast<double>(scale)) << "generator";

  ScratchPool<double> pool;
  VarCoefMagnusWork<double> work(pool, 6);
  std::vector<double> dst(6), again(6);
  if (sigma > 0) {
    varcoef_magnus4_exp_apply<double>(f.l1, f.s1, f.l2, f.s2, tau, f.v, dst, work);
    varcoef_magnus4_exp_apply<double>(f.l1, f.s1, f.l2, f.s2, tau, f.v, again, work);
  } else {
    varcoef_magnus4_exp_apply_adjoint<double>(f.l1, f.s1, f.l2, f.s2, tau, f.v, dst, work);
    varcoef_magnus4_exp_apply_adjoint<double>(f.l1, f.s1, f.l2, f.s2, tau, f.v, again, work);
  }
  err = max_abs_diff(dst, testing::apply(dense_taylor4(omega), v_ref), &scale);
  EXPECT_LT(err, 1e-14 * static_cast<double>(scale)) << "exponential";
  EXPECT_EQ(dst, again);
}

INSTANTIATE_TEST_SUITE_P(Sigma, VarCoefGenerator, ::testing::Values(1.0, -1.0),
                         [](const auto& info) { return info.param > 0 ? std::string("Forward") : std::string("Transposed"); });

// <u, E v> = <E^T u, v>: the transposed exponential is the transpose of the
// forward one for symmetric samples, to rounding.
TEST(VarCoefExponential, TransposedIsAdjointOfForward) {
  const Fixture f;
  const std::vector<double> u = signed_values(41, 6);
  ScratchPool<double> pool;
  for (const double tau : {0.05, 0.2, 0.4}) {
    std::vector<double> ev(6), etu(6);
    varcoef_magnus4_exp_apply<double>(f.l1, f.s1, f.l2, f.s2, tau, f.v, ev, pool);
    varcoef_magnus4_exp_apply_adjoint<double>(f.l1, f.s1, f.l2, f.s2, tau, u, etu, pool);
    double lhs = 0.0, rhs = 0.0, size = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      lhs += u[i] * ev[i];
      rhs += etu[i] * f.v[i];
      size += std::fabs(u[i] * ev[i]);
    }
    EXPECT_NEAR(lhs, rhs, 1e-14 * size) << "tau " << tau;
  }
  // Pool form: every vector is back in the pool afterwards.
  EXPECT_EQ(pool.free_count(), 7u);
}

// With a one-node graph (no edge, L = 0) the exponential is the identity.
TEST(VarCoefExponential, EdgelessSampleLeavesSignal) {
  const Laplacian<double> l = laplacian_from_graph(Graph<double>::path(1).value(), false);
  const std::vector<double> s = {1.7}, src = {-3.25};
  std::vector<double> dst(1);
  ScratchPool<double> pool;
  varcoef_magnus4_exp_apply<double>(l, s, l, s, 0.9, src, dst, pool);
  EXPECT_EQ(dst[0], -3.25);
}

struct WeightCase {
  std::string name;
  std::vector<double> a1, a2;
  const char* message;  // null: accepted
  double value;
};

class NodeWeightChecks : public ::testing::TestWithParam<WeightCase> {};

TEST_P(NodeWeightChecks, ReportFirstOffender) {
  const WeightCase& c = GetParam();
  const Status s = check_node_weights<double>(c.a1, c.a2, 3);
  if (c.message == nullptr) {
    EXPECT_TRUE(s.ok());
    return;
  }
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, c.message);
  if (std::isnan(c.value))
    EXPECT_TRUE(std::isnan(s.error().a));
  else
    EXPECT_EQ(s.error().a, c.value);
}

constexpr const char* kLen = kSampleWeights;
constexpr const char* kPos = "a_at_t returned a weight {a}; every weight must be finite and > 0";

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeWeightChecks,
    ::testing::Values(
        WeightCase{"Valid", {1, 2, 3}, {0.5, 0.5, 0.5}, nullptr, 0},
        WeightCase{"PositiveSubnormalPasses", {1, 4.9e-324, 1}, {1, 1, 1}, nullptr, 0},
        WeightCase{"ShortSecond", {1, 1, 1}, {1, 1}, kLen, 2},
        WeightCase{"LongFirstBeforeValues", {0, 1, 1, 1}, {1, 1, 1}, kLen, 4},
        WeightCase{"Zero", {1, 0, 1}, {1, 1, 1}, kPos, 0},
        WeightCase{"NegativeInSecond", {1, 1, 1}, {1, -2, 1}, kPos, -2},
        WeightCase{"NaN", {1, 1, kNaN}, {1, 1, 1}, kPos, kNaN},
        WeightCase{"FirstSampleScannedFirst", {1, 1, kInf}, {-1, 1, 1}, kPos, kInf}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvane
