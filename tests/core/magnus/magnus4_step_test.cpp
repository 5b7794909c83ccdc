// Fourth-order Magnus step: the generator and its Taylor exponential against a
// dense long-double reference, the transposed step, the sample times, the
// checks, and the lock-step column driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "foundation/grid_batched.hpp"
#include "foundation/error_kind.hpp"
#include "magnus/magnus4_step.hpp"
#include "magnus/magnus_lockstep.hpp"
#include "magnus/taylor_exp.hpp"
#include "magnus_fixtures.hpp"

namespace quorvane {
namespace {

using testing::Dense;
using testing::Real;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kHalfPi = std::numbers::pi / 2.0;

template <class F>
std::vector<F> test_signal(std::size_t n) {
  std::vector<F> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<F>(std::cos(1.3 * static_cast<double>(i)) + 0.25);
  return v;
}

// The dense value of the step: Omega = -(tau/2)(L1 + L2) + sigma sqrt(3)/12 tau^2 (L2 L1 - L1 L2).
template <class F>
std::vector<Real> dense_step(const Laplacian<F>& l1, const Laplacian<F>& l2, const std::vector<F>& src, Real tau,
                             Real sigma) {
  // The two samples are widened to long double matrices, so the reference carries more precision
  // than either F and the tolerances mostly measure rounding in the step itself.
  const Dense a1 = testing::dense_of(l1), a2 = testing::dense_of(l2);
  const Dense mean = testing::scaled(testing::plus(a1, a2), -tau / 2);
  // The commutator is taken as L2 L1 - L1 L2; with sigma = +1 this is the forward generator, and
  // sigma = -1 flips only this term, giving the transposed one.
  const Dense comm = testing::plus(a2 * a1, testing::scaled(a1 * a2, -1.0L));
  const Dense omega = testing::plus(mean, testing::scaled(comm, sigma * std::sqrt(3.0L) / 12 * tau * tau));
  std::vector<Real> s(src.begin(), src.end());
  // The reference is the degree-4 Taylor polynomial of Omega, not the true exponential, so
  // truncation error cancels and only rounding differences remain.
  return testing::apply(testing::taylor_polynomial(omega, 4), s);
}

// Loops over got.size(), so want must be at least as long; the difference is taken in long double
// before narrowing to double.
template <class F>
double max_abs_diff(const std::vector<F>& got, const std::vector<Real>& want) {
  double m = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i)
    m = std::max(m, static_cast<double>(std::fabs(static_cast<Real>(got[i]) - want[i])));
  return m;
}

template <class F>
class Magnus4Typed : public ::testing::Test {
 protected:
  // 1e-14 for double and 2e-6 for float bound the gap to the long double reference.
  static double tol() { return std::is_same_v<F, double> ? 1e-14 : 2e-6; }
};
using Floats = ::testing::Types<double, float>;
TYPED_TEST_SUITE(Magnus4Typed, Floats, testing::FloatTypeNames);

TYPED_TEST(Magnus4Typed, ForwardAndTransposedMatchDenseTaylorPolynomial) {
  using F = TypeParam;
  const auto l1 = testing::ring_sample<F>(7, F(0.1));
  const auto l2 = testing::ring_sample<F>(7, F(0.45));
  const std::vector<F> src = test_signal<F>(7);
  // Each step length gets a fresh pool, so the free-count check below counts only the buffers from
  // this iteration's two calls.
  for (const F tau : {F(0.05), F(0.3), F(0.7)}) {
    ScratchPool<F> pool;
    std::vector<F> fwd(7), adj(7);
    magnus4_exp_apply(*l1, *l2, std::span<const F>(src), std::span<F>(fwd), tau, pool);
    magnus4_exp_apply_adjoint(*l1, *l2, std::span<const F>(src), std::span<F>(adj), tau, pool);
    // The forward step must match the reference with sigma = +1 and the transposed step with sigma
    // = -1.
    EXPECT_LT(max_abs_diff(fwd, dense_step(*l1, *l2, src, tau, 1.0L)), this->tol()) << "tau " << tau;
    EXPECT_LT(max_abs_diff(adj, dense_step(*l1, *l2, src, tau, -1.0L)), this->tol()) << "tau " << tau;
    // The commutator matters at these step lengths: forward and transposed differ.
    EXPECT_GT(max_abs_diff(fwd, dense_step(*l1, *l2, src, tau, -1.0L)), 10 * this->tol() * tau);
    // Five buffers, all given back emptied.
    EXPECT_EQ(pool.free_count(), 5u);
    for (const auto& b : pool.free_list()) EXPECT_TRUE(b.empty());
  }
}

// The exponential against the plain composition: four generator applications
// and the element-wise Taylor sums, bit for bit, for thread budgets that cut
// the rows into chunks and for none.
TYPED_TEST(Magnus4Typed, ExponentialEqualsGeneratorCompositionBitForBit) {
  using F = TypeParam;
  const std::uint32_t n = 70000;  // four row chunks at the default threshold
  const auto l1 = testing::ring_sample<F>(n, F(0.1));
  const auto l2 = testing::ring_sample<F>(n, F(0.6));
  const std::vector<F> src = test_signal<F>(n);
  for (const F sigma : {F(1), F(-1)}) {
    std::vector<F> term(n), prev(n), w1(n), w2(n), w3(n), want(n);
    // The first generator application gives term = Omega src at step 0.2; w1, w2 and w3 are
    // workspace reused by every call.
    magnus4_omega_apply(*l1, *l2, std::span<const F>(src), std::span<F>(term), F(0.2), sigma, std::span<F>(w1),
                        std::span<F>(w2), std::span<F>(w3));
    // want starts as src + Omega src, the first two terms of the series.
    for (std::size_t i = 0; i < n; ++i) want[i] = term[i] + src[i];
    // Each later power is the generator applied to the previous power, unscaled; since the check
    // below is exact equality, each term is multiplied by its stored coefficient and added in this
    // order, and any regrouping could move the last bit.
    for (const F coefficient : Taylor4Coefficients<F>::values) {
      // The swap makes prev hold the latest power and reuses its old buffer for the next one.
      std::swap(term, prev);
      magnus4_omega_apply(*l1, *l2, std::span<const F>(prev), std::span<F>(term), F(0.2), sigma, std::span<F>(w1),
                          std::span<F>(w2), std::span<F>(w3));
      for (std::size_t i = 0; i < n; ++i) want[i] = term[i] * coefficient + want[i];
    }
    // Exact equality across budgets 1, 2 and 4 shows that cutting the rows into chunks changes no
    // element's arithmetic.
    for (const std::size_t budget : {1u, 2u, 4u}) {
      detail::ThreadOverrideGuard guard(budget);
      ScratchPool<F> pool;
      std::vector<F> got(n);
      // The positive sigma is compared with the forward step and the negative one with the
      // transposed step, matching the generator used to build want.
      if (sigma > 0)
        magnus4_exp_apply(*l1, *l2, std::span<const F>(src), std::span<F>(got), F(0.2), pool);
      else
        magnus4_exp_apply_adjoint(*l1, *l2, std::span<const F>(src), std::span<F>(got), F(0.2), pool);
      EXPECT_EQ(got, want) << "budget " << budget << " sigma " << sigma;
    }
  }
}

TYPED_TEST(Magnus4Typed, TransposedStepIsForwardStepWithSamplesExchanged) {
  using F = TypeParam;
  const auto l1 = testing::ring_sample<F>(9, F(0.2));
  const auto l2 = testing::ring_sample<F>(9, F(0.9));
  const std::vector<F> src = test_signal<F>(9);
  ScratchPool<F> pool;
  std::vector<F> adj(9), swapped(9);
  magnus4_exp_apply_adjoint(*l1, *l2, std::span<const F>(src), std::span<F>(adj), F(0.4), pool);
  magnus4_exp_apply(*l2, *l1, std::span<const F>(src), std::span<F>(swapped), F(0.4), pool);
  // Exchanging L1 and L2 leaves L1 + L2 unchanged and negates L2 L1 - L1 L2, the same effect as
  // sigma = -1, so bit equality is required.
  EXPECT_EQ(adj, swapped);
  // And it is the transpose: <u, F v> = <F^T u, v>.
  const std::vector<F> u = test_signal<F>(9);
  std::vector<F> v(9);
  for (std::size_t i = 0; i < 9; ++i) v[i] = static_cast<F>(std::sin(0.7 * i));
  std::vector<F> fv(9), ftu(9);
  magnus4_exp_apply(*l1, *l2, std::span<const F>(v), std::span<F>(fv), F(0.4), pool);
  magnus4_exp_apply_adjoint(*l1, *l2, std::span<const F>(u), std::span<F>(ftu), F(0.4), pool);
  double lhs = 0, rhs = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    // Dot products are summed in double for both precisions.
    lhs += static_cast<double>(u[i]) * fv[i];
    rhs += static_cast<double>(ftu[i]) * v[i];
  }
  EXPECT_NEAR(lhs, rhs, 10 * this->tol());
}

