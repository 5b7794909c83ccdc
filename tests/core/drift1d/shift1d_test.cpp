// Shift kernel: the point rule and its error contract; the sampler rows, the
// transposed step and the checkpointed coefficient gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "drift1d/shift1d.hpp"
#include "drift1d/shift1d_vjp.hpp"
#include "foundation/sample.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using testing::make_grid;

struct PolicyCase {
  const char* name;
  BoundaryPolicy<double> policy;
};
const PolicyCase kPolicies[] = {{"reflect", BoundaryPolicy<double>::reflect()},
                                {"periodic", BoundaryPolicy<double>::periodic()},
                                {"zero", BoundaryPolicy<double>::zero()},
                                {"linear", BoundaryPolicy<double>::linear()}};

std::vector<double> random_vector(std::mt19937_64& rng, std::size_t n, double lo, double hi) {
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

double dot(const std::vector<double>& u, const std::vector<double>& v) {
  double s = 0.0;
  for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
  return s;
}

// A shift kernel whose coefficients are the node values of three arrays (the
// node nearest to x), so that its step is exactly the array-coefficient step.
ShiftChernoff1D node_array_kernel(const Grid1D<double>& g, std::vector<double> a, std::vector<double> b,
                                  std::vector<double> c) {
  auto at = [g](std::vector<double> v) {
    return make_coeff([g, v = std::move(v)](double x) {
      const double s = std::round((x - g.xmin) / g.spacing());
      return v[static_cast<std::size_t>(std::clamp(s, 0.0, static_cast<double>(g.n - 1)))];
    });
  };
  return shared_coeff_triple(at(std::move(a)), at(std::move(b)), at(std::move(c)), 0.0, g);
}

std::vector<double> forward(const ShiftChernoff1D& k, const Grid1D<double>& g, const std::vector<double>& u,
                            double tau) {
  GridFn1D<double> src{g, u};
  GridFn1D<double> dst{g, {}};
  ScratchPool<double> pool;
  EXPECT_TRUE(k.apply_into(tau, src, dst, pool).ok());
  return dst.values;
}

// ---- point rule ----------------------------------------------------------------

TEST(ShiftChernoff1D, DiffusionCoefficientIsCheckedAtTheNodePosition) {
  const Grid1D<double> g = make_grid(-1.0, 1.0, 9);
  GridFn1D<double> f{g, std::vector<double>(9, 1.0)};
  for (double a : {-1.0, -1e-310, std::nan(""), std::numeric_limits<double>::infinity()}) {
    Result<double> r = ShiftChernoff1D::constant(g, a, 0.0, 0.0).apply_at(f, 2, 0.01);
    ASSERT_FALSE(r.ok()) << a;
    EXPECT_EQ(std::string(r.error().text), std::string(kShiftBadDiffusion));
    EXPECT_EQ(r.error().a, g.node(2));  // the position, not the coefficient
  }
  for (double a : {0.0, -0.0}) EXPECT_TRUE(ShiftChernoff1D::constant(g, a, 0.0, 0.0).apply_at(f, 2, 0.01).ok());
}

TEST(ShiftChernoff1D, BuiltinAndSharedConstantFormsAgreeBitForBit) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 33, BoundaryPolicy<double>::periodic());
  std::mt19937_64 rng(5);
  const std::vector<double> u = random_vector(rng, 33, -1.0, 1.0);
  const auto shared = ShiftChernoff1D::constant(g, 0.5, 0.0, 0.0);
  const auto builtin = ShiftChernoff1D::builtin(g, &coef_one_half, &coef_zero, &coef_zero, 0.5);
  EXPECT_EQ(forward(shared, g, u, 0.003), forward(builtin, g, u, 0.003));
}

// ---- sampler rows ----------------------------------------------------------------

class SamplerRowByPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(SamplerRowByPolicy, RowReproducesTheSampleAndStaysOnTheGrid) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 12, GetParam().policy);
  std::mt19937_64 rng(11);
  GridFn1D<double> f{g, random_vector(rng, 12, -1.0, 1.0)};
  GridFn1D<double> probe{g, std::vector<double>(12, 0.0)};
  // Inside, on a node, near both ends, beyond both ends and far beyond (on a
  // grid from 0 a position is its own local coordinate).
  for (double x : {0.37, 0.5, 1.0 / 11.0, 0.02, 0.98, -0.15, 1.2, -3.7, 5.1}) {
    Result<SamplerRow> row = sampler_row_local(probe, x);
    ASSERT_TRUE(row.ok());
    ASSERT_LE(row->len, SamplerRow::kMax);
    double s = 0.0;
    for (std::size_t k = 0; k < row->len; ++k) {
      ASSERT_LT(row->node[k], g.n);
      for (std::size_t j = 0; j < k; ++j) EXPECT_NE(row->node[j], row->node[k]);
      s += row->weight[k] * f.values[row->node[k]];
    }
    EXPECT_NEAR(s, *sample_f64(f, x), 1e-13) << GetParam().name << " x=" << x;
    for (double p : probe.values) EXPECT_EQ(p, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, SamplerRowByPolicy, ::testing::ValuesIn(kPolicies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SamplerRow, PeriodicRowNearTheRightEndWrapsToTheLeftEnd) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 20, BoundaryPolicy<double>::periodic());
  GridFn1D<double> probe{g, std::vector<double>(20, 0.0)};
  Result<SamplerRow> row = sampler_row_local(probe, 0.99);
  ASSERT_TRUE(row.ok());
  double left_weight = 0.0;
  for (std::size_t k = 0; k < row->len; ++k)
    if (row->node[k] <= 3) left_weight += std::fabs(row->weight[k]);
  EXPECT_GT(left_weight, 1e-3);
}

// ---- transposed step -----------------------------------------------------------

class AdjointStepByPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(AdjointStepByPolicy, IsTheTransposeOfTheForwardStep) {
  const std::size_t n = 23;
  const Grid1D<double> g = make_grid(-1.0, 2.0, n, GetParam().policy);
  std::mt19937_64 rng(42);
  const std::vector<double> a = random_vector(rng, n, 0.0, 0.8);
  const std::vector<double> b = random_vector(rng, n, -2.0, 2.0);
  const std::vector<double> c = random_vector(rng, n, -1.0, 1.0);
  // Under linear a shorter step: beside this drift (slope bound 29) a step of
  // 0.02 follows the characteristic in substeps (2 tau L > 0.5,
  // foundation/characteristic.hpp) and grows at an end faster than the shift
  // step takes,
  // and the transposed step is that of the drift sample x + 2b tau.
  const double tau = GetParam().policy.tag == BoundaryTag::Linear ? 0.002 : 0.02;
  const ShiftChernoff1D k = node_array_kernel(g, a, b, c);
  GridFn1D<double> probe{g, std::vector<double>(n, 0.0)};
  for (int trial = 0; trial < 3; ++trial) {
    const std::vector<double> u = random_vector(rng, n, -1.0, 1.0);
    const std::vector<double> v = random_vector(rng, n, -1.0, 1.0);
    std::vector<double> ftv(n);
    ASSERT_TRUE(shift1d_adjoint_step(g, a, b, c, tau, u, v, ftv, probe).ok());
    const double lhs = dot(forward(k, g, u, tau), v);
    EXPECT_NEAR(lhs, dot(u, ftv), 1e-13 * (1.0 + std::fabs(lhs))) << GetParam().name;
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, AdjointStepByPolicy, ::testing::ValuesIn(kPolicies),
                         [](const auto& info) { return std::string(info.param.name); });

// Under linear a step reads each end's slope off its source: the one-sided
// slope, or over data that are one line near the end the secant over as
// many cells as its end node's samples reach (here 5.7: four), a different
// linear function of the values.  The transposed step is that of the map the
// step applied to u, whichever it read: data that are a line near both ends
// (a narrow bump inside), and random data, which read the one-sided slope.
TEST(AdjointStepLinear, TransposesTheSlopeEachEndWasReadWith) {
  const std::size_t n = 41;
  const Grid1D<double> g = make_grid(0.0, 1.0, n, BoundaryPolicy<double>::linear());
  const double tau = 0.01;
  const std::vector<double> a(n, 0.5), b(n, 0.3), c(n, -0.2);
  const ShiftChernoff1D k = node_array_kernel(g, a, b, c);
  std::vector<double> lined(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double x = g.node(j);
    lined[j] = (0.3 + 0.2 * x) + std::exp(-2000.0 * (x - 0.5) * (x - 0.5));
  }
  const double span = 2.0 * std::sqrt(0.5 * tau) / g.spacing();
  ASSERT_EQ(read_end_slope_span([&](std::size_t j) { return lined[j]; }, n, span).cells, 4u);
  ASSERT_EQ(read_end_slope_span([&](std::size_t j) { return lined[n - 1 - j]; }, n, span).cells, 4u);
  std::mt19937_64 rng(7);
  GridFn1D<double> probe{g, std::vector<double>(n, 0.0)};
  for (const std::vector<double>& u : {lined, random_vector(rng, n, -1.0, 1.0)}) {
    const std::vector<double> v = random_vector(rng, n, -1.0, 1.0);
    std::vector<double> ftv(n);
    ASSERT_TRUE(shift1d_adjoint_step(g, a, b, c, tau, u, v, ftv, probe).ok());
    const double lhs = dot(forward(k, g, u, tau), v);
    EXPECT_NEAR(lhs, dot(u, ftv), 1e-13 * (1.0 + std::fabs(lhs)));
  }
}

// Diffusion coefficients so large that the samples lie beyond 2^63 cells: every
// index sum saturates (this test runs clean under the undefined-behaviour
// sanitizer) and the step stays the transpose of the forward step.
// The rows of positions beyond the int64 cell range stay inside the grid; a
// step whose samples reach that far (or anywhere beyond the representable
// range) is refused, forward and transposed alike.
TEST(ShiftAdjointStep, PositionsBeyondTheIndexRangeAreHandled) {
  const std::size_t n = 12;
  for (const PolicyCase& pc : kPolicies) {
    const Grid1D<double> g = make_grid(0.0, 1.0, n, pc.policy);
    std::vector<double> a(n, 0.1), b(n, 0.0), c(n, 0.0);
    a[3] = 1e300;
    a[7] = 1e300;
    b[5] = 1e300;
    b[8] = -1e300;
    GridFn1D<double> probe{g, std::vector<double>(n, 0.0)};
    for (double x : {1e300, -1e300, 9.3e18, -9.3e18}) {
      Result<SamplerRow> row = sampler_row_local(probe, x);
      ASSERT_TRUE(row.ok());
      for (std::size_t k = 0; k < row->len; ++k) EXPECT_LT(row->node[k], n);
      const Result<SamplerRow> step_row = step_sampler_row_local(probe, x);
      ASSERT_FALSE(step_row.ok());
      EXPECT_EQ(step_row.error().kind, ErrorKind::StepOutOfRange);
    }
    std::mt19937_64 rng(3);
    const std::vector<double> u = random_vector(rng, n, -1.0, 1.0);
    const std::vector<double> v = random_vector(rng, n, -1.0, 1.0);
    std::vector<double> ftv(n);
    const Status adjoint = shift1d_adjoint_step(g, a, b, c, 0.01, u, v, ftv, probe);
    ASSERT_FALSE(adjoint.ok()) << pc.name;
    EXPECT_EQ(adjoint.error().kind, ErrorKind::StepOutOfRange) << pc.name;
    GridFn1D<double> src{g, u};
    GridFn1D<double> dst{g, {}};
    ScratchPool<double> pool;
    const Status fwd = node_array_kernel(g, a, b, c).apply_into(0.01, src, dst, pool);
    ASSERT_FALSE(fwd.ok()) << pc.name;
    // Under linear the drift's slope bound (1e300 a cell) puts the step past
    // the longest whose characteristic it integrates: refused for that first.
    const ErrorKind want =
        pc.policy.tag == BoundaryTag::Linear ? ErrorKind::CflViolated : ErrorKind::StepOutOfRange;
    EXPECT_EQ(fwd.error().kind, want) << pc.name;
  }
}

// ---- coefficient gradient ----------------------------------------------------------

TEST(ShiftCheckpointSpacing, IsTheCeilingOfTheSquareRoot) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1, 1}, {2, 2}, {4, 2}, {5, 3}, {9, 3}, {10, 4}, {10000, 100}, {10001, 101},
      {std::numeric_limits<std::uint64_t>::max(), 4294967296ull}};
  for (auto [n, l] : cases) EXPECT_EQ(checkpoint_spacing(n), l) << n;
}

