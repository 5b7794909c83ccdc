// The adaptive PI integrator on scalar-like kernels whose step-doubling
// estimate is known in closed form: the substep sequence, the failures with
// their payloads, and the reuse of the workspace across calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "drift1d/adaptive_pi.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using testing::make_grid;

// u -> (1 + growth·τ) u node by node: the explicit Euler step of u' = growth·u,
// of order 1, so err = |C − A| = growth²τ²/4 · |u| exactly up to rounding.  Every
// step size asked for is appended to `taus`.
struct EulerGrowth {
  double growth = 1.0;
  std::shared_ptr<std::vector<double>> taus = std::make_shared<std::vector<double>>();

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>&) const {
    taus->push_back(tau);
    dst.values.resize(src.values.size());
    for (std::size_t i = 0; i < src.values.size(); ++i) dst.values[i] = (1.0 + growth * tau) * src.values[i];
    return ok_status();
  }
  std::size_t order() const { return 1; }
};

// u -> u + √τ: one step and two half steps differ by (√2 − 1)√τ, an estimate
// that does not vanish in floating point however small τ gets.
struct SqrtShift {
  std::shared_ptr<std::vector<double>> taus = std::make_shared<std::vector<double>>();
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>&) const {
    taus->push_back(tau);
    dst.values.resize(src.values.size());
    for (std::size_t i = 0; i < src.values.size(); ++i) dst.values[i] = src.values[i] + std::sqrt(tau);
    return ok_status();
  }
  std::size_t order() const { return 1; }
};

// A step that refuses every τ above `limit`.
struct RefusesLongSteps {
  double limit;
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>&) const {
    if (tau > limit) return Err(CoreError::domain_violation("test kernel: tau too long", tau));
    dst.values = src.values;
    return ok_status();
  }
  std::size_t order() const { return 2; }
};

GridFn1D<double> constant_state(std::size_t n, double v) {
  return GridFn1D<double>{make_grid(0.0, 1.0, n), std::vector<double>(n, v)};
}

TEST(AdaptivePi, GainsFollowTheKernelOrder) {
  EXPECT_EQ(AdaptivePiIntegrator<EulerGrowth>::create(EulerGrowth{}, 1e-6, 1e-4).err_divisor, 1.0);
  EXPECT_EQ(AdaptivePiIntegrator<EulerGrowth>::create(EulerGrowth{}, 1e-6, 1e-4).k_i, 0.7);
  const auto second = AdaptivePiIntegrator<RefusesLongSteps>::create(RefusesLongSteps{1.0}, 1e-6, 1e-4);
  EXPECT_EQ(second.err_divisor, 3.0);
  EXPECT_EQ(second.k_i, 0.35);
  EXPECT_EQ(second.k_p, 0.2);
}

// Zero data: every estimate is 0, every attempt accepted and the growth capped
// at fac_max, so the substeps are t/100, t/20, t/4 and the rest; each attempt
// asks for h, h/2, h/2.  A second call starts again from t/100.
TEST(AdaptivePi, ExactStepsGrowByTheLargestFactorUpToTheRest) {
  auto it = AdaptivePiIntegrator<EulerGrowth>::create(EulerGrowth{}, 1e-6, 1e-4);
  const double t = 0.37;
  const double h0 = t / 100.0, h1 = h0 * 5.0, h2 = h1 * 5.0;
  const double rest = t - ((h0 + h1) + h2);
  const std::vector<double> expect = {h0, h0 / 2, h0 / 2, h1, h1 / 2, h1 / 2, h2, h2 / 2, h2 / 2, rest, rest / 2, rest / 2};
  for (int call = 0; call < 2; ++call) {
    GridFn1D<double> u = constant_state(8, 0.0);
    it.kernel.taus->clear();
    ASSERT_TRUE(it.evolve(t, u).ok());
    EXPECT_EQ(*it.kernel.taus, expect) << "call " << call;
    EXPECT_EQ(u.values, std::vector<double>(8, 0.0));
    EXPECT_EQ(it.err_prev, 1e-300);
  }
}

