// Edge-weight derivatives: the derivative of the fourth-order Magnus generator
// against the difference of two dense generators (the generator is affine in
// one weight when both samples move by E, so a unit difference is exact), the
// rank-one products, the edge list, and the pair checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "csr_fixtures.hpp"
#include "dense_reference.hpp"
#include "magnus/edge_weight_sensitivity.hpp"

namespace quorvane {
namespace {

using testing::Dense;
using testing::Real;

// Six nodes: the size of the weight matrices, Laplacians and test vectors below.
constexpr std::size_t kN = 6;

// Dense Laplacian of a weight matrix: off-diagonal entries are -w_ij, each diagonal entry is its
// row sum, and zero weights are skipped.
std::vector<std::vector<double>> laplacian_of(const std::vector<std::vector<double>>& w) {
  std::vector<std::vector<double>> l(w.size(), std::vector<double>(w.size(), 0.0));
  for (std::size_t i = 0; i < w.size(); ++i)
    for (std::size_t j = 0; j < w.size(); ++j)
      if (i != j && w[i][j] != 0.0) {
        l[i][j] = -w[i][j];
        l[i][i] += w[i][j];
      }
  return l;
}

// A ring plus one chord with weights drawn from seed.
std::vector<std::vector<double>> ring_weights(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.3, 2.0);
  std::vector<std::vector<double>> w(kN, std::vector<double>(kN, 0.0));
  for (std::size_t i = 0; i < kN; ++i) w[i][(i + 1) % kN] = w[(i + 1) % kN][i] = u(rng);
  w[0][3] = w[3][0] = u(rng);
  return w;
}

Dense dense(const std::vector<std::vector<double>>& a) {
  Dense m(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) m(i, j) = a[i][j];
  return m;
}

// -(tau/2)(L1 + L2) + (sqrt(3)/12) tau^2 (L2 L1 - L1 L2).
Dense omega(const Dense& l1, const Dense& l2, Real tau) {
  // The coefficient √3/12 · tau² is formed in long double, matching the precision of the Dense
  // reference.
  const Real c = std::sqrt(3.0L) / 12.0L * tau * tau;
  return plus(scaled(plus(l1, l2), -tau / 2), scaled(plus(l2 * l1, scaled(l1 * l2, -1.0L)), c));
}

// The Laplacian of a unit-weight edge i–j. Adding it to a Laplacian raises that pair's weight by
// 1, whether or not the pair was already an edge.
Dense e_matrix(std::size_t i, std::size_t j) {
  Dense e(kN);
  e(i, i) = e(j, j) = 1.0L;
  e(i, j) = e(j, i) = -1.0L;
  return e;
}

TEST(EdgeWeightSensitivity, GeneratorDerivativeMatchesTheDifferenceOfGenerators) {
  const auto w1 = ring_weights(1), w2 = ring_weights(2);  // two samples, same ring, other weights
  const Laplacian<double> l1 = testing::dense_csr(laplacian_of(w1)), l2 = testing::dense_csr(laplacian_of(w2));
  const Dense d1 = dense(laplacian_of(w1)), d2 = dense(laplacian_of(w2));
  // Edges, a chord, a pair that is no edge, and a swapped pair.
  const EdgeWeightSensitivity sens({{0, 1}, {3, 0}, {1, 4}, {5, 2}, {4, 5}});
  std::mt19937_64 rng(3);
  std::normal_distribution<double> g;
  std::vector<double> v(kN), out(kN), a(kN), b(kN), c(kN);
  for (double& x : v) x = g(rng);
  for (const double tau : {0.05, 0.4}) {
    for (std::uint64_t k = 0; k < sens.n_params(); ++k) {
      const auto [i, j] = sens.params()[k];
      ASSERT_TRUE(sens.apply_param_deriv(k, l1, l2, tau, v, out, a, b, c).ok());
      const Dense e = e_matrix(i, j);
      // Adding E to both samples cancels the E² terms inside the commutator, so this difference of
      // generators equals the derivative exactly.
      const Dense diff = plus(omega(plus(d1, e), plus(d2, e), tau), scaled(omega(d1, d2, tau), -1.0L));
      const std::vector<Real> want = testing::apply(diff, testing::widen(v));
      // The reference is computed in the wider Real type, so 1e-13 leaves room only for rounding
      // in the double-precision kernel.
      EXPECT_LT(testing::max_rel_diff(out, want), 1e-13) << "tau " << tau << " pair " << i << "," << j;
    }
  }
}

TEST(EdgeWeightSensitivity, RankOneProductsAreOrientationFree) {
  const std::vector<double> v = {0.5, -1.25, 2.0, 3.5};
  std::vector<double> out(4, 7.0), swapped(4);
  // For the pair (1, 3) the result is E v = (0, v1 - v3, 0, v3 - v1) = (0, -1.25 - 3.5, 0, 4.75).
  // The buffer starts at 7.0, so the zeros show that every entry is written.
  ASSERT_TRUE(apply_edge_weight_deriv(1, 3, v, out).ok());
  EXPECT_EQ(out, (std::vector<double>{0.0, -4.75, 0.0, 4.75}));
  ASSERT_TRUE(apply_edge_weight_deriv(3, 1, v, swapped).ok());
  EXPECT_EQ(out, swapped);

  // -E y as the two entries the quadrature routine takes.
  const EdgeWeightSensitivity sens({{1, 3}, {3, 1}});
  for (std::uint64_t k = 0; k < 2; ++k) {
    // param_deriv returns -E y as two entries with the smaller index first, for both (1, 3) and
    // (3, 1), which gives 4.75 at node 1 and -4.75 at node 3.
    const Result<graph_frechet::ParamDeriv> d = sens.param_deriv(k, v);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->count, 2u);
    EXPECT_EQ(d->index[0], 1u);
    EXPECT_EQ(d->index[1], 3u);
    EXPECT_EQ(d->value[0], 4.75);
    EXPECT_EQ(d->value[1], -4.75);
  }
}

