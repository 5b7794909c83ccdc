// The small dense exponential, the Chebyshev and Lanczos plans, the three
// exponential engines against a long-double dense reference, and the
// implicit-Euler CG caps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "csr_fixtures.hpp"
#include "dense_reference.hpp"
#include "foundation/error_kind.hpp"
#include "foundation/grid_batched.hpp"
#include "graph/expm_small.hpp"
#include "graph/graph_batched.hpp"
#include "graph/graph_krylov.hpp"
#include "graph/implicit_euler.hpp"
#include "random_vectors.hpp"

namespace quorvane {
namespace {

using testing::Dense;
using testing::dense_csr;
using testing::normal_values;
using testing::Real;

// A Laplacian operator that counts its applications; without a stored
// diagonal, so the implicit path builds its preconditioner by n applications.
struct CountingOperator {
  const Laplacian<double>* l;
  mutable std::atomic<std::uint64_t> applications{0};
  std::uint64_t dim() const { return l->n_nodes; }
  double spectral_bound() const { return l->rho_bar; }
  void apply(std::span<const double> x, std::span<double> y) const {
    ++applications;
    l->matvec(x, y);
  }
};

Dense to_dense(const Laplacian<double>& l) {
  Dense d(l.n_nodes);
  for (std::uint64_t i = 0; i < l.n_nodes; ++i)
    for (std::uint64_t j = l.row_ptr[i]; j < l.row_ptr[i + 1]; ++j) d(i, l.col_idx[j]) += l.vals[j];
  return d;
}

// Weighted random graph Laplacian with n nodes.
Laplacian<double> random_laplacian(std::uint32_t n, unsigned seed, double scale = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> w(0.2, 2.0);
  std::vector<EdgeTriplet<double>> edges;
  for (std::uint32_t i = 0; i + 1 < n; ++i) edges.push_back({i, i + 1, scale * w(rng)});
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 2; j < n; ++j)
      if (rng() % 6 == 0) edges.push_back({i, j, scale * w(rng)});
  return laplacian_from_graph(Graph<double>::from_edges(n, edges).value(), false);
}

double rel_error(const std::vector<double>& got, const Laplacian<double>& l, double tau, const std::vector<double>& v) {
  const Dense e = testing::expm(testing::scaled(to_dense(l), -static_cast<Real>(tau)));
  const std::vector<Real> want = testing::apply(e, testing::widen(v));
  Real num = 0, den = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    num += (got[i] - want[i]) * (got[i] - want[i]);
    den += want[i] * want[i];
  }
  return static_cast<double>(std::sqrt(num / den));
}

// ---- small dense exponential --------------------------------------------------------

TEST(ExpmSmallDense, PadeScalingThresholds) {
  EXPECT_EQ(pade13_scaling(0.0), 0);
  EXPECT_EQ(pade13_scaling(5.371920351148152), 0);
  EXPECT_EQ(pade13_scaling(6.0), 1);
  EXPECT_EQ(pade13_scaling(10.743840702296303), 1);
  EXPECT_EQ(pade13_scaling(100.0), 5);
  EXPECT_EQ(pade13_scaling(std::numeric_limits<double>::infinity()), 63);
}

TEST(ExpmSmallDense, ZeroBlockAndOneByOne) {
  Coef18 a{}, b{};
  a.fill(3.0);
  b.fill(0.5);
  for (const auto& [tau, k] : {std::pair{1.0, std::size_t{0}}, std::pair{0.0, std::size_t{7}}}) {
    const Small18 e = expm_small_dense(a, b, tau, k).value();
    // P = Q = b0 I, so E = (b0 I)^-1 (b0 I): the identity up to the rounding of 1/b0.
    for (std::size_t i = 0; i < kSmallDim; ++i)
      for (std::size_t j = 0; j < kSmallDim; ++j)
        EXPECT_NEAR(e[i * kSmallDim + j], i == j ? 1.0 : 0.0, 2.3e-16) << i << "," << j;
  }
  for (double tau : {0.1, 1.0, 7.5}) {
    const Small18 e = expm_small_dense(a, b, tau, 1).value();
    // Squaring (s = 5 at tau = 7.5) multiplies the relative error of the Padé step.
    EXPECT_NEAR(e[0], std::exp(-3.0 * tau), 3e-14 * std::exp(-3.0 * tau)) << tau;
    EXPECT_EQ(e[1], 0.0);
  }
}

TEST(ExpmSmallDense, TridiagonalBlocksMatchDenseReference) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> U(0.0, 3.0);
  for (std::size_t k : {2u, 5u, 12u, 18u}) {
    for (double tau : {0.05, 1.0, 40.0}) {  // 40 forces several squarings
      Coef18 a{}, b{};
      for (std::size_t j = 0; j < k; ++j) {
        a[j] = U(rng);
        b[j] = U(rng) * 0.5;
      }
      const Small18 e = expm_small_dense(a, b, tau, k).value();
      Dense t(k);
      for (std::size_t j = 0; j < k; ++j) t(j, j) = -tau * a[j];
      for (std::size_t j = 0; j + 1 < k; ++j) t(j, j + 1) = t(j + 1, j) = -tau * b[j + 1];
      const Dense ref = testing::expm(t);
      Real scale = 0;
      for (Real v : ref.a) scale = std::max(scale, std::abs(v));
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) {
          EXPECT_NEAR(e[i * kSmallDim + j], static_cast<double>(ref(i, j)), 1e-12 * static_cast<double>(scale) + 1e-300)
              << "k=" << k << " tau=" << tau;
          EXPECT_NEAR(e[i * kSmallDim + j], e[j * kSmallDim + i], 1e-13 * static_cast<double>(scale) + 1e-300);
        }
    }
  }
}