// With a tolerance no attempt meets, each rejection shrinks the substep by
// fac_min (from t/100); the budget failure names the next proposal, the last estimate and
// the number of attempts, and u keeps its values (nothing was accepted).
TEST(AdaptivePi, BudgetFailureCarriesTheNextSizeAndTheLastEstimate) {
  auto it = AdaptivePiIntegrator<SqrtShift>::create(SqrtShift{}, 1e-30, 0.0);
  it.max_substeps = 3;
  const double t = 2.0;
  GridFn1D<double> u = constant_state(5, 0.0);
  const Status s = it.evolve(t, u);
  ASSERT_FALSE(s.ok());
  const CoreError& e = s.error();
  EXPECT_EQ(e.kind, ErrorKind::AdaptiveStepRejected);
  EXPECT_EQ(e.count, 3u);
  const double h3 = t / 100.0 * 0.2 * 0.2;  // the third attempt
  EXPECT_NEAR(e.a, h3 * 0.2, 1e-15 * h3);
  EXPECT_NEAR(e.b, (std::sqrt(2.0) - 1.0) * std::sqrt(h3), 1e-14);
  EXPECT_EQ(u.values, std::vector<double>(5, 0.0));
}

// An empty budget fails before the first attempt, naming the size it would
// have tried.  The smallest subnormal t is no time any step can take: u is
// returned as it is, with no step tried.
TEST(AdaptivePi, FailuresBeforeAnyStep) {
  auto it = AdaptivePiIntegrator<EulerGrowth>::create(EulerGrowth{}, 1e-6, 1e-4);
  it.max_substeps = 0;
  GridFn1D<double> u = constant_state(5, 1.0);
  const Status s = it.evolve(3.0, u);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::AdaptiveStepRejected);
  EXPECT_EQ(s.error().a, 0.03);
  EXPECT_EQ(s.error().b, 1.0);
  EXPECT_EQ(s.error().count, 0u);
  EXPECT_TRUE(it.kernel.taus->empty());

  auto tiny = AdaptivePiIntegrator<EulerGrowth>::create(EulerGrowth{}, 1e-6, 1e-4);
  GridFn1D<double> v = constant_state(5, 1.0);
  ASSERT_TRUE(tiny.evolve(std::numeric_limits<double>::denorm_min(), v).ok());
  EXPECT_EQ(v.values, std::vector<double>(5, 1.0));
  EXPECT_TRUE(tiny.kernel.taus->empty());
}

// Rejections shrink the substep by 0.2 per attempt from t/100; once it is at
// or below 2^-52·t it could not advance the time, and the call fails at once
// (after 20 attempts: 0.01·0.2^19 > 2^-52 >= 0.01·0.2^20) instead of running
// out the budget of 100000.
TEST(AdaptivePi, ASubstepThatCannotAdvanceTheTimeFailsAtOnce) {
  auto it = AdaptivePiIntegrator<SqrtShift>::create(SqrtShift{}, 1e-300, 0.0);
  const double t = 1.5;
  GridFn1D<double> u = constant_state(5, 0.0);
  const Status s = it.evolve(t, u);
  ASSERT_FALSE(s.ok());
  const CoreError& e = s.error();
  EXPECT_EQ(e.kind, ErrorKind::AdaptiveStepRejected);
  EXPECT_EQ(e.count, 20u);
  EXPECT_LE(e.a, 0x1p-52 * t);
  EXPECT_GT(e.a, 0.19 * 0x1p-52 * t);
  const double h20 = e.a / 0.2;  // the last attempt that ran
  EXPECT_NEAR(e.b, (std::sqrt(2.0) - 1.0) * std::sqrt(h20), 1e-12 * std::sqrt(h20));
  EXPECT_EQ(it.kernel.taus->size(), 3u * 20u);
  EXPECT_EQ(u.values, std::vector<double>(5, 0.0));
}

