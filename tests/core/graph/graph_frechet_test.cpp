// The Frechet-Duhamel quadrature routine, generic over the parameterisation:
// run here with an edge-weight parameterisation of a graph Laplacian (a
// parameter touches two entries, E = (e_i - e_j)(e_i - e_j)^T) against central
// differences of the dense exponential, the O(1) inner product against the
// full-length one, and its error contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "csr_fixtures.hpp"
#include "dense_reference.hpp"
#include "foundation/finite.hpp"
#include "graph/graph_frechet.hpp"
#include "graph/graph_krylov.hpp"

namespace quorvane {
namespace {

using graph_frechet::ParamDeriv;
using testing::Dense;
using testing::Real;

// Parameter k: the weight of edge (i, j); dG/dw = -(e_i - e_j)(e_i - e_j)^T.
struct EdgeWeights {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
  std::uint64_t n_params() const { return edges.size(); }
  Result<ParamDeriv> param_deriv(std::uint64_t k, std::span<const double> y) const {
    auto [i, j] = edges[k];
    if (i == j) return Err(CoreError::domain_violation("EdgeWeights: self-loop", static_cast<double>(i)));
    const double diff = y[i] - y[j];
    if (i > j) std::swap(i, j);
    const double sign_lo = edges[k].first == i ? 1.0 : -1.0;  // diff = y_first - y_second
    ParamDeriv d;
    d.count = 2;
    d.index = {i, j};
    d.value = {-sign_lo * diff, sign_lo * diff};
    return d;
  }
  // The same derivative as a dense vector.
  void full(std::uint64_t k, std::span<const double> y, std::span<double> out) const {
    std::fill(out.begin(), out.end(), 0.0);
    const auto [i, j] = edges[k];
    out[i] = -(y[i] - y[j]);
    out[j] = y[i] - y[j];
  }
};

struct Fixture {
  std::uint64_t n = 7;
  std::vector<std::vector<double>> w;  // symmetric weights
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges = {{0, 1}, {2, 1}, {1, 4}, {3, 5}, {6, 0}, {4, 6}};
  Fixture() {
    w.assign(n, std::vector<double>(n, 0.0));
    const double weights[] = {1.3, 0.7, 2.1, 0.4, 1.0, 0.9};
    for (std::size_t e = 0; e < edges.size(); ++e)
      w[edges[e].first][edges[e].second] = w[edges[e].second][edges[e].first] = weights[e];
    w[2][5] = w[5][2] = 0.6;  // an edge that is not a parameter
  }
  Laplacian<double> laplacian() const {
    std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (i != j) {
          l[i][j] = -w[i][j];
          l[i][i] += w[i][j];
        }
    return testing::dense_csr(l);
  }
};

std::vector<double> column_block(std::size_t n, std::size_t c, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<double> v(n * c);
  for (double& x : v) x = g(rng);
  return v;
}

// J(w) = sum_c <dj_c, exp(-tL(w)) u0_c> in long double.
Real objective(const std::vector<std::vector<double>>& w, const std::vector<double>& u0, const std::vector<double>& dj,
               std::size_t n, std::size_t cols, double t) {
  Dense l(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j) {
        l(i, j) -= w[i][j];
        l(i, i) += w[i][j];
      }
  const Dense e = testing::expm(testing::scaled(l, -static_cast<Real>(t)));
  Real j = 0.0L;
  for (std::size_t c = 0; c < cols; ++c)
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t k = 0; k < n; ++k) j += dj[c * n + r] * e(r, k) * u0[c * n + k];
  return j;
}

GraphKrylovChernoff chebyshev_kernel(const Laplacian<double>& l) {
  return GraphKrylovChernoff::create(share_laplacian(l), ExpmvPath{}, 1e-13).value();
}

TEST(GraphFrechet, QuadratureTableIsGaussLegendreOnTheUnitInterval) {
  // Exact for polynomials of degree 15: the moments int_0^1 s^p ds = 1/(p+1).
  for (int p = 0; p <= 15; ++p) {
    double m = 0.0;
    for (const auto& q : graph_frechet::kFrechetNodes) m += q.w * std::pow(q.s, p);
    EXPECT_NEAR(m, 1.0 / (p + 1), 1e-15) << p;
  }
}

TEST(GraphFrechet, EdgeWeightGradientMatchesCentralDifferences) {
  const Fixture fx;
  const std::size_t cols = 2;
  const std::vector<double> u0 = column_block(fx.n, cols, 3), dj = column_block(fx.n, cols, 4);
  const EdgeWeights sens{fx.edges};
  // t * rho_bar from about 0.4 (one panel) to 330 (16 panels).
  for (double t : {0.05, 0.8, 5.0, 40.0}) {
    std::vector<double> grad(fx.edges.size(), 123.0);  // overwritten, not added to
    ScratchPool<double> pool;
    ASSERT_TRUE(graph_frechet::graph_expmv_frechet(chebyshev_kernel(fx.laplacian()), sens, u0, dj, fx.n, cols, t,
                                                   grad, pool)
                    .ok());
    const double h = 1e-4;
    for (std::size_t k = 0; k < fx.edges.size(); ++k) {
      auto plus = fx.w, minus = fx.w;
      const auto [i, j] = fx.edges[k];
      plus[i][j] = plus[j][i] = fx.w[i][j] + h;
      minus[i][j] = minus[j][i] = fx.w[i][j] - h;
      const double fd = static_cast<double>((objective(plus, u0, dj, fx.n, cols, t) -
                                             objective(minus, u0, dj, fx.n, cols, t)) /
                                            (2.0L * h));
      // Central differences: O(h^2) ~ 1e-8; the quadrature is far more accurate.
      EXPECT_NEAR(grad[k], fd, 1e-7 * (1.0 + std::abs(fd))) << "t=" << t << " k=" << k;
    }
  }
}

// The sparse inner product gives exactly the bits of the full-length dot
// product of the same exponentials (index order, one accumulator).
TEST(GraphFrechet, SparseInnerProductEqualsTheFullDotProductBitForBit) {
  const Fixture fx;
  const std::size_t cols = 3, n = fx.n;
  std::vector<double> u0 = column_block(n, cols, 5), dj = column_block(n, cols, 6);
  u0[4] = 0.0;  // exact zeros among the inputs
  dj[n + 2] = -0.0;
  const EdgeWeights sens{fx.edges};
  const GraphKrylovChernoff kernel = chebyshev_kernel(fx.laplacian());
  const double t = 0.3;
  std::vector<double> grad(fx.edges.size());
  ScratchPool<double> pool;
  ASSERT_TRUE(graph_frechet::graph_expmv_frechet(kernel, sens, u0, dj, n, cols, t, grad, pool).ok());

  std::vector<double> want(fx.edges.size(), 0.0), y1(n), y2(n), d(n);
  for (std::size_t c = 0; c < cols; ++c)
    for (const auto& q : graph_frechet::kFrechetNodes) {
      ASSERT_TRUE(kernel.apply(std::span<const double>(dj).subspan(c * n, n), y1, (1.0 - q.s) * t, pool).ok());
      ASSERT_TRUE(kernel.apply(std::span<const double>(u0).subspan(c * n, n), y2, q.s * t, pool).ok());
      for (std::size_t k = 0; k < fx.edges.size(); ++k) {
        sens.full(k, y2, d);
        double sigma = 0.0;
        for (std::size_t l = 0; l < n; ++l) sigma += y1[l] * d[l];
        want[k] = sigma * (q.w * t) + want[k];
      }
    }
  for (std::size_t k = 0; k < grad.size(); ++k) EXPECT_EQ(grad[k], want[k]) << k;
}

TEST(GraphFrechet, ErrorContractInOrder) {
  const Fixture fx;
  const GraphKrylovChernoff kernel = chebyshev_kernel(fx.laplacian());
  const EdgeWeights sens{fx.edges};
  const std::vector<double> ok = column_block(fx.n, 2, 7), short_block(fx.n, 1.0);
  std::vector<double> grad(fx.edges.size()), short_grad(2);
  ScratchPool<double> pool;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double t;
    const std::vector<double>* u0;
    const std::vector<double>* dj;
    std::vector<double>* grad;
    const char* text;
  };
  const Case cases[] = {
      {0.0, &short_block, &short_block, &short_grad, "t must be finite and > 0"},
      {nan, &ok, &ok, &grad, "t must be finite and > 0"},
      {1.0, &short_block, &ok, &short_grad, "u0 does not hold n_cols columns of n_nodes values"},
      {1.0, &ok, &short_block, &short_grad, "dj does not hold n_cols columns of n_nodes values"},
      {1.0, &ok, &ok, &short_grad, "the gradient does not hold one value per parameter"},
  };
  for (const Case& c : cases) {
    const Status s = graph_frechet::graph_expmv_frechet(kernel, sens, *c.u0, *c.dj, fx.n, 2, c.t, *c.grad, pool);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_STREQ(s.error().text, c.text);
  }
  // A parameter's error and a kernel's error come through as they are.
  const EdgeWeights loop{{{0, 1}, {3, 3}}};
  Status s = graph_frechet::graph_expmv_frechet(kernel, loop, ok, ok, fx.n, 2, 1.0, short_grad, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "EdgeWeights: self-loop");
  std::vector<double> bad = ok;
  bad[3] = nan;
  s = graph_frechet::graph_expmv_frechet(kernel, sens, bad, ok, fx.n, 2, 1.0, grad, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, kAllFiniteMessage);
}