TEST(ExpmSmallDense, PivotingPrefersTheLowerOfEqualRowsAndRefusesSingular) {
  // Column 0 holds equal magnitudes in rows 0 and 1; the lower row is taken as
  // pivot, which changes nothing in exact arithmetic: the inverse is exact here.
  Small18 q{};
  for (std::size_t i = 0; i < kSmallDim; ++i) q[i * kSmallDim + i] = 1.0;
  q[0] = 2.0;
  q[1] = 1.0;
  q[kSmallDim] = -2.0;
  q[kSmallDim + 1] = 3.0;
  const Small18 inv = mat_inv_lu(q).value();
  Small18 prod;
  small_product(q, inv, prod);
  for (std::size_t i = 0; i < kSmallDim; ++i)
    for (std::size_t j = 0; j < kSmallDim; ++j) EXPECT_NEAR(prod[i * kSmallDim + j], i == j ? 1.0 : 0.0, 1e-15);

  Small18 singular{};
  for (std::size_t i = 0; i < kSmallDim; ++i) singular[i * kSmallDim + i] = 1.0;
  singular[5 * kSmallDim + 5] = 1e-20;
  const Result<Small18> r = mat_inv_lu(singular);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, "a small matrix of the step is near-singular");
  EXPECT_EQ(r.error().a, 0.0);
}

// ---- plans ----------------------------------------------------------------------------

struct DegreeCase {
  double alpha, tol;
  std::uint32_t degree;
};

TEST(ChebyshevPlan, DegreeTable) {
  // At alpha = 200 the first-term rule's 91 leaves a tail of 1.35 tol; 92 bounds it.
  for (const DegreeCase& c : {DegreeCase{0.0, 1e-10, 3}, DegreeCase{1e-301, 1e-10, 3}, DegreeCase{1.0, 1e-10, 10},
                              DegreeCase{10.0, 1e-10, 23}, DegreeCase{200.0, 1e-10, 92}, DegreeCase{1.0, 1e-6, 7},
                              DegreeCase{10.0, 1e-6, 17}})
    EXPECT_EQ(chebyshev_degree(c.alpha, c.tol), c.degree) << "alpha=" << c.alpha << " tol=" << c.tol;
  // A tighter tol never lowers the degree, and no alpha goes beyond 200.
  for (double alpha : {0.3, 3.0, 30.0, 150.0, 200.0, 1e6}) {
    std::uint32_t previous = 0;
    for (double tol : {1e-2, 1e-6, 1e-10, 1e-14, 1e-300}) {
      const std::uint32_t d = chebyshev_degree(alpha, tol);
      EXPECT_GE(d, previous);
      EXPECT_LE(d, 200u);
      previous = d;
    }
  }
}

// e^-alpha I_k(alpha) by its power series in long double, independent of the
// engine's double-precision series.
long double scaled_bessel_i(int k, long double alpha) {
  const long double x = alpha / 2;
  long double term = 1.0L;
  for (int i = 1; i <= k; ++i) term *= x / i;
  long double sum = term;
  for (int j = 1; j < 5000; ++j) {
    term *= x * x / (static_cast<long double>(j) * (j + k));
    sum += term;
    if (term < sum * 1e-22L) break;
  }
  return sum * std::exp(-alpha);
}

// The chosen degree bounds the whole truncation error 2 e^-alpha sum_{k>d}
// I_k(alpha), the sup-norm error of the series on [-1, 1], by tol.
TEST(ChebyshevPlan, DegreeBoundsTheWholeSeriesTail) {
  for (double alpha : {0.5, 5.0, 50.0, 84.0, 120.0, 160.0, 199.0, 200.0}) {
    for (double tol : {1e-3, 1e-6, 1e-10, 1e-14}) {
      const std::uint32_t d = chebyshev_degree(alpha, tol);
      ASSERT_LT(d, 200u) << alpha;
      long double tail = 0.0L;
      for (std::uint32_t k = d + 1; k < d + 600; ++k) tail += 2.0L * scaled_bessel_i(static_cast<int>(k), alpha);
      EXPECT_LE(static_cast<double>(tail), tol) << "alpha=" << alpha << " tol=" << tol << " degree=" << d;
    }
  }
}

TEST(ChebyshevPlan, SubSteps) {
  const ChebyshevPlan three = chebyshev_plan(225.0, 0.0, 4.0, 1e-10).value();  // z_total = 450
  EXPECT_EQ(three.substeps, 3u);
  EXPECT_EQ(three.alpha, 150.0);
  EXPECT_EQ(three.degree, chebyshev_degree(150.0, 1e-10 / 3.0));  // tol shared by the sub-steps
  EXPECT_EQ(chebyshev_plan(100.0, 0.0, 4.0, 1e-10).value().substeps, 1u);  // z_total = 200
  // Below zero the sub-steps also keep the growth tau_s |lo| <= 5, and the
  // degree is for tol / s shrunk by that growth: z_total = 225 would take 2
  // sub-steps, tau |lo| = 150 takes 30.
  const ChebyshevPlan grow = chebyshev_plan(75.0, -2.0, 4.0, 1e-10).value();
  EXPECT_EQ(grow.substeps, 30u);
  EXPECT_EQ(grow.alpha, 7.5);
  EXPECT_EQ(grow.degree, chebyshev_degree(7.5, 1e-10 / 30.0 * std::exp(-5.0)));
  EXPECT_EQ(chebyshev_plan(1.0, -2.0, 4.0, 1e-10).value().substeps, 1u);

  // The largest count, 2^32 - 1 sub-steps, is planned; one more is refused
  // with t * (rho - lo), as are a product that overflows and a growth count
  // beyond it.
  const double limit = 400.0 * 4294967295.0;
  EXPECT_EQ(chebyshev_plan(limit, 0.0, 1.0, 1e-10).value().substeps, 4294967295u);
  struct Refused {
    double tau, lo, rho, value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Refused& r : {Refused{std::nextafter(limit, inf), 0.0, 1.0, std::nextafter(limit, inf)},
                           Refused{1e300, 0.0, 1e300, std::numeric_limits<double>::max()},
                           Refused{5.0 * 4294967296.0, -1.0, 0.0, 5.0 * 4294967296.0}}) {
    const Result<ChebyshevPlan> p = chebyshev_plan(r.tau, r.lo, r.rho, 1e-10);
    ASSERT_FALSE(p.ok()) << r.tau;
    EXPECT_STREQ(p.error().text, kChebyshevRangeText);
    // A product beyond the doubles is reported as the largest double: the
    // refusal is of a finite time, never of non-finite input.
    EXPECT_EQ(p.error().a, r.value);
    EXPECT_EQ(classify_core_error(p.error()).kind, ReportKind::OutOfDomain);
  }
  (void)inf;
}

