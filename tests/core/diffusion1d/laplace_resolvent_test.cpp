// The Laplace-transform resolvent built from exact per-step-size sums: the
// generator weights are those of the unit Chernoff step, one per-τ solve is
// the transform of the step-wise semigroup F(τ)^⌊t/τ⌋ itself, and an
// estimate above the tolerance is refused with its figures.
#include "diffusion1d/laplace_resolvent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/finite.hpp"
#include "foundation/fixed_stencil.hpp"

namespace quorvane {
namespace {

Grid1D<double> unit_grid(std::size_t n) { return Grid1D<double>::create(0.0, 1.0, n).value(); }

// Rough data: content at every wavelength down to the grid scale, non-zero mean.
std::vector<double> rough_data(std::size_t n) {
  std::vector<double> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    g[i] = std::sin(1.7 * x * x) + (i % 3 == 0 ? 1.5 : -0.25) + 0.1 * x;
  }
  return g;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (const double x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST(StepGenerator, BasisTableIsTheSepticBasis) {
  const auto& table = septic_basis_coefficients();
  for (const long double t : {0.0L, 0.03L, 0.25L, 0.5L, 0.81L, 1.0L}) {
    const std::array<long double, 8> b = septic_basis(t);
    for (std::size_t k = 0; k < 8; ++k) {
      long double p = 0.0L;
      for (std::size_t q = 8; q-- > 0;) p = p * t + table[k][q];
      EXPECT_NEAR(static_cast<double>(p), static_cast<double>(b[k]), 1e-17) << "basis " << k << " at t = " << t;
    }
  }
}

TEST(StepGenerator, WeightsAreTheUnitStepsOwnStencil) {
  // s = 0: the 7-point second difference, (270, −27, 2)/720 by 4/h².
  const std::array<double, kStepGeneratorReach> c0 = step_generator_weights(0.0);
  const double expected0[] = {270.0 / 720.0, -27.0 / 720.0, 2.0 / 720.0, 0.0, 0.0};
  for (std::size_t m = 0; m < kStepGeneratorReach; ++m) EXPECT_NEAR(c0[m], expected0[m], 1e-17) << m;

  // Over the whole one-cell range, s²·c_m is the step's symmetric weight Ŵ_m.
  const Grid1D<double> grid = unit_grid(21);
  const double h = grid.spacing();
  const GridFn1D<double> src{grid, std::vector<double>(grid.n, 0.0)};
  const DiffusionChernoff kernel = DiffusionChernoff::unit(grid);
  for (const double s : {1e-3, 0.018, 0.1, 0.3, 0.5, 0.57}) {
    const double tau = 0.25 * s * s * h * h;
    const std::optional<FixedStencil> st = kernel.constant_stencil(tau, src);
    ASSERT_TRUE(st.has_value()) << s;
    ASSERT_LE(st->reach(), kStepGeneratorReach) << s;
    const std::array<double, kStepGeneratorReach> c = step_generator_weights(s);
    std::array<double, kStepGeneratorReach> from_step{};
    for (std::size_t k = 0; k < st->taps(); ++k)
      from_step[static_cast<std::size_t>(st->offsets()[k]) - 1] = st->weights()[k];
    // s² from τ as the step forms its offsets (2·sqrt(τ)/h).  The step
    // evaluates its mirrored samples' basis at t = 1 − σs, where terms of
    // order 1 (in long double) cancel down to order s²: its own weights
    // carry about 1e-19/s² relative rounding, which sets the tolerance.
    const double s2 = 4.0 * tau / (h * h);
    const double tol = std::max(1e-14, 1e-18 / s2) * std::fabs(from_step[0]);
    for (std::size_t m = 0; m < kStepGeneratorReach; ++m)
      EXPECT_NEAR(s2 * c[m], from_step[m], tol) << "s = " << s << ", m = " << m + 1;
  }
}

TEST(StepTransform, IsTheLaplaceTransformOfTheStepsThemselves) {
  // ((1 − e^{−λτ})/λ)·Σ_k e^{−λkτ}F(τ)^k g summed with the kernel's own steps
  // (truncated where e^{−λkτ} < 1e-21), on a grid where the step runs as a
  // fixed stencil and on one narrower than the stencil (node rows, indices
  // reflected more than once).
  struct Case {
    std::size_t n;
    double tau_over_h2;
    double lambda_tau;
  };
  for (const Case c : {Case{12, 0.05, 0.05}, Case{12, 0.02, 0.5}, Case{6, 0.07, 0.1}}) {
    const Grid1D<double> grid = unit_grid(c.n);
    const double h = grid.spacing();
    const double tau = c.tau_over_h2 * h * h;
    const double lambda = c.lambda_tau / tau;
    const std::vector<double> g = rough_data(c.n);

    const DiffusionChernoff kernel = DiffusionChernoff::unit(grid);
    GridFn1D<double> u{grid, g};
    GridFn1D<double> w{grid, g};
    ScratchPool<double> pool;
    std::vector<double> sum(c.n, 0.0);
    const double decay = std::exp(-c.lambda_tau);
    double weight = 1.0;
    const std::size_t terms = static_cast<std::size_t>(std::ceil(48.5 / c.lambda_tau));
    for (std::size_t k = 0; k < terms; ++k) {
      for (std::size_t i = 0; i < c.n; ++i) sum[i] += weight * u.values[i];
      ASSERT_TRUE(kernel.apply_into(tau, u, w, pool).ok());
      std::swap(u, w);
      weight *= decay;
    }
    const double front = -std::expm1(-c.lambda_tau) / lambda;
    for (double& v : sum) v *= front;

    const LaplaceChernoffResolvent r = LaplaceChernoffResolvent::create(grid, 32).value();
    std::vector<double> got(c.n);
    ASSERT_TRUE(r.step_transform_into(g, lambda, tau, got, pool).ok());
    for (std::size_t i = 0; i < c.n; ++i)
      EXPECT_NEAR(got[i], sum[i], 1e-12 * max_abs(sum)) << "n = " << c.n << ", i = " << i;
  }
}

TEST(StepTransform, RefusesStepsBeyondTheNeighbouringCells) {
  // Also for constant data, whose transform needs no step at all.
  const Grid1D<double> grid = unit_grid(11);
  const LaplaceChernoffResolvent r = LaplaceChernoffResolvent::create(grid, 32).value();
  std::vector<double> out(11);
  ScratchPool<double> pool;
  const double h2 = grid.spacing() * grid.spacing();
  for (const std::vector<double>& g : {rough_data(11), std::vector<double>(11, 2.0)}) {
    for (const double tau : {0.0, -1e-3, h2 / 12.0, 1.0}) {
      const Status s = r.step_transform_into(g, 2.0, tau, out, pool);
      ASSERT_FALSE(s.ok()) << tau;
      EXPECT_EQ(s.error().kind, ErrorKind::DomainViolation);
      EXPECT_EQ(s.error().a, tau);
    }
    EXPECT_TRUE(r.step_transform_into(g, 2.0, h2 / 12.5, out, pool).ok());
  }
}

TEST(LaplaceResolvent, AnEstimateAboveTheToleranceIsRefusedWithItsFigures) {
  // No estimate reaches 1e-300 on rough data: every level is run, and the
  // refusal names the last estimate, the tolerance and the levels.
  const Grid1D<double> grid = unit_grid(33);
  const LaplaceChernoffResolvent r = LaplaceChernoffResolvent::create(grid, 32).value();
  const std::vector<double> g = rough_data(33);
  std::vector<double> out(33);
  ScratchPool<double> pool;
  const Status s = r.apply_into(g, 3.0, out, pool, 1e-300);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::ConvergenceFailed);
  EXPECT_STREQ(s.error().text, "Resolvent1D.eval");
  EXPECT_GT(s.error().a, 1e-300);
  EXPECT_LT(s.error().a, 1e-12);
  EXPECT_EQ(s.error().b, 1e-300);
  EXPECT_EQ(s.error().count, kResolventMaxLevels);

  // The default tolerance accepts the same data, and a buffer of another
  // length is refused before anything is computed.
  ASSERT_TRUE(r.apply_into(g, 3.0, out, pool).ok());
  std::vector<double> short_out(32);
  const Status len = r.apply_into(g, 3.0, short_out, pool);
  ASSERT_FALSE(len.ok());
  EXPECT_STREQ(len.error().text, "out");
  EXPECT_EQ(len.error().a, 32.0);
}

TEST(LaplaceResolvent, WorkBuffersComeBackToThePool) {
  // A second call takes the buffers the first gave back: no new ones.
  const Grid1D<double> grid = unit_grid(40);
  const LaplaceChernoffResolvent r = LaplaceChernoffResolvent::create(grid, 32).value();
  const std::vector<double> g = rough_data(40);
  std::vector<double> first(40), second(40);
  ScratchPool<double> pool;
  ASSERT_TRUE(r.apply_into(g, 0.5, first, pool).ok());
  const std::size_t kept = pool.free_count();
  EXPECT_GE(kept, 5u);  // band, right-hand side, solution and two levels at least
  ASSERT_TRUE(r.apply_into(g, 0.5, second, pool).ok());
  EXPECT_EQ(pool.free_count(), kept);
  EXPECT_EQ(first, second);

  // A refused call gives back its buffers too: band, right-hand side,
  // solution and one per level, all of them run.
  ASSERT_FALSE(r.apply_into(g, 0.5, second, pool, 1e-300).ok());
  EXPECT_EQ(pool.free_count(), 3 + kResolventMaxLevels);
}

TEST(LaplaceResolvent, AResultBeyondTheDoubleRangeIsRefusedAsNotFinite) {
  // m/λ overflows while the extrapolated rest stays finite: the refusal names
  // the first value of the result, with the sign of the mean.
  const Grid1D<double> grid = unit_grid(20);
  const LaplaceChernoffResolvent r = LaplaceChernoffResolvent::create(grid, 32).value();
  std::vector<double> out(20);
  ScratchPool<double> pool;
  for (const double sign : {1.0, -1.0}) {
    std::vector<double> g = rough_data(20);  // mean > 0
    for (double& v : g) v *= sign;
    const Status s = r.apply_into(g, 1e-310, out, pool);
    ASSERT_FALSE(s.ok()) << sign;
    EXPECT_EQ(s.error().kind, ErrorKind::DomainViolation);
    EXPECT_STREQ(s.error().text, kNonFiniteResultMessage);
    EXPECT_EQ(s.error().a, sign * std::numeric_limits<double>::infinity());
  }
}

}  // namespace
}  // namespace quorvane