// u' = u over [0, 1] from 1 with a relative tolerance: the controller keeps
// the local estimate h²/4·u below 1e-5·u, so h ≈ 6e-3 and a few hundred
// substeps each add at most ~1e-5·e; the result is e within 1e-2 only if the
// accepted substeps cover the whole span (e^0.99 is already 2.7e-2 off).
TEST(AdaptivePi, AcceptedSubstepsCoverTheSpan) {
  auto it = AdaptivePiIntegrator<EulerGrowth>::create(EulerGrowth{}, 0.0, 1e-5);
  GridFn1D<double> u = constant_state(4, 1.0);
  ASSERT_TRUE(it.evolve(1.0, u).ok());
  EXPECT_NEAR(u.values[0], std::exp(1.0), 1e-2);
  EXPECT_EQ(u.values[0], u.values[3]);
  EXPECT_LE(*std::max_element(it.kernel.taus->begin(), it.kernel.taus->end()), 1.0);
}

TEST(AdaptivePi, KernelErrorsPassUnchanged) {
  auto it = AdaptivePiIntegrator<RefusesLongSteps>::create(RefusesLongSteps{0.001}, 1e-6, 1e-4);
  GridFn1D<double> u = constant_state(5, 2.0);
  const Status s = it.evolve(1.0, u);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::DomainViolation);
  EXPECT_STREQ(s.error().text, "test kernel: tau too long");
  EXPECT_EQ(s.error().a, 0.01);
}

TEST(AdaptivePi, NonPositiveOrNonFiniteTimeIsRefused) {
  auto it = AdaptivePiIntegrator<EulerGrowth>::create(EulerGrowth{}, 1e-6, 1e-4);
  GridFn1D<double> u = constant_state(5, 2.0);
  for (double t : {0.0, -0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const Status s = it.evolve(t, u);
    ASSERT_FALSE(s.ok()) << t;
    EXPECT_STREQ(s.error().text, "t must be finite and > 0");
  }
  EXPECT_TRUE(it.kernel.taus->empty());
}

// The workspace is made once and, with the working values, keeps circulating
// the same four buffers: a second call allocates none of them anew.
TEST(AdaptivePi, SecondCallReusesTheWorkspaceBuffers) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 64);
  auto it = AdaptivePiIntegrator<DiffusionChernoff>::create(DiffusionChernoff::unit(g), 1e-8, 1e-6);
  std::vector<double> v(64);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::cos(3.0 * g.node(i));
  GridFn1D<double> u{g, v};
  ASSERT_TRUE(it.evolve(0.01, u).ok());
  const auto buffers = [&] {
    return std::set<const double*>{u.values.data(), it.workspace->big.values.data(), it.workspace->half.values.data(),
                                   it.workspace->two.values.data()};
  };
  const std::set<const double*> first = buffers();
  ASSERT_EQ(first.size(), 4u);
  ASSERT_TRUE(it.evolve(0.02, u).ok());
  EXPECT_EQ(buffers(), first);
}

TEST(AdaptivePi, ToleranceChecksInOrder) {
  struct Row {
    double abs, rel;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Row& r : {Row{nan, -1.0, "tol_abs must be finite and >= 0"}, Row{-1e-9, nan, "tol_abs must be finite and >= 0"},
                       Row{inf, 1e-4, "tol_abs must be finite and >= 0"}, Row{0.0, -1e-3, "tol_rel must be finite and >= 0"},
                       Row{1e-6, inf, "tol_rel must be finite and >= 0"}, Row{0.0, -0.0, "tol_abs + tol_rel must be > 0"}}) {
    const Status s = check_pi_tolerances(r.abs, r.rel);
    ASSERT_FALSE(s.ok()) << r.abs << " " << r.rel;
    EXPECT_STREQ(s.error().text, r.text);
  }
  EXPECT_TRUE(check_pi_tolerances(0.0, 1e-4).ok());
  EXPECT_TRUE(check_pi_tolerances(1e-300, 0.0).ok());
}

}  // namespace
}  // namespace quorvane
