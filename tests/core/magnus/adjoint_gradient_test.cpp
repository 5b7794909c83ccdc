// The adjoint-state edge-weight gradient with a time-dependent provider (the
// two samples of a step differ, so the commutator parts of the derivative
// count): against the literal per-parameter evaluation of
//   sum_k lambda_{k+1}^T (dT(Omega_k)/dw) y_k
// with every state kept, against central differences of the forward map, and
// its error contract; the batched form against the column sum for any thread
// budget.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <random>
#include <vector>

#include "csr_fixtures.hpp"
#include "foundation/grid_batched.hpp"
#include "foundation/parallel1d.hpp"
#include "magnus/adjoint_gradient.hpp"
#include "magnus/laplacian_provider.hpp"

namespace quorvane {
namespace {

// Six nodes; the weight rows, sample vectors and Laplacians below are all this size.
constexpr std::size_t kN = 6;
using Weights = std::vector<std::vector<double>>;

// A symmetric weight matrix: a ring whose edge i–(i+1) mod 6 has weight ring[i], so edge 5–0 gets
// 0.5, plus the chord 1–4 with 0.7.
Weights base_weights() {
  Weights w(kN, std::vector<double>(kN, 0.0));
  const double ring[kN] = {1.1, 0.6, 1.4, 0.8, 1.2, 0.5};
  for (std::size_t i = 0; i < kN; ++i) w[i][(i + 1) % kN] = w[(i + 1) % kN][i] = ring[i];
  w[1][4] = w[4][1] = 0.7;
  return w;
}

// w_ij(t) = w_ij (1 + sin(3t + i + j)/2), plus delta on the pair (pi, pj).
class WavyLaplacian final : public LaplacianSource<double> {
 public:
  WavyLaplacian(std::size_t pi, std::size_t pj, double delta) : pi_(pi), pj_(pj), delta_(delta) {}
  // Each call counts itself, scales every weight by its time factor, and then builds the Laplacian
  // densely: off-diagonal entries are -w and each diagonal entry is its row sum.
  Result<LaplacianHandle<double>> at(double t) const override {
    calls.fetch_add(1);
    Weights w = base_weights();
    for (std::size_t i = 0; i < kN; ++i)
      for (std::size_t j = 0; j < kN; ++j) w[i][j] *= 1.0 + 0.5 * std::sin(3.0 * t + static_cast<double>(i + j));
    // delta is added after the time factor, so the perturbed weight is w_ij(t) + delta. When pi ==
    // pj the added weight lands on the diagonal of w, which the Laplacian loop skips, so (0, 0,
    // 0.0) is the unperturbed provider.
    w[pi_][pj_] += delta_;
    w[pj_][pi_] += delta_;
    std::vector<std::vector<double>> l(kN, std::vector<double>(kN, 0.0));
    for (std::size_t i = 0; i < kN; ++i)
      for (std::size_t j = 0; j < kN; ++j)
        if (i != j) {
          l[i][j] = -w[i][j];
          l[i][i] += w[i][j];
        }
    return share_laplacian(testing::dense_csr(l));
  }
  // Atomic because sampling may happen from worker threads. The error-contract test reads it to
  // count how many samples a run takes.
  mutable std::atomic<int> calls{0};

