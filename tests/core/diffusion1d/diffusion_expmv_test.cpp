#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "dense_reference.hpp"
#include "diffusion1d/diffusion_expmv.hpp"
#include "foundation/interrupt.hpp"

namespace quorvane {
namespace {

using testing::Dense;
using testing::Real;

// Variable coefficient in [0.5, 1.5] that counts its calls.
struct CountingCoeff {
  std::size_t* calls;
  double operator()(double x) const {
    ++*calls;
    return 1.0 + 0.5 * std::sin(3.0 * x);
  }
};

// The expmv kernel over a base record whose coefficient override is a.
template <class Fn>
DiffusionExpmvChernoff variable_kernel(const Grid1D<double>& g, Fn a, double norm_bound) {
  const SharedCoeff zero = make_coeff([](double) { return 0.0; });
  return DiffusionExpmvChernoff{Diffusion4thChernoff::with_closures(g, make_coeff(a), zero, zero, 1.5), g,
                                norm_bound};
}

Grid1D<double> make_grid(double xmin, double xmax, std::size_t n,
                         BoundaryPolicy<double> bc = BoundaryPolicy<double>::reflect()) {
  Result<Grid1D<double>> g = Grid1D<double>::create(xmin, xmax, n, bc);
  if (!g.ok()) ADD_FAILURE() << g.error().display();
  return *g;
}

GridFn1D<double> make_fn(const Grid1D<double>& g, std::vector<double> v) {
  return GridFn1D<double>{g, std::move(v)};
}

std::vector<double> bumpy(std::size_t n) {
  std::vector<double> u(n);
  for (std::size_t i = 0; i < n; ++i)
    u[i] = std::exp(-0.3 * static_cast<double>(i)) + 0.2 * std::cos(1.7 * static_cast<double>(i));
  return u;
}

// The zero-flux matrix of the step, with a evaluated at the same face points.
template <class Coeff>
Dense zero_flux_matrix(const Grid1D<double>& g, const Coeff& a) {
  const std::size_t n = g.n;
  const double dx = (g.xmax - g.xmin) / static_cast<double>(n - 1);
  const Real dx2 = static_cast<Real>(dx) * dx;
  Dense m(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) * dx + g.xmin;
    const Real ar = a(x + 0.5 * dx), al = a(x - 0.5 * dx);
    if (i + 1 < n) {
      m(i, i + 1) += ar / dx2;
      m(i, i) -= ar / dx2;
    }
    if (i > 0) {
      m(i, i - 1) += al / dx2;
      m(i, i) -= al / dx2;
    }
  }
  return m;
}

// Steps with very different (s, m): x = norm_bound*tau from 0.02 to 60.
class ExpmvAgainstDenseExponential : public ::testing::TestWithParam<double> {};

TEST_P(ExpmvAgainstDenseExponential, VariableCoefficient) {
  const Grid1D<double> g = make_grid(0.0, 2.0, 9);
  std::size_t calls = 0;
  const CountingCoeff a{&calls};
  const double dx = 2.0 / 8.0;
  // Row sums of |L| are at most 4*max(a)/dx^2.
  const double norm_bound = 4.0 * 1.5 / (dx * dx);
  const DiffusionExpmvChernoff k = variable_kernel(g, a, norm_bound);

  const double tau = GetParam() / norm_bound;
  const GridFn1D<double> u = make_fn(g, bumpy(9));
  GridFn1D<double> dst = make_fn(g, {});
  ScratchPool<double> pool;
  ASSERT_TRUE(k.apply_into(tau, u, dst, pool).ok());

  std::size_t ref_calls = 0;
  const Dense e = testing::expm(testing::scaled(zero_flux_matrix(g, CountingCoeff{&ref_calls}), tau));
  const std::vector<Real> want = testing::apply(e, testing::widen(u.values));
  ASSERT_EQ(dst.values.size(), 9u);
  // The table's rows are accurate to about 2^-53 per sub-step.
  EXPECT_LT(testing::max_rel_diff(dst.values, want), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(ScaledNorms, ExpmvAgainstDenseExponential,
                         ::testing::Values(0.02, 0.9, 3.6, 12.0, 60.0),
                         [](const auto& info) { return testing::case_name(info.param); });

TEST(DiffusionExpmv, UnitDiffusionCosineModesDecayAtTheirEigenvalues) {
  // For a == 1 the zero-flux matrix has eigenvectors cos(pi*k*(i + 1/2)/n)
  // with eigenvalues -(4/dx^2) sin^2(pi*k/(2n)).
  const std::size_t n = 16;
  const Grid1D<double> g = make_grid(-1.0, 2.0, n);
  const double dx = 3.0 / 15.0;
  const DiffusionExpmvChernoff k = DiffusionExpmvChernoff::unit(g);
  EXPECT_EQ(k.norm_bound, 4.0 / (dx * dx));
  const double tau = 0.05;  // x = 5: three sub-steps
  for (int mode : {1, 5, 15}) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i)
      v[i] = std::cos(std::numbers::pi * mode * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
    const double lambda = -4.0 / (dx * dx) * std::pow(std::sin(std::numbers::pi * mode / (2.0 * n)), 2);
    GridFn1D<double> dst = make_fn(g, {});
    ScratchPool<double> pool;
    ASSERT_TRUE(k.apply_into(tau, make_fn(g, v), dst, pool).ok());
    const double decay = std::exp(tau * lambda);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(dst.values[i], decay * v[i], 1e-13) << mode;
  }
}

TEST(DiffusionExpmv, ZeroStepCopiesExactlyWithoutEvaluatingTheCoefficient) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 7);
  std::size_t calls = 0;
  const DiffusionExpmvChernoff k = variable_kernel(g, CountingCoeff{&calls}, 144.0);
  const GridFn1D<double> u = make_fn(g, bumpy(7));
  for (double tau : {0.0, -0.0}) {
    GridFn1D<double> dst = make_fn(g, std::vector<double>(3, 9.0));
    ScratchPool<double> pool;
    ASSERT_TRUE(k.apply_into(tau, u, dst, pool).ok());
    EXPECT_EQ(dst.values, u.values);
    EXPECT_EQ(pool.free_count(), 0u);
  }
  EXPECT_EQ(calls, 0u);
}