TEST(GraphFrechet, PanelsAreGradedFromBothEnds) {
  using graph_frechet::frechet_panels;
  const double inf = std::numeric_limits<double>::infinity();
  for (double m : {0.0, 1.0, 6.0, inf, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(frechet_panels(m), (std::vector<double>{0.0, 1.0})) << m;
  for (double m : {6.5, 20.0, 100.0, 1e4, 1e12}) {
    const std::vector<double> b = frechet_panels(m);
    const std::size_t p = b.size() - 1;
    // 2 ceil(log_1.5(1 + m/24)) panels, symmetric about 1/2.
    EXPECT_EQ(p, 2 * static_cast<std::size_t>(std::ceil(std::log1p(m / 24.0) / std::log(1.5)))) << m;
    EXPECT_EQ(b.front(), 0.0);
    EXPECT_EQ(b.back(), 1.0);
    EXPECT_EQ(b[p / 2], 0.5);
    EXPECT_DOUBLE_EQ(b[1], std::min(6.0 / m, 0.5));
    for (std::size_t i = 0; i < p; ++i) EXPECT_LT(b[i], b[i + 1]);
    for (std::size_t i = 0; i < p / 2; ++i) EXPECT_EQ(b[p - i], 1.0 - b[i]);
    // Widths grow by 1.5 up to the (possibly shorter) middle panels.
    for (std::size_t i = 1; i + 1 < p / 2; ++i) EXPECT_NEAR((b[i + 1] - b[i]) / (b[i] - b[i - 1]), 1.5, 1e-9);
  }
}

// The composite rule integrates every term e^{mu s}, |mu| <= m, of the
// integrand to 3e-11 of its integral, where the plain 8-point rule is off by
// 3.8e-5 at |mu| = 20 and 0.30 at 100.  Long double against expm1(mu)/mu.
TEST(GraphFrechet, CompositeRuleIntegratesEveryExponentialTerm) {
  for (double m : {6.0, 7.0, 20.0, 45.0, 100.0, 1e3, 1e4, 1e5}) {
    const std::vector<double> b = graph_frechet::frechet_panels(m);
    long double worst = 0.0L;
    for (int i = 1; i <= 200; ++i) {
      // Both signs; a grid fine near 0 and reaching |mu| = m.
      const long double mag = static_cast<long double>(m) * (i <= 100 ? i / 100.0L : std::pow(10.0L, (i - 200) / 25.0L));
      for (long double mu : {mag, -mag}) {
        long double sum = 0.0L;
        for (std::size_t p = 0; p + 1 < b.size(); ++p) {
          const double a = b[p], h = b[p + 1] - b[p];
          for (const auto& q : graph_frechet::kFrechetNodes) {
            const double s = a + h * q.s;  // the node and weight as the routine forms them
            sum += static_cast<long double>(h * q.w) * std::exp(mu * static_cast<long double>(s));
          }
        }
        const long double exact = std::expm1(mu) / mu;
        worst = std::max(worst, std::abs(sum - exact) / exact);
      }
    }
    EXPECT_LT(static_cast<double>(worst), 3e-11) << "m=" << m;
  }
}

}  // namespace
}  // namespace quorvane