TEST(EdgeWeightSensitivity, AllEdgesOnceInRowOrder) {
  const Graph<double> g =
      Graph<double>::from_edges(5, std::vector<EdgeTriplet<double>>{{3, 1, 1.0}, {0, 4, 2.0}, {1, 0, 0.5}, {2, 4, 1.5}})
          .value();
  // Each edge appears once, smaller endpoint first, sorted by that endpoint: (3, 1) becomes (1, 3)
  // and (1, 0) becomes (0, 1). A graph with no edges gives an empty list.
  EXPECT_EQ(all_edge_pairs(g), (std::vector<IndexPair>{{0, 1}, {0, 4}, {1, 3}, {2, 4}}));
  EXPECT_TRUE(all_edge_pairs(Graph<double>::from_edges(3, {}).value()).empty());
}

// An invalid request: the pairs, the parameter index asked for, and the expected error text and
// reported value.
struct PairCase {
  std::vector<IndexPair> params;
  std::uint64_t k;
  const char* text;
  double value;
};

TEST(EdgeWeightSensitivity, PairChecksInOrder) {
  const Laplacian<double> l = testing::dense_csr(laplacian_of(ring_weights(1)));
  // The checks run in order. First the parameter index against the number of pairs (1 of 1). Then
  // each endpoint against the node count, reporting the first one out of range, and this happens
  // even when both endpoints are equal. Last comes the self-loop, which reports the node.
  const std::vector<PairCase> cases = {
      {{{0, 1}}, 1, "the parameter index is beyond the pairs given", 1.0},
      {{{0, kN}}, 0, kPairBeyondGraph, static_cast<double>(kN)},
      {{{kN + 3, 2}}, 0, kPairBeyondGraph, static_cast<double>(kN + 3)},
      {{{kN, kN}}, 0, kPairBeyondGraph, static_cast<double>(kN)},  // before self-loop
      {{{4, 4}}, 0, kPairOfOneNode, 4.0},
  };
  std::vector<double> v(kN, 1.0), out(kN), a(kN), b(kN), c(kN);
  for (const PairCase& pc : cases) {
    const EdgeWeightSensitivity sens(pc.params);
    const Status applied = sens.apply_param_deriv(pc.k, l, l, 0.1, v, out, a, b, c);
    const Result<graph_frechet::ParamDeriv> sparse = sens.param_deriv(pc.k, v);
    ASSERT_FALSE(applied.ok()) << pc.text;
    ASSERT_FALSE(sparse.ok()) << pc.text;
    // The dense product and the sparse form must fail the same way, with the same kind, text and
    // value.
    for (const CoreError& e : {applied.error(), sparse.error()}) {
      EXPECT_EQ(e.kind, ErrorKind::DomainViolation);
      EXPECT_STREQ(e.text, pc.text);
      EXPECT_EQ(e.a, pc.value);
    }
  }
  // The standalone rank-one product also rejects a pair made of a single node.
  const Status direct = apply_edge_weight_deriv(2, 2, v, out);
  ASSERT_FALSE(direct.ok());
  EXPECT_STREQ(direct.error().text, kPairOfOneNode);
}

}  // namespace
}  // namespace quorvane