TEST(ChebyshevPlan, ExpansionFloor) {
  // Gershgorin lower bounds: a graph Laplacian's rows sum to zero; a row that
  // stores one column twice adds its parts on the diagonal and its magnitudes
  // off it.
  EXPECT_EQ(gershgorin_lower_bound(dense_csr({{1, -1, 0}, {-1, 2, -1}, {0, -1, 1}})), 0.0);
  EXPECT_EQ(gershgorin_lower_bound(dense_csr({{1, 2, 0}, {2, 1, 2}, {0, 2, 1}})), -3.0);
  // Rounding-level negative bounds keep the interval [0, rho]; others are taken.
  EXPECT_EQ(expansion_floor(-0.9e-9 * 4.0, 4.0), 0.0);
  EXPECT_EQ(expansion_floor(-2e-9 * 4.0, 4.0), -8e-9);
  EXPECT_EQ(expansion_floor(0.5, 4.0), 0.0);
  // Combinatorial and normalized Laplacians are positive semidefinite by
  // construction: floor 0 even where a normalized row is not dominant (a star).
  std::vector<EdgeTriplet<double>> star;
  for (std::uint32_t j = 1; j < 6; ++j) star.push_back({0, j, 1.0});
  const Laplacian<double> nrm = laplacian_from_graph(Graph<double>::from_edges(6, star).value(), true);
  EXPECT_LT(gershgorin_lower_bound(nrm), -1.0);
  EXPECT_EQ(laplacian_floor(nrm), 0.0);
  const Laplacian<double> general = dense_csr({{1, 2, 0}, {2, 1, 2}, {0, 2, 1}});
  EXPECT_EQ(laplacian_floor(general), -3.0);
  EXPECT_EQ(GraphKrylovChernoff::create(share_laplacian(general), ExpmvPath{}, 1e-10).value().spectral_width(), 8.0);
}

TEST(LanczosPlan, ChoiceOfDimensionAndSubSteps) {
  // covers: whether every sub-step stays within its row's theta.  From z of
  // about 8e8 a row with its count clamped at 2^32 - 1 is the cheapest: at
  // 1e9 the row m = 3 (sub-steps of 0.23 for theta_3 = 1.4e-5), at 4e9 the
  // row m = 4; at 1e15 every row is skipped.
  const std::vector<std::tuple<double, std::uint32_t, std::uint32_t, bool>> cases = {
      {0.0, 1, 1, true},          {0.5, 14, 1, true},          {1.0, 18, 1, true},
      {20.0, 18, 19, true},       {1e8, 18, 91659029, true},   {1e9, 3, 4294967295u, false},
      {4e9, 4, 4294967295u, false}, {1e15, 18, 1, false}};
  for (const auto& [z, m, s, covers] : cases) {
    const LanczosChoice c = lanczos_choice(z);
    EXPECT_EQ(c.m, m) << z;
    EXPECT_EQ(c.s, s) << z;
    EXPECT_EQ(lanczos_choice_covers(z, c), covers) << z;
  }
}

// ---- engines -----------------------------------------------------------------------------

ExpmvPath cheb() { return {ExpmvPath::Tag::Chebyshev, 0, 0, std::nullopt}; }
ExpmvPath lanczos(std::uint32_t m_max = 18) { return {ExpmvPath::Tag::Lanczos, m_max, 0, std::nullopt}; }
ExpmvPath implicit(std::uint64_t steps, std::optional<std::uint64_t> cap = std::nullopt) {
  return {ExpmvPath::Tag::Implicit, 0, steps, cap};
}

std::vector<double> run(const Laplacian<double>& l, ExpmvPath path, double tol, const std::vector<double>& v,
                        double tau, std::size_t dst_len = 0) {
  const GraphKrylovChernoff k = GraphKrylovChernoff::create(share_laplacian(l), path, tol).value();
  std::vector<double> out(dst_len ? dst_len : v.size(), -1.0);
  ScratchPool<double> pool;
  const Status s = k.apply(v, out, tau, pool);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
  return out;
}

TEST(KrylovEngines, MatchDenseExponentialIncludingSubSteps) {
  const Laplacian<double> l = random_laplacian(40, 3);
  const std::vector<double> v = normal_values<double>(40, 4);
  // rho is about 30, so tau = 20 gives Chebyshev z_total ~ 300 (two sub-steps)
  // and Lanczos ~600/1.091 sub-steps.
  for (double tau : {0.01, 0.5, 3.0, 20.0}) {
    EXPECT_LT(rel_error(run(l, cheb(), 1e-12, v, tau), l, tau, v), 1e-10) << tau;
    EXPECT_LT(rel_error(run(l, lanczos(), 1e-12, v, tau), l, tau, v), 1e-10) << tau;
  }
  EXPECT_GT(chebyshev_plan(20.0, 0.0, l.rho_bar, 1e-12).value().substeps, 1u);
  // Normalized Laplacian, looser Chebyshev tolerance: the error follows tol.
  const Laplacian<double> nrm = laplacian_from_graph(Graph<double>::cycle(25).value(), true);
  const std::vector<double> w = normal_values<double>(25, 5);
  EXPECT_LT(rel_error(run(nrm, cheb(), 1e-6, w, 2.0), nrm, 2.0, w), 1e-6);
}

TEST(KrylovEngines, ImplicitPathConvergesAtFirstOrder) {
  const Laplacian<double> l = random_laplacian(30, 7);
  const std::vector<double> v = normal_values<double>(30, 8);
  double previous = 0;
  for (std::uint64_t steps : {10u, 20u, 40u, 80u}) {
    const double err = rel_error(run(l, implicit(steps), 1e-13, v, 0.5), l, 0.5, v);
    if (previous > 0) {
      EXPECT_NEAR(previous / err, 2.0, 0.15) << steps;
    }
    previous = err;
  }
}