struct BadStep {
  const char* name;
  double tau;
  std::size_t n;
  const char* what;
};

class DiffusionExpmvRefusal : public ::testing::TestWithParam<BadStep> {};

TEST_P(DiffusionExpmvRefusal, FailsBeforeAnyWork) {
  const BadStep& c = GetParam();
  const Grid1D<double> g = make_grid(0.0, 1.0, 5);
  std::size_t calls = 0;
  const DiffusionExpmvChernoff k = variable_kernel(g, CountingCoeff{&calls}, 64.0);
  const GridFn1D<double> u = make_fn(g, std::vector<double>(c.n, 1.0));
  GridFn1D<double> dst = make_fn(g, {4.0, 5.0});
  ScratchPool<double> pool;
  const Status st = k.apply_into(c.tau, u, dst, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::DomainViolation);
  EXPECT_STREQ(st.error().text, c.what);
  EXPECT_EQ(dst.values, (std::vector<double>{4.0, 5.0}));
  EXPECT_EQ(pool.free_count(), 0u);
  EXPECT_EQ(calls, 0u);
}

constexpr const char* kTauMsg = "tau must be finite and >= 0";
constexpr const char* kSizeMsg = "expmv requires >= 3 grid points";

INSTANTIATE_TEST_SUITE_P(
    Cases, DiffusionExpmvRefusal,
    ::testing::Values(
        BadStep{"negative", -1e-3, 5, kTauMsg},
        BadStep{"negative_subnormal", -std::numeric_limits<double>::denorm_min(), 5, kTauMsg},
        BadStep{"nan", std::numeric_limits<double>::quiet_NaN(), 5, kTauMsg},
        BadStep{"inf", std::numeric_limits<double>::infinity(), 5, kTauMsg},
        BadStep{"two_points", 0.01, 2, kSizeMsg},
        // the size check precedes the zero-step copy
        BadStep{"two_points_zero_step", 0.0, 2, kSizeMsg},
        // norm_bound*tau = 6.4e10 lies beyond every row of the table
        BadStep{"beyond_table", 1e9, 5,
                "expmv step too large for the Taylor table: norm_bound*tau must be <= "
                "3.54*4294967295"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiffusionExpmv, RefusalsCarryTheOffendingNumber) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 5);
  const DiffusionExpmvChernoff k = DiffusionExpmvChernoff::unit(g);  // norm_bound 64
  GridFn1D<double> dst = make_fn(g, {});
  ScratchPool<double> pool;
  EXPECT_EQ(k.apply_into(0.01, make_fn(g, {1, 2}), dst, pool).error().display(),
            "domain violation: expmv requires >= 3 grid points (value = 2)");
  EXPECT_EQ(k.apply_into(1e9, make_fn(g, {1, 2, 3, 4, 5}), dst, pool).error().a, 64e9);
}