// With wrt = c the per-step partial is τ·u^k[i] (the step's new value is
// e^{τc_i}·avg_i), so the gradient is Σ_k λ_k[i]·τ·u^k[i]: a stored-trajectory
// sweep built here from the forward kernel and the transposed step must equal
// the checkpointed one bit for bit, for step counts that fill the last segment
// partly and wholly.
TEST(ShiftCoeffGradient, CheckpointedSweepEqualsTheStoredTrajectorySweep) {
  const std::size_t n = 17;
  const Grid1D<double> g = make_grid(0.0, 2.0, n, BoundaryPolicy<double>::reflect());
  std::mt19937_64 rng(8);
  const std::vector<double> a = random_vector(rng, n, 0.05, 0.5);
  const std::vector<double> b = random_vector(rng, n, -1.0, 1.0);
  const std::vector<double> c = random_vector(rng, n, -0.5, 0.5);
  const std::vector<double> u0 = random_vector(rng, n, -1.0, 1.0);
  const std::vector<double> dj = random_vector(rng, n, -1.0, 1.0);
  const double tau = 0.01;
  const ShiftChernoff1D k = node_array_kernel(g, a, b, c);
  GridFn1D<double> probe{g, std::vector<double>(n, 0.0)};
  for (std::uint64_t steps : {1, 2, 3, 4, 5, 9, 10, 17}) {
    std::vector<std::vector<double>> traj{u0};
    for (std::uint64_t s = 0; s < steps; ++s) traj.push_back(forward(k, g, traj.back(), tau));
    std::vector<double> expected(n, 0.0), lambda = dj, next(n);
    for (std::uint64_t s = steps; s >= 1; --s) {
      for (std::size_t i = 0; i < n; ++i) expected[i] += (tau * traj[s][i]) * lambda[i];
      ASSERT_TRUE(shift1d_adjoint_step(g, a, b, c, tau, traj[s - 1], lambda, next, probe).ok());
      std::swap(lambda, next);
    }
    std::vector<double> out(n, 7.0);
    ASSERT_TRUE(shift1d_coeff_gradient(g, a, b, c, tau, steps, ShiftCoeff::C, u0, dj, out).ok());
    EXPECT_EQ(out, expected) << steps << " steps";
  }
}

// The sign checks of a come before the forward pass: on a grid whose sampling
// fails, a bad a is still what is reported.
TEST(ShiftCoeffGradient, SignOfTheDiffusionIsCheckedBeforeAnyStep) {
  Grid1D<double> g = make_grid(0.0, 1.0, 8);
  g.interp = InterpKind::linear();  // every sample fails with Unsupported
  const std::vector<double> ones(8, 1.0), zeros(8, 0.0);
  std::vector<double> out(8);
  struct Case {
    ShiftCoeff wrt;
    double bad_a;
    const char* what;
  };
  const char* positive =
      "with wrt=\"a\", a must be > 0 at every node (the derivative in a is undefined at a <= 0); a node has a = ";
  const char* non_negative = "a must be >= 0 at every node; a node has a = ";
  const Case cases[] = {{ShiftCoeff::A, 0.0, positive},
                        {ShiftCoeff::A, -0.0, positive},
                        {ShiftCoeff::B, -1e-3, non_negative},
                        {ShiftCoeff::C, -2.0, non_negative}};
  for (const Case& cs : cases) {
    std::vector<double> a(8, 0.3);
    a[3] = cs.bad_a;
    Status s = shift1d_coeff_gradient(g, a, zeros, zeros, 0.1, 4, cs.wrt, ones, ones, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(std::string(s.error().text), std::string(cs.what));
    EXPECT_EQ(s.error().a, cs.bad_a);
  }
  // −0.0 is a valid a for b and c; the call then reaches the failing sampler.
  std::vector<double> a(8, 0.3);
  a[3] = -0.0;
  Status s = shift1d_coeff_gradient(g, a, zeros, zeros, 0.1, 4, ShiftCoeff::B, ones, ones, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Unsupported);
}

TEST(ShiftCoeffGradient, LengthAndStepChecks) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 8);
  const std::vector<double> v8(8, 0.5), v7(7, 0.5);
  std::vector<double> out(8);
  Status s = shift1d_coeff_gradient(g, v8, v7, v8, 0.1, 2, ShiftCoeff::C, v8, v8, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(std::string(s.error().text), std::string("an array does not hold one value per grid node"));
  EXPECT_EQ(s.error().a, 7.0);
  for (double tau : {0.0, -0.0, -1.0, std::nan("")}) {
    s = shift1d_coeff_gradient(g, v8, v8, v8, tau, 2, ShiftCoeff::C, v8, v8, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(std::string(s.error().text), std::string("tau = t / n_steps must be finite and > 0"));
  }
}

}  // namespace
}  // namespace quorvane