TEST(KrylovEngines, TrivialCases) {
  const Laplacian<double> l = random_laplacian(20, 9);
  const std::vector<double> v = normal_values<double>(20, 10);
  // t = 0: exact on Chebyshev and implicit, up to rounding on Lanczos.
  EXPECT_EQ(run(l, cheb(), 1e-10, v, 0.0), v);
  EXPECT_EQ(run(l, cheb(), 1e-10, v, -0.0), v);
  EXPECT_EQ(run(l, implicit(5), 1e-10, v, 0.0), v);
  const std::vector<double> lz = run(l, lanczos(), 1e-10, v, 0.0);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(lz[i], v[i], 1e-15 * std::abs(v[i]) + 1e-300);
  // Zero vector: zeros on every path.
  const std::vector<double> zero(20, 0.0);
  for (ExpmvPath p : {cheb(), lanczos(), implicit(3)}) EXPECT_EQ(run(l, p, 1e-10, zero, 1.0), zero);
  // Zero operator (a graph without edges, rho = 0): the input on every path.
  const Laplacian<double> none = laplacian_from_graph(*zero_edge_graph(20).value(), false);
  EXPECT_EQ(run(none, cheb(), 1e-10, v, 5.0), v);
  EXPECT_EQ(run(none, implicit(4), 1e-10, v, 5.0), v);
  const std::vector<double> ln = run(none, lanczos(), 1e-10, v, 5.0);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(ln[i], v[i], 1e-15 * std::abs(v[i]));
  // A longer dst ends with zeros; -0 results arrive as +0.
  const std::vector<double> long_out = run(l, cheb(), 1e-10, v, 0.3, 25);
  for (std::size_t i = 20; i < 25; ++i) EXPECT_EQ(long_out[i], 0.0);
  std::vector<double> negzero(20, -0.0);
  for (double x : run(l, cheb(), 1e-10, negzero, 0.0)) EXPECT_FALSE(std::signbit(x));
}

TEST(KrylovEngines, LanczosOnMultipleOfIdentityBreaksDownAtOnce) {
  std::vector<std::vector<double>> a(6, std::vector<double>(6, 0.0));
  for (int i = 0; i < 6; ++i) a[i][i] = 2.5;
  const Laplacian<double> l = dense_csr(a);
  const std::vector<double> v = normal_values<double>(6, 1);
  CountingOperator op{&l};
  const std::vector<double> y = [&] {
    std::vector<double> out(6);
    ScratchPool<double> pool;
    EXPECT_TRUE(lanczos_expmv(op, v, out, 1.3, 18, pool).ok());
    return out;
  }();
  const LanczosChoice ch = lanczos_choice(2.5 * 1.3);
  EXPECT_EQ(op.applications.load(), ch.s);  // one application per sub-step: breakdown at j = 0
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(y[i], std::exp(-2.5 * 1.3) * v[i], 1e-14 * std::abs(v[i]));
}

TEST(KrylovEngines, LanczosDimensionCaps) {
  const Laplacian<double> l = random_laplacian(30, 12);
  const std::vector<double> v = normal_values<double>(30, 13);
  // m_max = 0 gives zeros (the Python layer refuses it); m_max = 1 one
  // application per sub-step; m_max above 18 acts as 18; n < m caps at n.
  EXPECT_EQ(run(l, lanczos(0), 1e-10, v, 1.0), std::vector<double>(30, 0.0));
  for (std::uint32_t m_max : {1u, 18u, 40u}) {
    CountingOperator op{&l};
    std::vector<double> out(30);
    ScratchPool<double> pool;
    ASSERT_TRUE(lanczos_expmv(op, v, out, 1.0, m_max, pool).ok());
    const LanczosChoice ch = lanczos_choice(l.rho_bar * 1.0);
    EXPECT_EQ(op.applications.load(), static_cast<std::uint64_t>(std::min<std::uint32_t>(m_max, 18)) * ch.s);
  }
  EXPECT_EQ(run(l, lanczos(40), 1e-10, v, 1.0), run(l, lanczos(18), 1e-10, v, 1.0));
  const Laplacian<double> small = random_laplacian(4, 14);
  const std::vector<double> w = normal_values<double>(4, 15);
  EXPECT_LT(rel_error(run(small, lanczos(), 1e-10, w, 0.7), small, 0.7, w), 1e-13);
}