TYPED_TEST(Magnus4Typed, TimeIndependentOperatorGivesTaylorPolynomialOfHeatSemigroup) {
  using F = TypeParam;
  const auto l = testing::ring_sample<F>(6, F(0.3));
  const std::vector<F> src = test_signal<F>(6);
  ScratchPool<F> pool;
  std::vector<F> fwd(6), adj(6);
  // Passing one operator as both samples makes the commutator zero; the mean term is -(0.25/2)(L +
  // L) = -0.25 L.
  magnus4_exp_apply(*l, *l, std::span<const F>(src), std::span<F>(fwd), F(0.25), pool);
  magnus4_exp_apply_adjoint(*l, *l, std::span<const F>(src), std::span<F>(adj), F(0.25), pool);
  // The commutator term is exactly zero, so both generators agree bit for bit.
  EXPECT_EQ(fwd, adj);
  // Reference is the degree-4 Taylor polynomial of -0.25 L in long double.
  const Dense poly = testing::taylor_polynomial(testing::scaled(testing::dense_of(*l), -0.25L), 4);
  EXPECT_LT(max_abs_diff(fwd, testing::apply(poly, std::vector<Real>(src.begin(), src.end()))), this->tol());
  // Columns of a combinatorial Laplacian sum to zero: the sum is conserved.
  double s0 = 0, s1 = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    s0 += src[i];
    s1 += fwd[i];
  }
  EXPECT_NEAR(s0, s1, 10 * this->tol());
}