 private:
  std::size_t pi_, pj_;
  double delta_;
};

// The 4.0 enters the Magnus radius check: the error-contract test expects tau = 1.0 to fail
// because 1.0 · 4.0 ≥ π/2.
MagnusGraphHeatChernoff<double> kernel_with(std::shared_ptr<const WavyLaplacian> provider) {
  return MagnusGraphHeatChernoff<double>::create(share_graph(Graph<double>::path(kN).value()), provider, true, 4.0).value();
}

std::vector<double> random_vector(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<double> v(kN);
  for (double& x : v) x = g(rng);
  return v;
}

// Runs the forward map from the step starting at time 0, with step k starting at k·tau, and
// returns dj · y_n. Its central differences check the gradient. y is taken by value, so the
// caller's start vector is left unchanged.
double forward_objective(const MagnusGraphHeatChernoff<double>& kernel, std::vector<double> y, std::uint64_t n_steps,
                         double tau, const std::vector<double>& dj) {
  ScratchPool<double> pool;
  std::vector<double> next(kN);
  for (std::uint64_t k = 0; k < n_steps; ++k) {
    EXPECT_TRUE(kernel.apply_into(y, next, static_cast<double>(k) * tau, tau, pool).ok());
    y.swap(next);
  }
  double s = 0.0;
  for (std::size_t i = 0; i < kN; ++i) s += dj[i] * y[i];
  return s;
}

// Every state kept; per step and parameter the ten derivative and ten
// generator applications of the product rule, D = sum_m 1/(m+1)! sum_{a+b=m} Omega^a G Omega^b y.
std::vector<double> literal_gradient(const MagnusGraphHeatChernoff<double>& kernel, const std::vector<double>& u0,
                                     std::uint64_t n_steps, const std::vector<double>& dj,
                                     const EdgeWeightSensitivity& sens, double tau) {
  // All n_steps + 1 states are stored up front, so the backward sweep below needs no
  // recomputation.
  ScratchPool<double> pool;
  std::vector<std::vector<double>> y(n_steps + 1, std::vector<double>(kN));
  y[0] = u0;
  for (std::uint64_t k = 0; k < n_steps; ++k)
    EXPECT_TRUE(kernel.apply_into(y[k], y[k + 1], static_cast<double>(k) * tau, tau, pool).ok());
  std::vector<double> grad(sens.n_params(), 0.0), lambda = dj, mu(kN), a(kN), b(kN), c(kN);
  // k-- > 0 visits k = n_steps-1 down to 0 without unsigned wrap-around; with zero steps the body
  // never runs.
  for (std::uint64_t k = n_steps; k-- > 0;) {
    const double t = static_cast<double>(k) * tau;
    // lambda holds λ_{k+1} here. mu receives λ_k, which becomes lambda only after this step's sum
    // is taken.
    EXPECT_TRUE(kernel.apply_adjoint_into(lambda, mu, t, tau, pool).ok());
    const auto s = kernel.sample(t, tau).value();
    auto omega = [&](const std::vector<double>& v) {
      std::vector<double> out(kN);
      magnus4_omega_apply<double>(*s.l1, *s.l2, v, out, tau, 1.0, a, b, c);
      return out;
    };
    for (std::uint64_t p = 0; p < sens.n_params(); ++p) {
      auto g = [&](const std::vector<double>& v) {
        std::vector<double> out(kN);
        EXPECT_TRUE(sens.apply_param_deriv(p, *s.l1, *s.l2, tau, v, out, a, b, c).ok());
        return out;
      };
      std::vector<std::vector<double>> x = {y[k]};
      // x[q] = Ω^q y_k for q = 0..3, reused by every term with b = q.
      for (int q = 1; q < 4; ++q) x.push_back(omega(x.back()));
      const double factorial[4] = {1.0, 2.0, 6.0, 24.0};
      double sum = 0.0;
      // Each term is Ω^a G Ω^b y with a + b = m, divided by (m+1)!. The table is indexed by m, so
      // m = 3 divides by 24.
      for (std::size_t m = 0; m < 4; ++m) {
        for (std::size_t bb = 0; bb <= m; ++bb) {
          std::vector<double> term = g(x[bb]);
          for (std::size_t aa = 0; aa < m - bb; ++aa) term = omega(term);
          for (std::size_t i = 0; i < kN; ++i) sum += lambda[i] * term[i] / factorial[m];
        }
      }
      grad[p] += sum;
    }
    lambda.swap(mu);
  }
  return grad;
}

// The pairs mix ring edges, the chord, and pairs with no base weight. For pairs with no base
// weight, the ±h perturbation creates the edge.
TEST(AdjointStateGradient, TimeDependentSamplesMatchLiteralSweepAndFiniteDifferences) {
  const std::vector<IndexPair> pairs = {{0, 1}, {4, 1}, {5, 0}, {2, 3}, {0, 3}, {5, 2}};  // edges, then non-edges
  const EdgeWeightSensitivity sens(pairs);
  const std::vector<double> u0 = random_vector(1), dj = random_vector(2);
  for (const std::uint64_t n_steps : {1u, 5u, 17u}) {  // 17: four checkpoint segments, the last one short
    // A single step uses 1.3/4 = 0.325, because the radius check (tau · 4.0 < π/2 ≈ 1.571) would
    // reject tau = 1.3. Five steps use 0.26 and seventeen about 0.076.
    const double tau = 1.3 / static_cast<double>(n_steps) * (n_steps == 1 ? 0.25 : 1.0);
    const auto kernel = kernel_with(std::make_shared<const WavyLaplacian>(0, 0, 0.0));
    std::vector<double> grad(pairs.size());
    ScratchPool<double> pool;
    ASSERT_TRUE(adjoint_state_gradient(kernel, u0, n_steps, dj, sens, tau, grad, pool).ok());
    const std::vector<double> literal = literal_gradient(kernel, u0, n_steps, dj, sens, tau);
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      // The adjoint sweep and the literal sum compute the same quantity by different routes, so
      // they must agree to rounding level.
      EXPECT_NEAR(grad[p], literal[p], 1e-13 * std::abs(literal[p]) + 1e-15) << n_steps << " pair " << p;
      const double h = 1e-5;
      const auto [i, j] = pairs[p];
      const double up = forward_objective(kernel_with(std::make_shared<const WavyLaplacian>(i, j, h)), u0, n_steps,
                                          tau, dj);
      const double down = forward_objective(kernel_with(std::make_shared<const WavyLaplacian>(i, j, -h)), u0,
                                            n_steps, tau, dj);
      // Central differences with h = 1e-5 carry O(h²) truncation error, so the tolerance is looser
      // than the literal comparison.
      EXPECT_NEAR(grad[p], (up - down) / (2 * h), 1e-6 * std::abs(grad[p]) + 1e-10) << n_steps << " pair " << p;
    }
  }
}

TEST(AdjointStateGradient, ErrorContract) {
  auto provider = std::make_shared<const WavyLaplacian>(0, 0, 0.0);
  const auto kernel = kernel_with(provider);
  const EdgeWeightSensitivity sens({{0, 1}, {2, 4}});
  const std::vector<double> u0 = random_vector(3), dj = random_vector(4);
  ScratchPool<double> pool;
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // A wrong gradient length is reported first and leaves the buffer alone.
  std::vector<double> wrong(3, 7.0);
  // tau is NaN here, yet the length error is the one returned, which shows the gradient length is
  // checked before tau.
  Status s = adjoint_state_gradient(kernel, u0, 4, dj, sens, nan, wrong, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "the gradient does not hold one value per parameter");
  EXPECT_EQ(s.error().a, 3.0);
  EXPECT_EQ(wrong, std::vector<double>(3, 7.0));

  std::vector<double> grad(2, 7.0);
  // u0 has seven values against six nodes; error().a reports that length, 7.
  s = adjoint_state_gradient(kernel, std::vector<double>(kN + 1), 4, dj, sens, 0.1, grad, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "u0 and dj_du_n do not hold one value per node");
  EXPECT_EQ(s.error().a, static_cast<double>(kN + 1));

  // No step: zeros for any tau and any pairs, and no sample is taken.
  const EdgeWeightSensitivity bad({{3, 3}, {0, 99}});
  // With zero steps neither tau nor the invalid pairs are checked: the result is all zeros and the
  // provider is never sampled.
  ASSERT_TRUE(adjoint_state_gradient(kernel, u0, 0, dj, bad, nan, grad, pool).ok());
  EXPECT_EQ(grad, std::vector<double>(2, 0.0));
  EXPECT_EQ(provider->calls.load(), 0);

  s = adjoint_state_gradient(kernel, u0, 3, dj, sens, -0.5, grad, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
  s = adjoint_state_gradient(kernel, u0, 3, dj, sens, 1.0, grad, pool);  // 1.0 * 4.0 >= pi/2
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::OutOfMagnusRadius);

  // Pairs are checked once the forward sweep is done: index range before self-loop.
  for (const auto& [pairs, text, value] :
       {std::tuple{std::vector<IndexPair>{{0, 1}, {kN, 2}}, kPairBeyondGraph, double(kN)},
        std::tuple{std::vector<IndexPair>{{2, 2}}, kPairOfOneNode, 2.0}}) {
    std::vector<double> g(pairs.size());
    // The count is reset so that each pair case counts only its own samples.
    provider->calls.store(0);
    s = adjoint_state_gradient(kernel, u0, 9, dj, EdgeWeightSensitivity(pairs), 0.1, g, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, text);
    // Each error reports the offending index: 6 for the out-of-range pair (its valid first pair
    // {0, 1} does not stop the check) and 2 for the self-loop.
    EXPECT_EQ(s.error().a, value);
    // Forward sweep (18 samples), the last segment of 3 steps recomputed (4), one
    // transposed step (2) and the derivative's two samples.
    EXPECT_EQ(provider->calls.load(), 18 + 4 + 2 + 2);
  }
}

TEST(AdjointStateGradientBatched, EqualsColumnOrderedSumForEveryThreadBudget) {
  const GraphHandle<double> graph = share_graph(
      Graph<double>::from_edges(kN, std::vector<EdgeTriplet<double>>{
                                        {0, 1, 1.0}, {1, 2, 0.5}, {2, 3, 2.0}, {3, 4, 1.5}, {4, 5, 0.7}, {0, 5, 1.2}})
          .value());
  // One parameter per edge of the six-node cycle.
  const EdgeWeightSensitivity sens(all_edge_pairs(*graph));
  const std::size_t cols = 9;
  // Nine columns stored one after another, six values each.
  std::vector<double> u0(cols * kN), dj(cols * kN);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> g;
  for (double& v : u0) v = g(rng);
  for (double& v : dj) v = g(rng);
  const double tau = 0.05;
  const std::uint64_t n_steps = 12;
  const auto kernel = edge_weight_kernel(graph, 4.0).value();
  std::vector<double> expected(sens.n_params(), 0.0);
  for (std::size_t c = 0; c < cols; ++c) {
    std::vector<double> one(sens.n_params());
    ScratchPool<double> pool;
    ASSERT_TRUE(adjoint_state_gradient(kernel, std::span(u0).subspan(c * kN, kN), n_steps,
                                       std::span(dj).subspan(c * kN, kN), sens, tau, one, pool)
                    .ok());
    // The sums run column by column in increasing order, and the comparison below is exact, so the
    // batched form must add the columns in that same order.
    for (std::size_t k = 0; k < one.size(); ++k) expected[k] = one[k] + expected[k];
  }
  for (const std::size_t budget : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
    std::optional<detail::ThreadOverrideGuard> guard;  // 0: the processor count
    // Budget 0 installs no guard and runs with the default thread count. The guard is scoped to
    // this loop iteration.
    if (budget != 0) guard.emplace(budget);
    const Result<std::vector<double>> got = adjoint_state_gradient_batched(graph, u0, dj, sens, tau, n_steps, 4.0);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), expected) << "budget " << budget;
  }
  // dj holds one column while u0 holds nine, so the length mismatch is reported.
  const Result<std::vector<double>> short_dj =
      adjoint_state_gradient_batched(graph, u0, std::span(dj).first(kN), sens, tau, n_steps, 4.0);
  ASSERT_FALSE(short_dj.ok());
  EXPECT_STREQ(short_dj.error().text, "u0_cols and dj_du_n_cols differ in length");
  // Seven values are not a whole number of six-node columns.
  const Result<std::vector<double>> ragged =
      adjoint_state_gradient_batched(graph, std::span(u0).first(kN + 1), std::span(dj).first(kN + 1), sens, tau,
                                     n_steps, 4.0);
  ASSERT_FALSE(ragged.ok());
  EXPECT_STREQ(ragged.error().text, "u0_cols is not a whole number of columns of n_nodes values");
  // The lowest failing column's error; nothing is summed.
  const Result<std::vector<double>> loop =
      adjoint_state_gradient_batched(graph, u0, dj, EdgeWeightSensitivity({{1, 1}}), tau, n_steps, 4.0);
  ASSERT_FALSE(loop.ok());
  EXPECT_STREQ(loop.error().text, kPairOfOneNode);
}

}  // namespace
}  // namespace quorvane