TEST(DiffusionExpmv, ConstantStateIsExactlyInvariantAndUnitDiffusionConservesTheSum) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 33);
  std::size_t calls = 0;
  const DiffusionExpmvChernoff var = variable_kernel(g, CountingCoeff{&calls}, 6.0 * 32 * 32);
  const DiffusionExpmvChernoff unit = DiffusionExpmvChernoff::unit(g);
  const GridFn1D<double> c = make_fn(g, std::vector<double>(33, 0.7));
  const GridFn1D<double> u = make_fn(g, bumpy(33));
  const double sum0 = std::accumulate(u.values.begin(), u.values.end(), 0.0);
  ScratchPool<double> pool;
  for (double tau : {1e-5, 3e-3, 0.2}) {
    GridFn1D<double> dst = make_fn(g, {});
    ASSERT_TRUE(var.apply_into(tau, c, dst, pool).ok());
    EXPECT_EQ(dst.values, c.values) << tau;
    ASSERT_TRUE(unit.apply_into(tau, u, dst, pool).ok());
    EXPECT_NEAR(std::accumulate(dst.values.begin(), dst.values.end(), 0.0), sum0, 1e-12) << tau;
  }
}

TEST(DiffusionExpmv, BoundaryPolicyOfTheGridIsNotConsulted) {
  std::vector<std::vector<double>> results;
  for (const BoundaryPolicy<double> bc :
       {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::zero(),
        BoundaryPolicy<double>::periodic(), BoundaryPolicy<double>::linear()}) {
    const Grid1D<double> g = make_grid(0.0, 1.0, 12, bc);
    const DiffusionExpmvChernoff k = DiffusionExpmvChernoff::unit(g);
    GridFn1D<double> dst = make_fn(g, {});
    ScratchPool<double> pool;
    ASSERT_TRUE(k.apply_into(0.004, make_fn(g, bumpy(12)), dst, pool).ok());
    results.push_back(dst.values);
  }
  for (std::size_t k = 1; k < results.size(); ++k) EXPECT_EQ(results[k], results[0]);
}

TEST(DiffusionExpmv, FaceCoefficientsAreEvaluatedOncePerStepAndBuffersReturnToThePool) {
  const std::size_t n = 10;
  const Grid1D<double> g = make_grid(0.0, 1.0, n);
  std::size_t calls = 0;
  const DiffusionExpmvChernoff k = variable_kernel(g, CountingCoeff{&calls}, 6.0 * 81);
  const GridFn1D<double> u = make_fn(g, bumpy(n));
  GridFn1D<double> dst = make_fn(g, {});
  ScratchPool<double> pool;
  // x = 486*0.1 = 48.6: 14 sub-steps of degree 30, i.e. 420 operator applications.
  ASSERT_TRUE(k.apply_into(0.1, u, dst, pool).ok());
  EXPECT_EQ(calls, 2 * n);
  ASSERT_EQ(pool.free_count(), 5u);
  for (const std::vector<double>& b : pool.free_list()) EXPECT_EQ(b.size(), 0u);
  // A second step reuses the pool's buffers.
  ASSERT_TRUE(k.apply_into(0.1, u, dst, pool).ok());
  EXPECT_EQ(pool.free_count(), 5u);
  EXPECT_EQ(calls, 4 * n);
  EXPECT_EQ(k.order(), 4294967295u);
}