// One operator in both samples takes the one-product path; two separate but
// equal Laplacians take the four-product path.  Both give the same bits,
// signs of zero included, for the generator and both exponentials, chunked
// and not.  The signal is zero (of both signs) on a stretch of the ring so
// that rows with zero products are covered.
TYPED_TEST(Magnus4Typed, OneOperatorShortcutEqualsFourProductPathBitForBit) {
  using F = TypeParam;
  const std::uint32_t n = 70000;
  const auto l = testing::ring_sample<F>(n, F(0.35));
  // twin is a separate object built from the same arguments; its values equal l's, but
  // same_samples tells the two apart, so it compares identity, not values.
  const auto twin = testing::ring_sample<F>(n, F(0.35));
  ASSERT_EQ(l->vals, twin->vals);
  ASSERT_TRUE(same_samples<F>(*l, *l));
  ASSERT_FALSE(same_samples<F>(*l, *twin));
  std::vector<F> src = test_signal<F>(n);
  // Indices 100 to 199 alternate +0 and -0 so rows whose products are zero are exercised with both
  // signs.
  for (std::size_t i = 100; i < 200; ++i) src[i] = i % 2 == 0 ? F(0) : -F(0);
  // Comparing raw bytes tells +0 from -0, which operator== on floating values treats as equal.
  const auto bits = [](const std::vector<F>& v) {
    std::vector<unsigned char> b(v.size() * sizeof(F));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  // A step of -0.0 scales the generator by a signed zero, so the sign of every zero result is
  // checked too.
  for (const F tau : {F(0.2), F(-0.0)}) {
    for (const F sigma : {F(1), F(-1)}) {
      // one and four are reused for the exponential checks below, which overwrite them.
      std::vector<F> one(n), four(n), w1(n), w2(n), w3(n);
      magnus4_omega_apply(*l, *l, std::span<const F>(src), std::span<F>(one), tau, sigma, std::span<F>(w1),
                          std::span<F>(w2), std::span<F>(w3));
      magnus4_omega_apply(*l, *twin, std::span<const F>(src), std::span<F>(four), tau, sigma, std::span<F>(w1),
                          std::span<F>(w2), std::span<F>(w3));
      EXPECT_EQ(bits(one), bits(four)) << "generator, tau " << tau << " sigma " << sigma;
      for (const std::size_t budget : {1u, 4u}) {
        detail::ThreadOverrideGuard guard(budget);
        ScratchPool<F> pool;
        if (sigma > 0) {
          magnus4_exp_apply(*l, *l, std::span<const F>(src), std::span<F>(one), tau, pool);
          magnus4_exp_apply(*l, *twin, std::span<const F>(src), std::span<F>(four), tau, pool);
        } else {
          magnus4_exp_apply_adjoint(*l, *l, std::span<const F>(src), std::span<F>(one), tau, pool);
          magnus4_exp_apply_adjoint(*l, *twin, std::span<const F>(src), std::span<F>(four), tau, pool);
        }
        EXPECT_EQ(bits(one), bits(four)) << "exponential, tau " << tau << " sigma " << sigma << " budget " << budget;
      }
    }
  }
}

// ---- the kernel --------------------------------------------------------------

struct Recorded {
  // The provider is kept beside the kernel so a test can read the times the kernel sampled at and
  // make it fail.
  std::shared_ptr<testing::RecordingProvider<double>> provider;
  MagnusGraphHeatChernoff<double> kernel;
};

// Builds an n-node cycle whose provider returns ring Laplacians of sample_nodes nodes (n when 0),
// so a mismatched size can reach the node-count check; check turns the radius test on or off.
Recorded ring_kernel(std::uint32_t n, double rho_bar_max, bool check, std::uint32_t sample_nodes = 0) {
  const std::uint32_t m = sample_nodes == 0 ? n : sample_nodes;
  auto p = std::make_shared<testing::RecordingProvider<double>>([m](double t) { return testing::ring_laplacian(m, t); });
  auto k = MagnusGraphHeatChernoff<double>::create(share_graph(Graph<double>::cycle(n).value()), p, check, rho_bar_max);
  return Recorded{p, std::move(k).value()};
}

TEST(MagnusGraphHeatChernoff, SamplesAtTheGaussPointsOfTheStep) {
  Recorded r = ring_kernel(5, 4.0, true);
  const std::vector<double> src = test_signal<double>(5);
  std::vector<double> dst(5), adj(5);
  ScratchPool<double> pool;
  // Each step samples twice, and the transposed step samples in the same order, so four times are
  // recorded: t1, t2, t1, t2.
  ASSERT_TRUE(r.kernel.apply_into(src, dst, 0.3, 0.1, pool).ok());
  ASSERT_TRUE(r.kernel.apply_adjoint_into(src, adj, 0.3, 0.1, pool).ok());
  // The two constants are the Gauss points of the unit interval, scaled by the step 0.1 and
  // shifted by the start 0.3, giving t1 about 0.32113 and t2 about 0.37887; exact equality means
  // the kernel must form node * tau + t in this order.
  const double t1 = 0.21132486540518713 * 0.1 + 0.3, t2 = 0.7886751345948129 * 0.1 + 0.3;
  EXPECT_EQ(r.provider->times(), (std::vector<double>{t1, t2, t1, t2}));
  std::vector<double> want(5);
  // The step is rebuilt from fresh Laplacians at t1 and t2 and must match dst bit for bit.
  magnus4_exp_apply(*testing::ring_laplacian(5, t1), *testing::ring_laplacian(5, t2), std::span<const double>(src),
                    std::span<double>(want), 0.1, pool);
  EXPECT_EQ(dst, want);
}

TEST(MagnusGraphHeatChernoff, ZeroStepReturnsSourceAfterTwoSamplesAtT) {
  Recorded r = ring_kernel(5, 4.0, true);
  const std::vector<double> src = test_signal<double>(5);
  // dst starts at 7.0 so the test shows the zero step writes every entry.
  std::vector<double> dst(5, 7.0);
  ScratchPool<double> pool;
  // A step of -0.0 passes the "tau >= 0" check, and both samples fall at 0.6 + node * -0.0 = 0.6.
  ASSERT_TRUE(r.kernel.apply_into(src, dst, 0.6, -0.0, pool).ok());
  EXPECT_EQ(dst, src);
  EXPECT_EQ(r.provider->times(), (std::vector<double>{0.6, 0.6}));
}

TEST(MagnusGraphHeatChernoff, OneNodeGraphLeavesTheSignalUnchanged) {
  auto k = MagnusGraphHeatChernoff<double>::create(share_graph(Graph<double>::path(1).value()),
                                                   constant_lap_provider(Graph<double>::path(1).value()), true, 1.0)
               .value();
  const std::vector<double> src = {3.25};
  std::vector<double> dst(1);
  ScratchPool<double> pool;
  // With rho_bar_max 1.0 and tau 1.0 the product 1 is under pi/2, so the step is accepted; a
  // one-node Laplacian is zero, so the signal comes back unchanged.
  ASSERT_TRUE(k.apply_into(src, dst, 0.0, 1.0, pool).ok());
  EXPECT_EQ(dst, src);
}

struct CreateCase {
  double rho;
  std::uint64_t nodes;
  const char* message;
};
class MagnusCreate : public ::testing::TestWithParam<CreateCase> {};
TEST_P(MagnusCreate, RefusesBoundAndEmptyGraph) {
  const CreateCase c = GetParam();
  auto r = MagnusGraphHeatChernoff<double>::create(share_graph(Graph<double>::path(c.nodes).value()),
                                                   constant_lap_provider(Graph<double>::path(c.nodes).value()), true, c.rho);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::DomainViolation);
  EXPECT_STREQ(r.error().text, c.message);
}
constexpr const char* kRho = "rho_bar_max must be finite and > 0";
INSTANTIATE_TEST_SUITE_P(
    Cases, MagnusCreate,
    ::testing::Values(CreateCase{0.0, 3, kRho}, CreateCase{-1.0, 3, kRho}, CreateCase{kNaN, 3, kRho},
                      CreateCase{kInf, 3, kRho}, CreateCase{0.0, 0, kRho},  // bound checked before the graph
                      CreateCase{1.0, 0, "the graph has no nodes; it needs at least 1"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ok is the expected outcome; kind is read only when ok is false.
struct StepCase {
  double tau;
  bool check;
  bool ok;
  ErrorKind kind;
};
class MagnusStepChecks : public ::testing::TestWithParam<StepCase> {};
TEST_P(MagnusStepChecks, FailBeforeAnySample) {
  const StepCase c = GetParam();
  Recorded r = ring_kernel(4, 2.0, c.check);
  const std::vector<double> src(4, 1.0);
  std::vector<double> dst(4);
  ScratchPool<double> pool;
  const Status s = r.kernel.apply_into(src, dst, 0.0, c.tau, pool);
  ASSERT_EQ(s.ok(), c.ok);
  // An accepted step still samples twice.
  if (c.ok) {
    EXPECT_EQ(r.provider->times().size(), 2u);
    return;
  }
  EXPECT_EQ(s.error().kind, c.kind);
  // Every refusal happens before the provider is called.
  EXPECT_TRUE(r.provider->times().empty());
  if (c.kind == ErrorKind::OutOfMagnusRadius) {
    // A radius error carries the step in a and the bound in b.
    EXPECT_EQ(s.error().a, c.tau);
    EXPECT_EQ(s.error().b, 2.0);
  } else {
    EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, MagnusStepChecks,
    ::testing::Values(StepCase{kHalfPi / 2.0, true, false, ErrorKind::OutOfMagnusRadius},  // product exactly pi/2
                      StepCase{std::nextafter(kHalfPi / 2.0, 0.0), true, true, ErrorKind::DomainViolation},
                      StepCase{5.0, false, true, ErrorKind::DomainViolation},  // no radius test
                      StepCase{-1e-300, true, false, ErrorKind::DomainViolation},
                      StepCase{kNaN, true, false, ErrorKind::DomainViolation},
                      StepCase{kInf, false, false, ErrorKind::DomainViolation}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(MagnusGraphHeatChernoff, SampleWithAnotherNodeCountFailsWithItsCount) {
  Recorded r = ring_kernel(5, 4.0, true, /*sample_nodes=*/7);
  const std::vector<double> src(5, 1.0);
  std::vector<double> dst(5);
  ScratchPool<double> pool;
  const Status s = r.kernel.apply_into(src, dst, 0.0, 0.1, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(classify_core_error(s.error()).text(),
            "[OutOfDomain] lap_at_t returned a Laplacian of 7 nodes; the graph has 5");
  // The node count is checked after the first sample and before the second.
  EXPECT_EQ(r.provider->times().size(), 1u);  // refused right after the first sample
}

TEST(MagnusGraphHeatChernoff, ProviderErrorIsPassedOnUnchanged) {
  Recorded r = ring_kernel(5, 4.0, true);
  // The injected failure reaches the caller through the transposed step with its kind and count
  // unchanged.
  r.provider->fail_with(CoreError::convergence_failed(0.5, 3));
  const std::vector<double> src(5, 1.0);
  std::vector<double> dst(5);
  ScratchPool<double> pool;
  const Status s = r.kernel.apply_adjoint_into(src, dst, 0.0, 0.1, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::ConvergenceFailed);
  EXPECT_EQ(s.error().count, 3u);
}

TEST(MagnusGraphHeatChernoffF32, RadiusTestRunsInSinglePrecision) {
  const float rho = 3.0f;
  const float tau = 1.5707964f / rho;  // rounds so that rho * tau == 1.5707964f
  ASSERT_GE(rho * tau, 1.5707964f);
  auto k = MagnusGraphHeatChernoff<float>::create(share_graph(Graph<float>::path(3).value()),
                                                  constant_lap_provider(Graph<float>::path(3).value()), true, rho)
               .value();
  // The product is formed in float, and check_step must refuse it while accepting the next float
  // below tau.
  const Status s = k.check_step(tau);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::OutOfMagnusRadius);
  EXPECT_TRUE(k.check_step(std::nextafter(tau, 0.0f)).ok());
}

// ---- lock-step columns -------------------------------------------------------

TEST(MagnusLockstep, ColumnsEqualSingleSignalRunsWithTheSameSamples) {
  const std::uint32_t n = 11;
  const std::size_t columns = 5;
  const std::uint64_t steps = 7;
  // The block holds the columns back to back: column c is elements c * n to (c + 1) * n - 1.
  std::vector<double> block(n * columns);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.37 * static_cast<double>(i));

  std::vector<std::vector<double>> singles;
  std::vector<double> single_times;
  // Each column runs alone with a fresh kernel and provider; only the last run's times are kept,
  // and all runs sample at the same times.
  for (std::size_t c = 0; c < columns; ++c) {
    Recorded r = ring_kernel(n, 4.0, true);
    std::vector<double> out(n);
    ASSERT_TRUE(evolve_magnus(r.kernel, steps, 0.9, std::span<const double>(block).subspan(c * n, n),
                              std::span<double>(out))
                    .ok());
    singles.push_back(out);
    single_times = r.provider->times();
  }
  ASSERT_EQ(single_times.size(), 2 * steps);
  // tau = 0.9 / 7, about 0.12857, and step k samples at k * tau plus each Gauss point times tau.
  const double tau = 0.9 / steps;
  for (std::uint64_t k = 0; k < steps; ++k) {
    EXPECT_EQ(single_times[2 * k], 0.21132486540518713 * tau + static_cast<double>(k) * tau);
    EXPECT_EQ(single_times[2 * k + 1], 0.7886751345948129 * tau + static_cast<double>(k) * tau);
  }
  // Budget 8 is more than the 5 columns.
  for (const std::size_t budget : {1u, 2u, 3u, 8u}) {
    detail::ThreadOverrideGuard guard(budget);
    Recorded r = ring_kernel(n, 4.0, true);
    std::vector<double> out(block.size());
    ASSERT_TRUE(evolve_magnus_lockstep(r.kernel, steps, 0.9, std::span<const double>(block), std::span<double>(out))
                    .ok());
    // The lock-step driver samples once per step for all columns, so it records the same 14 times
    // as one single-column run, not 14 per column.
    EXPECT_EQ(r.provider->times(), single_times) << "budget " << budget;
    for (std::size_t c = 0; c < columns; ++c)
      EXPECT_EQ(std::vector<double>(out.begin() + c * n, out.begin() + (c + 1) * n), singles[c])
          << "budget " << budget << " column " << c;
  }
}

TEST(MagnusLockstep, BlockChecksAndNonFiniteColumn) {
  // The radius test is off, so the huge total time below is not refused before the first step.
  Recorded r = ring_kernel(4, 1.0, false);
  std::vector<double> src(8, 1.0), dst(8), shorter(7);
  // The destination holds 7 values and the source 8.
  Status s = evolve_magnus_lockstep(r.kernel, 1, 1.0, std::span<const double>(src), std::span<double>(shorter));
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "the source and destination blocks differ in length");
  // Equal lengths of 7 are not a multiple of the 4 nodes.
  s = evolve_magnus_lockstep(r.kernel, 1, 1.0, std::span<const double>(shorter), std::span<double>(shorter));
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "the block's length is not a whole number of columns of n_nodes values");
  // Column 0 is zero and stays finite; column 1 overflows within one step.
  std::fill(src.begin(), src.begin() + 4, 0.0);
  for (std::size_t i = 4; i < 8; ++i) src[i] = (i % 2 == 0 ? 1.0 : -1.0);
  // Three steps over a total time of 3e100 give steps of 1e100; the zero column stays zero, while
  // the alternating column gives a non-finite result.
  s = evolve_magnus_lockstep(r.kernel, 3, 3e100, std::span<const double>(src), std::span<double>(dst));
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "the result is not finite (overflow from finite input)");
  EXPECT_FALSE(std::isfinite(s.error().a));
  // The run stops after the first step's two samples.
  EXPECT_EQ(r.provider->times().size(), 2u);  // stopped after the first step
}

}  // namespace
}  // namespace quorvane