TEST(KrylovEngines, Errors) {
  const Laplacian<double> l = random_laplacian(10, 16);
  const LaplacianHandle<double> h = share_laplacian(l);
  for (double tol : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const Result<GraphKrylovChernoff> r = GraphKrylovChernoff::create(h, cheb(), tol);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, "tol must be finite and > 0");
  }
  EXPECT_TRUE(GraphKrylovChernoff::create(h, cheb(), 5e-324).ok());
  const GraphKrylovChernoff k = GraphKrylovChernoff::create(h, cheb(), 1e-10).value();
  std::vector<double> v = normal_values<double>(10, 17), out(10);
  ScratchPool<double> pool;
  for (double tau : {-1e-300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const Status s = k.apply(v, out, tau, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
  }
  // Sub-step counts beyond 2^32 - 1 are refused before any work, with t * rho
  // (n = 25 > 18: the Lanczos space is not the whole space).
  const Laplacian<double> big = random_laplacian(25, 20);
  const LaplacianHandle<double> hb = share_laplacian(big);
  const std::vector<double> w = normal_values<double>(25, 21);
  std::vector<double> w_out(25);
  for (ExpmvPath p : {cheb(), lanczos()}) {
    const GraphKrylovChernoff engine = GraphKrylovChernoff::create(hb, p, 1e-10).value();
    CountingOperator op{&big};
    const double tau = 1e15 / big.rho_bar;
    const Status s = engine.apply_with(op, w, w_out, tau, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().a, tau * big.rho_bar);
    EXPECT_EQ(op.applications.load(), 0u);
  }
  const GraphKrylovChernoff lz = GraphKrylovChernoff::create(h, lanczos(), 1e-10).value();
  v[3] = std::numeric_limits<double>::quiet_NaN();
  for (const GraphKrylovChernoff* engine : {&k, &lz}) {
    const Status s = engine->apply(v, out, 2.0, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, kAllFiniteMessage);
    EXPECT_TRUE(std::isnan(s.error().a));
  }
}

// Scaling A by 2^k and tau by 2^-k scales every product exactly, so nothing
// changes: the Lanczos recurrence stops at b <= 1e-15 rho, not at an absolute
// 1e-14 (which an operator of norm 1e-18 met at once).
TEST(KrylovEngines, PowerOfTwoScalingChangesNothing) {
  const Laplacian<double> l = random_laplacian(20, 18);
  const std::vector<double> v = normal_values<double>(20, 19);
  for (ExpmvPath p : {lanczos(), cheb()}) {
    const std::vector<double> base = run(l, p, 1e-10, v, 0.9);
    for (int e : {-60, 60}) {
      Laplacian<double> scaled = l;
      for (double& x : scaled.vals) x = std::ldexp(x, e);
      scaled.rho_bar = std::ldexp(l.rho_bar, e);
      EXPECT_EQ(run(scaled, p, 1e-10, v, std::ldexp(0.9, -e)), base) << e;
    }
  }
  EXPECT_LT(rel_error(run(l, lanczos(), 1e-10, v, 0.9), l, 0.9, v), 1e-13);
}

// ---- the end of a state below the doubles ----------------------------------------------

// tridiag(-1, 3, -1) on 12 nodes, stored as a general symmetric matrix: its
// Gershgorin bound 1 proves it positive definite, and lambda_min = 3 -
// 2 cos(pi / 13) = 1.0585, so exp(-t A) v of unit data leaves the doubles
// (2^-1074 = e^-744.4) near t = 704.
Laplacian<double> decaying_chain() {
  std::vector<std::vector<double>> a(12, std::vector<double>(12, 0.0));
  for (std::size_t i = 0; i < 12; ++i) {
    a[i][i] = 3.0;
    if (i + 1 < 12) a[i][i + 1] = a[i + 1][i] = -1.0;
  }
  return dense_csr(a);
}

std::vector<double> chain_data() {
  std::vector<double> v(12);
  for (std::size_t i = 0; i < 12; ++i) {
    const double x = static_cast<double>(i);
    v[i] = std::sin(0.7 * x + 0.3) + 0.1 * x;
  }
  return v;
}

// The operator applications and the result of one call with the given bounds.
std::pair<std::uint64_t, std::vector<double>> counted_expmv(const Laplacian<double>& l, ExpmvPath path,
                                                            SpectrumBounds bounds, const std::vector<double>& v,
                                                            double t) {
  CountingOperator op{&l};
  std::vector<double> out(v.size(), -1.0);
  ScratchPool<double> pool;
  const Status s = krylov_expmv(op, path, 1e-10, bounds, v, out, t, pool);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
  return {op.applications.load(), out};
}

bool all_positive_zeros(const std::vector<double>& y) {
  return std::all_of(y.begin(), y.end(), [](double x) { return x == 0.0 && !std::signbit(x); });
}

// Per path: a time whose computed result is a subnormal, and one at which it
// is exact zeros.  The Lanczos result follows exp(-t A); the Chebyshev one is
// accurate to tol |v| per call and decays by about tol / s per sub-step; the
// 2000 implicit sub-steps divide by 1 + u lambda_min each.
struct EarlyEndCase {
  const char* name;
  ExpmvPath path;
  double t_subnormal;
  double t_zero;
};
class EarlyEnd : public ::testing::TestWithParam<EarlyEndCase> {};

// Ten times the time costs no more than the time at which the result is
// already zeros (without the end, Lanczos would cost 3.7 times as much at
// 10 * 800 and Chebyshev 10 times as much at 10 * 4000).
TEST_P(EarlyEnd, TenTimesTheTimeCostsNoMoreOnceTheResultIsZeros) {
  const EarlyEndCase& c = GetParam();
  const Laplacian<double> l = decaying_chain();
  const SpectrumBounds bounds{0.0, laplacian_growth_rate(l)};
  const std::vector<double> v = chain_data();
  const auto [at_zero, y] = counted_expmv(l, c.path, bounds, v, c.t_zero);
  const auto [later, y_later] = counted_expmv(l, c.path, bounds, v, 10.0 * c.t_zero);
  EXPECT_TRUE(all_positive_zeros(y));
  EXPECT_TRUE(all_positive_zeros(y_later));
  EXPECT_LE(later, at_zero + at_zero / 4);
  // The full run gives those zeros too.
  EXPECT_EQ(counted_expmv(l, c.path, SpectrumBounds{}, v, c.t_zero).second, y);
}

// Down to a subnormal result, the numbers are those of the full run bit for
// bit: the end never comes while the result is a double.
TEST_P(EarlyEnd, ResultsThatAreDoublesAreTheFullRunsBitForBit) {
  const EarlyEndCase& c = GetParam();
  const Laplacian<double> l = decaying_chain();
  const SpectrumBounds bounds{0.0, laplacian_growth_rate(l)};
  const std::vector<double> v = chain_data();
  for (double t : {0.1 * c.t_subnormal, c.t_subnormal}) {
    const std::vector<double> y = counted_expmv(l, c.path, bounds, v, t).second;
    EXPECT_EQ(y, counted_expmv(l, c.path, SpectrumBounds{}, v, t).second) << t;
    EXPECT_FALSE(all_positive_zeros(y)) << t;
  }
  const std::vector<double> tiny = counted_expmv(l, c.path, bounds, v, c.t_subnormal).second;
  for (double x : tiny) EXPECT_LT(std::abs(x), std::numeric_limits<double>::min());
}

// In a block the columns end on their own: at t = 2125 on the Chebyshev path
// the data scaled by 1e-300 end early with zeros, the data themselves give a
// subnormal result and the data scaled by 1e300 a normal one; each column has
// the numbers of its single-column run, whatever the thread budget.
TEST(EarlyEnd, BatchedColumnsEndOnTheirOwnForEveryThreadBudget) {
  const LaplacianHandle<double> l = share_laplacian(decaying_chain());
  const GraphKrylovChernoff k = GraphKrylovChernoff::create(l, cheb(), 1e-10).value();
  const GraphHandle<double> graph = zero_edge_graph(12).value();
  const std::vector<double> v = chain_data();
  std::vector<double> block;
  for (double s : {1e-300, 1.0, 1e300})
    for (double x : v) block.push_back(s * x);
  std::vector<double> single(block.size());
  for (std::size_t c = 0; c < 3; ++c)
    ASSERT_TRUE(evolve_batched(k, graph, 1, std::span<const double>(block).subspan(c * 12, 12), 2125.0,
                               std::span<double>(single).subspan(c * 12, 12))
                    .ok());
  EXPECT_TRUE(all_positive_zeros(std::vector<double>(single.begin(), single.begin() + 12)));
  EXPECT_FALSE(all_positive_zeros(std::vector<double>(single.begin() + 12, single.begin() + 24)));
  EXPECT_GT(std::abs(single[30]), std::numeric_limits<double>::min());
  for (std::size_t budget : {1, 2, 4}) {
    detail::ThreadOverrideGuard guard(budget);
    std::vector<double> out(block.size(), -1.0);
    ASSERT_TRUE(evolve_batched(k, graph, 1, block, 2125.0, out).ok());
    EXPECT_EQ(out, single) << budget;
  }
}

// A matrix with a negative eigenvalue (Gershgorin bound -1: eigenvalues 3 on
// (1, 1), -1 on (1, -1)) may grow, so its bound keeps the sub-steps going
// until the decay of the state outruns the growth still possible, later
// than for a growth-free operator.  (1, 1) stays exactly in the decaying
// eigenspace, so the result is zeros either way.
TEST(EarlyEndGuard, AnOperatorThatMayGrowStepsOnLonger) {
  const Laplacian<double> l = dense_csr({{1.0, 2.0}, {2.0, 1.0}});
  const std::vector<double> v = {1.0, 1.0};
  EXPECT_EQ(laplacian_growth_rate(l), growth_rate_above(-1.0, l.rho_bar));
  for (ExpmvPath p : {lanczos(), cheb()}) {
    const SpectrumBounds may_grow{laplacian_floor(l), laplacian_growth_rate(l)};
    const SpectrumBounds growth_free{laplacian_floor(l), growth_rate_above(0.0, l.rho_bar)};
    const auto [guarded, y] = counted_expmv(l, p, may_grow, v, 400.0);
    const auto [unguarded, y_free] = counted_expmv(l, p, growth_free, v, 400.0);
    EXPECT_TRUE(all_positive_zeros(y));
    EXPECT_GT(guarded, unguarded + unguarded / 10);
  }
  // Lanczos breaks down at once in every sub-step: one application each.
  // Stepping to t = 200 (where the state is e^-600) every sub-step runs.
  const auto [applications, y] =
      counted_expmv(l, lanczos(), SpectrumBounds{laplacian_floor(l), laplacian_growth_rate(l)}, v, 200.0);
  EXPECT_EQ(applications, lanczos_choice(l.rho_bar * 200.0).s);
  EXPECT_GT(y[0], 0.0);
}

// ---- times beyond the sub-steps ---------------------------------------------------------------

// The symmetric part's bound is the row bound for symmetric storage, and
// lower for storage that is not: [[0.01, 0], [-9.9, 10]] has row bounds 0.01
// and 0.1, but its symmetric part [[0.01, -4.95], [-4.95, 10]] is indefinite
// (determinant 0.1 - 24.5), so exp(-tA) may grow |x| and no decay is known.
TEST(DecayRate, ComesFromTheSymmetricPart) {
  const Laplacian<double> sym = decaying_chain();
  EXPECT_EQ(symmetric_part_lower_bound(sym).value(), gershgorin_lower_bound(sym));
  EXPECT_EQ(laplacian_decay_rate(sym, gershgorin_lower_bound(sym)).value(), decay_rate_above(1.0, sym.rho_bar));
  const Laplacian<double> skew = dense_csr({{0.01, 0.0}, {-9.9, 10.0}});
  ASSERT_GT(gershgorin_lower_bound(skew), 0.0);
  const double lambda_min = 0.5 * (10.01 - std::sqrt(9.99 * 9.99 + 4.0 * 4.95 * 4.95));
  EXPECT_LE(symmetric_part_lower_bound(skew).value(), lambda_min);
  EXPECT_EQ(laplacian_decay_rate(skew, gershgorin_lower_bound(skew)).value(), 0.0);
  // Graph Laplacians have the eigenvalue 0.
  const Laplacian<double> graph = random_laplacian(8, 3);
  EXPECT_EQ(laplacian_decay_rate(graph, gershgorin_lower_bound(graph)).value(), 0.0);
}

// A = [[1e9 + 1, -1e9], [-1e9, 1e9 + 1]]: eigenvalues 1 (along (1, 1)) and
// 2e9 + 1, Gershgorin bound 1, rho = 2e9 + 1.  At t = 1 (t rho = 2e9, beyond
// the Lanczos path's 7.8e8) the result is e^-1 times v's mean along (1, 1):
// a double, so the Lanczos path refuses.  At t = 1000 (t rho = 2e12, beyond
// both paths) it is e^-1000 |v| at most, 2^-1442 |v|: below half the smallest
// subnormal by far, so it is exact zeros, without a product.  With the data
// given as v * 2^2000 (a scaled entry) it is up to 2^558 |v|, a double again:
// refused, not zeros.
TEST(BeyondTheSubSteps, ZerosOnlyWhereTheResultIsBelowTheDoubles) {
  const Laplacian<double> l = dense_csr({{1e9 + 1.0, -1e9}, {-1e9, 1e9 + 1.0}});
  const double decay = laplacian_decay_rate(l, gershgorin_lower_bound(l)).value();
  EXPECT_GT(decay, 0.99);
  EXPECT_LE(decay, 1.0);
  const SpectrumBounds bounds{0.0, laplacian_growth_rate(l), decay};
  const std::vector<double> v = {1.0, 3.0};
  for (ExpmvPath p : {lanczos(), cheb()}) {
    const double t = 1000.0;  // t rho = 2e12: beyond both paths' sub-steps
    ASSERT_TRUE(beyond_substep_range(p, 0.0, l.rho_bar, t));
    const auto [applications, y] = counted_expmv(l, p, bounds, v, t);
    EXPECT_EQ(applications, 0u);
    EXPECT_TRUE(all_positive_zeros(y));
    // Without a known decay the same call is refused.
    CountingOperator op{&l};
    std::vector<double> out(2);
    ScratchPool<double> pool;
    const Status refused = krylov_expmv(op, p, 1e-10, SpectrumBounds{0.0, laplacian_growth_rate(l)}, v, out, t, pool);
    ASSERT_FALSE(refused.ok());
    EXPECT_STREQ(refused.error().text, p.tag == ExpmvPath::Tag::Lanczos ? kLanczosRangeText : kChebyshevRangeText);
    // Data of scale 2^2000 keep the result a double: refused.
    std::vector<double> scaled_out(2);
    Pow2Scale scale{2000, 0.0};
    const Status big = krylov_expmv_scaled(op, p, 1e-10, bounds, v, scaled_out, scale, t, pool);
    EXPECT_FALSE(big.ok());
  }
  // t = 1 on the Lanczos path: e^-1 of the mean is a double, so refused.
  CountingOperator op{&l};
  std::vector<double> out(2);
  ScratchPool<double> pool;
  const Status near = krylov_expmv(op, lanczos(), 1e-10, bounds, v, out, 1.0, pool);
  ASSERT_FALSE(near.ok());
  EXPECT_STREQ(near.error().text, kLanczosRangeText);
}

// ---- the scaled entries --------------------------------------------------------------------

// One call of a path's scaled entry on the data v * 2^scale.exponent.
struct ScaledRun {
  std::uint64_t applications;
  std::vector<double> out;
  long long exponent;
};
ScaledRun scaled_expmv(const Laplacian<double>& l, ExpmvPath path, SpectrumBounds bounds,
                       const std::vector<double>& v, double t, Pow2Scale scale) {
  CountingOperator op{&l};
  std::vector<double> out(v.size(), -1.0);
  ScratchPool<double> pool;
  const Status s = krylov_expmv_scaled(op, path, 1e-10, bounds, v, out, scale, t, pool);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
  return {op.applications.load(), out, scale.exponent};
}

double largest(const std::vector<double>& y) {
  double m = 0.0;
  for (double x : y) m = std::max(m, std::abs(x));
  return m;
}

// Multiplied out once, the result (at unit size) with its power is the plain
// entry's result bit for bit while that is a normal double.
TEST_P(EarlyEnd, TheScaledEntryMultipliedOutIsThePlainEntrysResult) {
  const EarlyEndCase& c = GetParam();
  const Laplacian<double> l = decaying_chain();
  const SpectrumBounds bounds{0.0, laplacian_growth_rate(l)};
  const std::vector<double> v = chain_data();
  for (double t : {0.0, 0.01 * c.t_subnormal, 0.4 * c.t_subnormal}) {
    const std::vector<double> plain = counted_expmv(l, c.path, bounds, v, t).second;
    ASSERT_GE(largest(plain), std::numeric_limits<double>::min()) << t;
    ScaledRun r = scaled_expmv(l, c.path, bounds, v, t, Pow2Scale{});
    EXPECT_GE(largest(r.out), 0.5) << t;
    EXPECT_LT(largest(r.out), 1.0) << t;
    scale_by_pow2_once(r.out, r.exponent);
    EXPECT_EQ(r.out, plain) << t;
  }
}

// The early end compares the true scale: data 2^k times v, at the time where
// v itself ends with zeros, give the full run's unit-size result (no growth
// bound, so no early end) with its power k higher, for the k that makes the
// result about 2^-100; a gain of k bits the caller will multiply by does the
// same; data 2^-1100 times a v whose result is a double end with zeros, after
// fewer products.
TEST_P(EarlyEnd, TheScaledEntryEndsOnTheTrueScale) {
  const EarlyEndCase& c = GetParam();
  const Laplacian<double> l = decaying_chain();
  const SpectrumBounds bounds{0.0, laplacian_growth_rate(l)};
  const std::vector<double> v = chain_data();
  EXPECT_TRUE(all_positive_zeros(scaled_expmv(l, c.path, bounds, v, c.t_zero, Pow2Scale{}).out));
  const ScaledRun full = scaled_expmv(l, c.path, SpectrumBounds{}, v, c.t_zero, Pow2Scale{});
  ASSERT_GE(largest(full.out), 0.5);
  ASSERT_LT(full.exponent, -1075);  // not a double at the data's own scale
  const long long k = -100 - full.exponent;
  const ScaledRun big = scaled_expmv(l, c.path, bounds, v, c.t_zero, Pow2Scale{k, 0.0});
  EXPECT_EQ(big.out, full.out);
  EXPECT_EQ(big.exponent, full.exponent + k);
  const ScaledRun gained = scaled_expmv(l, c.path, bounds, v, c.t_zero, Pow2Scale{0, static_cast<double>(k)});
  EXPECT_EQ(gained.out, full.out);
  EXPECT_EQ(gained.exponent, full.exponent);

  const double t = 0.4 * c.t_subnormal;
  const ScaledRun unit = scaled_expmv(l, c.path, bounds, v, t, Pow2Scale{});
  const ScaledRun tiny = scaled_expmv(l, c.path, bounds, v, t, Pow2Scale{-1100, 0.0});
  EXPECT_FALSE(all_positive_zeros(unit.out));
  EXPECT_TRUE(all_positive_zeros(tiny.out));
  EXPECT_LT(tiny.applications, unit.applications);
}

// Non-finite data are refused as input however small their power: the early
// end never takes them for zeros.
TEST_P(EarlyEnd, TheScaledEntryRefusesNonFiniteDataAtAnyScale) {
  const EarlyEndCase& c = GetParam();
  const Laplacian<double> l = decaying_chain();
  std::vector<double> v = chain_data();
  v[4] = std::numeric_limits<double>::quiet_NaN();
  CountingOperator op{&l};
  std::vector<double> out(v.size());
  ScratchPool<double> pool;
  Pow2Scale scale{-5000, 0.0};
  const Status s = krylov_expmv_scaled(op, c.path, 1e-10, SpectrumBounds{0.0, laplacian_growth_rate(l)}, v, out,
                                       scale, c.t_zero, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, kAllFiniteMessage);
}

INSTANTIATE_TEST_SUITE_P(Paths, EarlyEnd,
                         ::testing::Values(EarlyEndCase{"lanczos", lanczos(), 700.0, 800.0},
                                           EarlyEndCase{"chebyshev", cheb(), 2125.0, 4000.0},
                                           EarlyEndCase{"implicit", implicit(2000), 850.0, 1000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// krylov_growth_bits bounds what a call does to the 2-norm: on a matrix with
// the eigenvalue -1 (growth e^t) and on the decaying chain, for every path.
TEST(KrylovGrowthBits, BoundTheGrowthOfACall) {
  const Laplacian<double> swap = dense_csr({{1.0, 2.0}, {2.0, 1.0}});
  const Laplacian<double> chain = decaying_chain();
  for (const Laplacian<double>* l : {&swap, &chain}) {
    const SpectrumBounds bounds{laplacian_floor(*l), laplacian_growth_rate(*l)};
    const std::vector<double> v = l == &swap ? std::vector<double>{1.0, -0.5} : chain_data();
    for (ExpmvPath p : {cheb(), lanczos(), implicit(200)})
      for (double t : {0.01, 1.0, 20.0}) {
        const std::vector<double> y = counted_expmv(*l, p, bounds, v, t).second;
        const double grown = std::log2(krylov_norm(y) / krylov_norm(v));
        const double bound = krylov_growth_bits(p, 1e-10, bounds, l->rho_bar, t);
        EXPECT_LE(grown, bound) << static_cast<int>(p.tag) << " t=" << t;
        // Not a loose bound: within a bit of the growth of v (mostly in the
        // growing mode of the swap), and of 1 for the chain, which decays.
        EXPECT_LT(bound, l == &swap ? grown + 1.0 : 1.0) << static_cast<int>(p.tag) << " t=" << t;
      }
  }
  EXPECT_EQ(krylov_growth_bits(cheb(), 1e-10, SpectrumBounds{}, 4.0, 1.0), std::numeric_limits<double>::infinity());
}

// ---- implicit Euler ------------------------------------------------------------------------

// K0 = ceil(max(ln(2/t), 1) sqrt(rho u + 1)), bounded by 8 n and never below 16.
TEST(ImplicitEuler, ComputedCaps) {
  EXPECT_EQ(implicit_cg_cap(3.0, 1.0, 1e-10, 1000), 48u);
  EXPECT_EQ(implicit_cg_cap(3.0, 1.0, 1e-10, 30), 48u);  // beyond n = 30: floating-point CG may need it
  EXPECT_EQ(implicit_cg_cap(0.0, 1.0, 1e-10, 1000), 24u);
  EXPECT_EQ(implicit_cg_cap(99.0, 1.0, 1e-6, 1000), 146u);
  EXPECT_EQ(implicit_cg_cap(99.0, 1.0, 1e-6, 10), 80u);
  EXPECT_EQ(implicit_cg_cap(3.0, 1.0, 1e-10, 1), 16u);
  EXPECT_EQ(implicit_cg_cap(std::numeric_limits<double>::infinity(), 1.0, 1e-10, 1000), 8000u);
  EXPECT_EQ(implicit_cg_cap(std::numeric_limits<double>::infinity(), 1.0, 1e-10, std::uint64_t{1} << 62),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ImplicitEuler, DiagonalOperatorConvergesInOneIterationPerSubStep) {
  const std::vector<double> d = {0.0, 0.5, 2.0, 7.0, 30.0};
  std::vector<std::vector<double>> a(5, std::vector<double>(5, 0.0));
  for (int i = 0; i < 5; ++i) a[i][i] = d[i];
  const Laplacian<double> l = dense_csr(a);
  const std::vector<double> b = {1.0, -2.0, 3.0, 0.5, 4.0};
  CountingOperator op{&l};
  std::vector<double> out(5);
  ScratchPool<double> pool;
  const double tau = 0.8;
  const std::uint64_t steps = 6;
  ASSERT_TRUE(implicit_euler_action(op, b, out, tau, 1e-10, steps, std::nullopt, pool).ok());
  // n applications for the preconditioner, then per sub-step one for the
  // initial residual and one CG iteration.
  EXPECT_EQ(op.applications.load(), 5u + steps * 2);
  const double u = tau / steps;
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(out[i], b[i] / std::pow(1.0 + u * d[i], 6.0), 1e-14 * std::abs(b[i]));
}

TEST(ImplicitEuler, StoredDiagonalGivesTheSameNumbersAsUnitVectors) {
  const Laplacian<double> l = random_laplacian(25, 21);
  const std::vector<double> b = normal_values<double>(25, 22);
  CountingOperator counting{&l};
  const LaplacianOperator stored(l);
  std::vector<double> x1(25), x2(25);
  ScratchPool<double> p1, p2;
  ASSERT_TRUE(implicit_euler_action(counting, b, x1, 0.7, 1e-10, 7, std::nullopt, p1).ok());
  ASSERT_TRUE(implicit_euler_action(stored, b, x2, 0.7, 1e-10, 7, std::nullopt, p2).ok());
  EXPECT_EQ(x1, x2);
}

TEST(ImplicitEuler, Failures) {
  const Laplacian<double> l = random_laplacian(12, 23);
  const std::vector<double> b = normal_values<double>(12, 24);
  std::vector<double> out(12, 9.0);
  ScratchPool<double> pool;
  CountingOperator op{&l};
  const Status zero_steps = implicit_euler_action(op, b, out, 1.0, 1e-10, 0, std::nullopt, pool);
  ASSERT_FALSE(zero_steps.ok());
  EXPECT_STREQ(zero_steps.error().text, "n_steps must be >= 1 on the implicit path");
  EXPECT_EQ(op.applications.load(), 0u);

  const Status no_iterations = implicit_euler_action(op, b, out, 1.0, 1e-10, 3, std::uint64_t{0}, pool);
  ASSERT_FALSE(no_iterations.ok());
  EXPECT_EQ(no_iterations.error().kind, ErrorKind::ConvergenceFailed);
  EXPECT_EQ(no_iterations.error().a, std::numeric_limits<double>::infinity());
  EXPECT_EQ(no_iterations.error().count, 0u);
  EXPECT_EQ(out, std::vector<double>(12, 9.0));  // dst untouched on failure
  // K = 0 succeeds when the initial guess already meets the threshold (tau = 0).
  EXPECT_TRUE(implicit_euler_action(op, b, out, 0.0, 1e-10, 3, std::uint64_t{0}, pool).ok());
  EXPECT_EQ(out, b);

  const Status capped = implicit_euler_action(op, b, out, 50.0, 1e-10, 1, std::uint64_t{2}, pool);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().kind, ErrorKind::ConvergenceFailed);
  EXPECT_EQ(capped.error().count, 2u);
  EXPECT_GT(capped.error().a, 0.0);
  EXPECT_TRUE(std::isfinite(capped.error().a));

  // A tol below 1e-12 is read as 1e-12: the same iterations and numbers.
  std::vector<double> x1(12), x2(12);
  ASSERT_TRUE(implicit_euler_action(op, b, x1, 2.0, 1e-15, 4, std::nullopt, pool).ok());
  ASSERT_TRUE(implicit_euler_action(op, b, x2, 2.0, 1e-12, 4, std::nullopt, pool).ok());
  EXPECT_EQ(x1, x2);
}

}  // namespace
}  // namespace quorvane