TEST(DiffusionExpmv, FailingCoefficientEndsTheStepWithItsError) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 6);
  // Fails on the right half of the domain, as a raising Python callable would.
  const DiffusionExpmvChernoff k = variable_kernel(
      g, [](double x) -> Result<double> { return x > 0.5 ? Result<double>(coeff_eval_failed(x)) : 1.0; },
      100.0);
  GridFn1D<double> dst = make_fn(g, {3.0});
  ScratchPool<double> pool;
  const Status st = k.apply_into(0.01, make_fn(g, bumpy(6)), dst, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is_coeff_eval_failure(st.error()));
  EXPECT_EQ(dst.values, std::vector<double>{3.0});
  EXPECT_EQ(pool.free_count(), 5u);
}

// The sub-step loop polls between its sub-steps: stopped by the hook's second
// call (at least one poll interval after the first), it has done some whole
// sub-steps and under 1% of the 4e8 it was given (which would take minutes;
// a poll interval holds about 1e5 here).  The count is
// read off the result: the slowest cosine mode of the zero-flux operator is an
// eigenvector (eigenvalue λ = −4·sin²(π/(2n)) for unit faces and dx = 1), so
// j sub-steps of degree m multiply it by r^j, r = Σ_{k<=m} (τλ)^k/k!.
TEST(DiffusionExpmv, SubstepLoopStopsAfterWholeSubstepsWhenInterrupted) {
  constexpr std::size_t n = 64;
  constexpr double pi = std::numbers::pi;
  const ExpmvParams params{400000000u, 4};
  const double tau_sub = 1e-3;
  const double lambda = -4.0 * std::sin(pi / (2.0 * n)) * std::sin(pi / (2.0 * n));
  double r = 0.0;
  double power = 1.0;
  for (std::uint32_t k = 0; k <= params.m; ++k) {
    r += power;
    power *= tau_sub * lambda / static_cast<double>(k + 1);
  }
  std::vector<double> v(n), term(n), z(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::cos(pi * (static_cast<double>(i) + 0.5) / n);
  const std::vector<double> v0 = v;
  const std::vector<double> faces(n, 1.0);
  struct StopOnSecondCall {
    int calls = 0;
    static bool should_stop(void* self) { return ++static_cast<StopOnSecondCall*>(self)->calls >= 2; }
  } hook_state;
  Status s = ok_status();
  {
    ScopedInterruptHook scope(InterruptHook{&StopOnSecondCall::should_stop, &hook_state});
    s = expmv_zero_flux_substeps(faces, faces, 1.0, tau_sub, params, v, term, z);
  }
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is_interrupted(s.error()));
  EXPECT_EQ(hook_state.calls, 2);
  const double done = std::log(v[0] / v0[0]) / std::log(r);
  EXPECT_GE(done, 1.0);
  EXPECT_LT(done, params.s / 100.0);
  // Whole sub-steps only (one sub-step changes the mode by a factor 1 − 2.4e-6).
  EXPECT_NEAR(done, std::round(done), 1e-3);
  const double factor = std::pow(r, std::round(done));
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(v[i], factor * v0[i], 1e-9 * std::fabs(v0[i])) << i;
}

// One step that would take many seconds stops with the interrupt, leaves dst
// unwritten and returns its buffers.
TEST(DiffusionExpmv, OneStepStopsWhenInterruptedAndLeavesDstUnwritten) {
  // norm_bound * tau = 4e7: about 1.1e7 sub-steps of degree 30.
  const Grid1D<double> g = Grid1D<double>::create(0.0, 1.0, 64).value();
  const GridFn1D<double> src{g, std::vector<double>(64, 1.0)};
  const DiffusionExpmvChernoff k = DiffusionExpmvChernoff::unit(src.grid);
  GridFn1D<double> dst{src.grid, std::vector<double>(64, -2.0)};
  ScratchPool<double> pool;
  bool stop_requested = false;
  const InterruptHook hook{[](void* flag) { return *static_cast<bool*>(flag) = true; }, &stop_requested};
  const double tau = 4e7 / k.norm_bound;
  Status s = ok_status();
  {
    ScopedInterruptHook scope(hook);
    s = k.apply_into(tau, src, dst, pool);
  }
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is_interrupted(s.error()));
  EXPECT_TRUE(stop_requested);
  for (double v : dst.values) EXPECT_EQ(v, -2.0);  // not written
  EXPECT_EQ(pool.free_count(), 5u);
}

}  // namespace
}  // namespace quorvane
