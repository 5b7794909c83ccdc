// The variable-coefficient Magnus kernel: construction checks, the four
// samples of a step and their checks, the radius test, agreement with the
// constant-coefficient step for a = 1, and the costate sweeps (live and on
// presampled Laplacians) against the forward maps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error_kind.hpp"
#include "magnus/adjoint_sweep.hpp"
#include "magnus/magnus4_step.hpp"
#include "magnus/magnus_lockstep.hpp"
#include "magnus/presampled.hpp"
#include "magnus/var_coef_magnus_step.hpp"
#include "magnus_fixtures.hpp"

namespace quorvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The two Gauss–Legendre nodes on [0, 1], 1/2 − √3/6 and 1/2 + √3/6: a step of length tau from t
// samples at t + kC1·tau and t + kC2·tau.
constexpr double kC1 = 0.21132486540518713, kC2 = 0.7886751345948129;
// Node count of the ring every Laplacian sample is built on, and the length every time-varying
// coefficient vector has.
constexpr std::uint32_t kN = 7;

// A log shared by the two providers of one kernel: ('L' or 'a', time).
struct CallLog {
  // Both providers are const and append through the shared pointer; the lock keeps concurrent
  // calls from interleaving their appends.
  std::mutex m;
  std::vector<std::pair<char, double>> calls;
  void add(char who, double t) {
    std::lock_guard<std::mutex> lock(m);
    calls.emplace_back(who, t);
  }
};

// Logs 'L' with the asked time, then answers with the oscillating ring at that time; nodes_ may
// differ from kN so a test can hand the kernel a Laplacian of the wrong size.
class LoggedLaplacians final : public LaplacianSource<double> {
 public:
  LoggedLaplacians(std::shared_ptr<CallLog> log, std::uint32_t nodes) : log_(std::move(log)), nodes_(nodes) {}
  Result<LaplacianHandle<double>> at(double t) const override {
    log_->add('L', t);
    return testing::ring_laplacian(nodes_, t);
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::uint32_t nodes_;
};

// a_i(t) = 1 + 0.4 sin(2t + i), or `fixed` when given.
class LoggedWeights final : public NodeWeightSource<double> {
 public:
  explicit LoggedWeights(std::shared_ptr<CallLog> log, std::vector<double> fixed = {})
      : log_(std::move(log)), fixed_(std::move(fixed)) {}
  Result<std::vector<double>> at(double t) const override {
    log_->add('a', t);
    // A non-empty fixed vector is returned unchanged at every time, whatever its length or values,
    // which lets tests feed wrong lengths, zeros, negatives or infinities.
    if (!fixed_.empty()) return fixed_;
    std::vector<double> a(kN);
    // 1 + 0.4 sin(...) lies in [0.6, 1.4], so the default coefficients are always finite and
    // positive.
    for (std::uint32_t i = 0; i < kN; ++i) a[i] = 1.0 + 0.4 * std::sin(2.0 * t + i);
    return a;
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::vector<double> fixed_;
};

struct KernelSetup {
  // Replaced by make_kernel with the log its providers write to, so a test reads the calls the
  // kernel actually made.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  VarCoefMagnusGraphHeatChernoff<double> kernel;
};

// Defaults: rho 4, a_sup 1.2, time-varying coefficients, Laplacians of kN nodes and the radius
// test on. value() expects creation to succeed for these arguments.
KernelSetup make_kernel(double rho = 4.0, double a_sup = 1.2, std::vector<double> fixed = {},
                  std::uint32_t lap_nodes = kN, bool check = true) {
  auto log = std::make_shared<CallLog>();
  auto k = VarCoefMagnusGraphHeatChernoff<double>::create(
      kN, std::make_shared<const LoggedLaplacians>(log, lap_nodes),
      std::make_shared<const LoggedWeights>(log, std::move(fixed)), rho, a_sup, check);
  // The same log object is held here and inside both providers, so s.log->calls shows every call
  // in the order it was made.
  return KernelSetup{log, std::move(k).value()};
}

std::vector<double> signal(std::uint64_t seed) {
  // Seeded, so each seed gives the same vector on every run and two tests never share a signal by
  // accident.
  SplitMix64 rng{seed};
  std::vector<double> v(kN);
  for (double& x : v) x = 2.0 * rng.uniform() - 1.0;
  return v;
}

// Plain in-order sum, used to compare <lambda, Phi u0> with <Phi^T lambda, u0>.
double dot(const std::vector<double>& x, const std::vector<double>& y) {
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
  return s;
}

struct CreateCase {
  std::string name;
  std::uint64_t n;
  double rho, a_sup;
  const char* message;
};

class VarCoefCreate : public ::testing::TestWithParam<CreateCase> {};

// Each case makes several arguments invalid at once, so the message reached shows which check runs
// first: rho, then a_sup, then the node count.
TEST_P(VarCoefCreate, ChecksInOrder) {
  const CreateCase& c = GetParam();
  auto log = std::make_shared<CallLog>();
  const auto r = VarCoefMagnusGraphHeatChernoff<double>::create(
      c.n, std::make_shared<const LoggedLaplacians>(log, kN), std::make_shared<const LoggedWeights>(log), c.rho,
      c.a_sup);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VarCoefCreate,
    ::testing::Values(CreateCase{"RhoZeroFirst", 0, 0.0, 0.0, "rho_bar_max"},
                      CreateCase{"RhoNaN", 3, kNaN, 1.0, "rho_bar_max"},
                      CreateCase{"ASupBeforeNodes", 0, 1.0, -1.0, "a_sup_max"},
                      CreateCase{"ASupInfinite", 3, 1.0, std::numeric_limits<double>::infinity(), "a_sup_max"},
                      CreateCase{"NoNodes", 0, 1.0, 1.0, "n_nodes must be >= 1"}),
    [](const auto& info) { return info.param.name; });

// L(t1), L(t2), a(t1), a(t2) with t1 = c1 tau + t, t2 = t + c2 tau.
TEST(VarCoefMagnusKernel, SamplesLaplaciansThenCoefficientsAtGaussPoints) {
  KernelSetup s = make_kernel();
  const double t = 0.7, tau = 0.1;
  ASSERT_TRUE(s.kernel.sample(t, tau).ok());
  // EXPECT_EQ compares the times exactly, so each is written in the operand order the comparison
  // relies on.
  const std::vector<std::pair<char, double>> want = {
      {'L', kC1 * tau + t}, {'L', t + kC2 * tau}, {'a', kC1 * tau + t}, {'a', t + kC2 * tau}};
  EXPECT_EQ(s.log->calls, want);
}

// A Laplacian of another node count is refused as it arrives, before the
// coefficients are sampled; a wrong coefficient length before any value.
TEST(VarCoefMagnusKernel, SampleChecks) {
  // Laplacians of kN + 1 nodes: the first one is refused, so the log holds that single 'L' call
  // and no coefficient call.
  KernelSetup wrong_l = make_kernel(4.0, 1.2, {}, kN + 1);
  auto r = wrong_l.kernel.sample(0.0, 0.1);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, kSampleNodes);
  // The error carries the node count received (a) and the one expected (b).
  EXPECT_EQ(r.error().a, kN + 1.0);
  EXPECT_EQ(r.error().b, static_cast<double>(kN));
  EXPECT_EQ(wrong_l.log->calls.size(), 1u);

  // kN − 1 entries, all −1: the length check fires, and the negative values are never reached.
  KernelSetup short_a = make_kernel(4.0, 1.2, std::vector<double>(kN - 1, -1.0));
  r = short_a.kernel.sample(0.0, 0.1);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, kSampleWeights);
  EXPECT_EQ(r.error().a, kN - 1.0);
  EXPECT_EQ(r.error().b, static_cast<double>(kN));

  std::vector<double> a(kN, 1.0);
  // Node 3 is zero, outside the domain: the classified error reads OutOfDomain, with the weight
  // put into the message.
  a[3] = 0.0;
  KernelSetup zero = make_kernel(4.0, 1.2, a);
  r = zero.kernel.sample(0.0, 0.1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(classify_core_error(r.error()).text(),
            "[OutOfDomain] a_at_t returned a weight 0; every weight must be finite and > 0");
}

// tau * (rho * a_sup) * a_sup >= pi/2 fails before any sample and reports the
// product as the bound; without the test any tau runs.
TEST(VarCoefMagnusKernel, RadiusTestUsesScaledBound) {
  // bound = (2·1.5)·1.5 = 4.5, so tau = (π/2)/4.5 ≈ 0.349 sits exactly on the limit, and >= makes
  // it fail.
  const double rho = 2.0, a_sup = 1.5, bound = (rho * a_sup) * a_sup;
  const double tau = (std::numbers::pi / 2.0) / bound;
  KernelSetup s = make_kernel(rho, a_sup);
  const std::vector<double> f0 = signal(1);
  std::vector<double> out(kN);
  // One step of length tau over total time tau.
  const Status st = evolve_magnus(s.kernel, 1, tau, std::span<const double>(f0), std::span<double>(out));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::OutOfMagnusRadius);
  EXPECT_EQ(st.error().a, tau);
  EXPECT_EQ(st.error().b, bound);
  // The radius test runs before any provider is asked.
  EXPECT_TRUE(s.log->calls.empty());
  // check = false: the same tau is accepted.
  KernelSetup off = make_kernel(rho, a_sup, {}, kN, false);
  EXPECT_TRUE(evolve_magnus(off.kernel, 1, tau, std::span<const double>(f0), std::span<double>(out)).ok());
}

// a = 1 everywhere: the step of the constant-coefficient kernel up to the one
// unit of difference in the commutator constant.
TEST(VarCoefMagnusKernel, UnitCoefficientsGiveConstantCoefficientStep) {
  // Coefficients fixed at 1 and a_sup 1; the constant-coefficient kernel below runs on the same
  // ring samples over the same 12 steps of total time 1.2.
  KernelSetup s = make_kernel(4.0, 1.0, std::vector<double>(kN, 1.0));
  auto ring = std::make_shared<testing::RecordingProvider<double>>(
      [](double t) { return testing::ring_laplacian(kN, t); });
  const auto magnus =
      MagnusGraphHeatChernoff<double>::create(share_graph(Graph<double>::cycle(kN).value()), ring, true, 4.0).value();
  const std::vector<double> f0 = signal(2);
  std::vector<double> a(kN), b(kN);
  ASSERT_TRUE(evolve_magnus(s.kernel, 12, 1.2, std::span<const double>(f0), std::span<double>(a)).ok());
  ASSERT_TRUE(evolve_magnus(magnus, 12, 1.2, std::span<const double>(f0), std::span<double>(b)).ok());
  // Relative tolerance 1e-15 plus an absolute 1e-17 for entries near zero.
  for (std::uint32_t i = 0; i < kN; ++i) EXPECT_NEAR(a[i], b[i], 1e-15 * std::fabs(b[i]) + 1e-17) << i;
}

// <lambda, Phi u0> = <Phi^T lambda, u0>: the live sweep is the transpose of
// the forward evolution over the same samples, also from a non-zero start
// of the forward steps' times (t_k = k tau).
TEST(VarCoefMagnusKernel, AdjointSweepTransposesForwardEvolution) {
  KernelSetup s = make_kernel();
  const std::vector<double> u0 = signal(3), lambda = signal(4);
  for (const std::uint64_t n_steps : {4u, 5u, 16u}) {
    // tau = 0.9 / n_steps, matching the forward steps, so the sweep revisits their sample times.
    const double t = 0.9, tau = t / static_cast<double>(n_steps);
    std::vector<double> u(kN), mu(kN);
    ScratchPool<double> pool;
    ASSERT_TRUE(evolve_magnus(s.kernel, n_steps, t, std::span<const double>(u0), std::span<double>(u)).ok());
    ASSERT_TRUE(varcoef_magnus_adjoint_sweep<double>(s.kernel, lambda, mu, n_steps, tau, pool).ok());
    // Absolute tolerance; the signals have entries of order one.
    EXPECT_NEAR(dot(lambda, u), dot(mu, u0), 1e-14) << n_steps << " steps";
  }
}

TEST(MagnusAdjointSweep, TransposesForwardEvolution) {
  auto ring = std::make_shared<testing::RecordingProvider<double>>(
      [](double t) { return testing::ring_laplacian(kN, t); });
  const auto k = MagnusGraphHeatChernoff<double>::create(share_graph(Graph<double>::cycle(kN).value()), ring, true, 4.0).value();
  const std::vector<double> u0 = signal(5), lambda = signal(6);
  std::vector<double> u(kN), mu(kN);
  ScratchPool<double> pool;
  // 9 steps over time 1.1, so h = 1.1/9, the step length passed to the sweep.
  ASSERT_TRUE(evolve_magnus(k, 9, 1.1, std::span<const double>(u0), std::span<double>(u)).ok());
  ASSERT_TRUE(magnus_adjoint_sweep<double>(k, lambda, mu, 9, 1.1 / 9, pool).ok());
  EXPECT_NEAR(dot(lambda, u), dot(mu, u0), 1e-14);
  // The sweep asks for the steps' samples backwards: step 8 first.
  const std::vector<double> times = ring->times();
  // 18 forward calls (9 steps, 2 nodes each) then 18 from the sweep. times[18] is the sweep's
  // first request, step 8 at its first node; times[35] is its last, step 0 at its second node.
  ASSERT_EQ(times.size(), 36u);
  EXPECT_EQ(times[18], kC1 * (1.1 / 9) + 8.0 * (1.1 / 9));
  EXPECT_EQ(times[35], kC2 * (1.1 / 9));
}

struct AdjointCase {
  std::string name;
  double bad;  // the coefficient put at node 2 of every sample
  // The sqrt(bad) the sweep is expected to report as error field a.
  double value;
};

class VarCoefAdjointWeights : public ::testing::TestWithParam<AdjointCase> {};

// The sweep reports sqrt(a_i): 0 for a zero, NaN for a negative entry.
TEST_P(VarCoefAdjointWeights, CarriesSquareRoot) {
  std::vector<double> a(kN, 1.0);
  // The fixed vector goes to every sample, so the very first coefficients the sweep reads already
  // hold the bad entry.
  a[2] = GetParam().bad;
  KernelSetup s = make_kernel(4.0, 1.2, a);
  std::vector<double> lambda = signal(7), mu(kN);
  ScratchPool<double> pool;
  const Status st = varcoef_magnus_adjoint_sweep<double>(s.kernel, lambda, mu, 3, 0.1, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_STREQ(st.error().text, "VarCoef adjoint: a(t) not positive/finite");
  // NaN never compares equal, so the negative case is tested with isnan.
  if (std::isnan(GetParam().value))
    EXPECT_TRUE(std::isnan(st.error().a));
  else
    EXPECT_EQ(st.error().a, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, VarCoefAdjointWeights,
                         ::testing::Values(AdjointCase{"Zero", 0.0, 0.0}, AdjointCase{"Negative", -4.0, kNaN},
                                           AdjointCase{"Infinite", std::numeric_limits<double>::infinity(),
                                                       std::numeric_limits<double>::infinity()}),
                         [](const auto& info) { return info.param.name; });

TEST(VarCoefAdjointSweep, WrongCoefficientLength) {
  // kN + 2 entries: the reported a is the received length, 9.
  KernelSetup s = make_kernel(4.0, 1.2, std::vector<double>(kN + 2, 1.0));
  std::vector<double> lambda = signal(8), mu(kN);
  ScratchPool<double> pool;
  const Status st = varcoef_magnus_adjoint_sweep<double>(s.kernel, lambda, mu, 2, 0.1, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_STREQ(st.error().text, "VarCoef adjoint: a(t).len() != n_nodes");
  EXPECT_EQ(st.error().a, kN + 2.0);
}

// The presampled sweeps read the same numbers as the live sweeps through
// views of the stored values: bit for bit equal, for both kernels, and the
// column loop equals the single sweep on each column.
TEST(PresampledAdjoint, EqualsLiveSweepBitForBit) {
  const std::uint64_t n_steps = 6;
  const double t = 0.8, h = t / static_cast<double>(n_steps);
  KernelSetup s = make_kernel();
  auto ring = std::make_shared<testing::RecordingProvider<double>>(
      [](double x) { return testing::ring_laplacian(kN, x); });
  const auto magnus =
      MagnusGraphHeatChernoff<double>::create(share_graph(Graph<double>::cycle(kN).value()), ring, true, 4.0).value();

  PresampledAdjoint pm;
  // The pattern template is the ring at time 0; every ring sample has the same cycle pattern, so
  // every append passes the pattern comparison.
  pm.laplacians = PresampledLaplacians::create(*testing::ring_laplacian(kN, 0.0), n_steps).value();
  pm.rho_bar = 4.0;
  pm.h = h;
  // Copied before any append, so pv gets its own store and is filled alongside pm; only pv carries
  // coefficients.
  PresampledAdjoint pv = pm;
  pv.kernel = PresampledAdjoint::Kernel::VarCoef;
  LoggedWeights weights(std::make_shared<CallLog>());
  for (std::uint64_t j = 0; j < n_steps; ++j)
    for (int a = 0; a < 2; ++a) {
      // Slots are filled in sweep order, j = 0 being the last step, so slot (j, a) holds the
      // sample the live sweep asks for at that point.
      const double ts = PresampledLaplacians::sample_time(n_steps, j, a, h);
      ASSERT_TRUE(pm.laplacians.append(*testing::ring_laplacian(kN, ts)).ok());
      ASSERT_TRUE(pv.laplacians.append(*testing::ring_laplacian(kN, ts)).ok());
      const std::vector<double> w = weights.at(ts).value();
      // kN coefficients per slot, appended in the same slot order as the Laplacians.
      pv.a_samples.insert(pv.a_samples.end(), w.begin(), w.end());
    }

  const std::vector<double> l1 = signal(9), l2 = signal(10);
  ScratchPool<double> pool;
  std::vector<double> live(kN), stored(kN);
  ASSERT_TRUE(magnus_adjoint_sweep<double>(magnus, l1, live, n_steps, h, pool).ok());
  ASSERT_TRUE(presampled_adjoint_sweep(pm, l1, stored, n_steps, h, pool).ok());
  // Exact equality: both paths must do the same arithmetic on the same stored values.
  EXPECT_EQ(live, stored);
  ASSERT_TRUE(varcoef_magnus_adjoint_sweep<double>(s.kernel, l1, live, n_steps, h, pool).ok());
  ASSERT_TRUE(presampled_adjoint_sweep(pv, l1, stored, n_steps, h, pool).ok());
  EXPECT_EQ(live, stored);

  for (const PresampledAdjoint* st : {&pm, &pv}) {
    // Two columns of kN laid end to end; the column loop must give the two single sweeps laid end
    // to end.
    std::vector<double> block(l1);
    block.insert(block.end(), l2.begin(), l2.end());
    std::vector<double> out(block.size()), c1(kN), c2(kN);
    // The column loop takes n_steps and h from the store itself, not from arguments.
    ASSERT_TRUE(presampled_adjoint_columns(*st, block, out, pool).ok());
    ASSERT_TRUE(presampled_adjoint_sweep(*st, l1, c1, n_steps, h, pool).ok());
    ASSERT_TRUE(presampled_adjoint_sweep(*st, l2, c2, n_steps, h, pool).ok());
    c1.insert(c1.end(), c2.begin(), c2.end());
    EXPECT_EQ(out, c1);
  }
}

// The single sweep checks n_steps and (constant-coefficient kernel only) the
// radius; the column loop runs whatever the radius.
TEST(PresampledAdjoint, SingleSweepChecksColumnsDoNot) {
  PresampledAdjoint p;
  p.laplacians = PresampledLaplacians::create(*testing::ring_laplacian(kN, 0.0), 1).value();
  ASSERT_TRUE(p.laplacians.append(*testing::ring_laplacian(kN, 0.1)).ok());
  ASSERT_TRUE(p.laplacians.append(*testing::ring_laplacian(kN, 0.2)).ok());
  p.rho_bar = 4.0;
  // h·rho = 2, which is at least π/2 ≈ 1.571, so the step is outside the Magnus radius.
  p.h = 0.5;  // 0.5 * 4 >= pi/2
  const std::vector<double> lambda = signal(11);
  std::vector<double> mu(kN);
  ScratchPool<double> pool;
  // 2 steps against a store made for 1: refused before the radius is considered.
  Status st = presampled_adjoint_sweep(p, lambda, mu, 2, p.h, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_STREQ(st.error().text, "n_steps must equal the n_steps given to from_presampled");
  st = presampled_adjoint_sweep(p, lambda, mu, 1, p.h, pool);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::OutOfMagnusRadius);
  // Columns run despite the radius and fill mu, which the single sweep is compared with below.
  EXPECT_TRUE(presampled_adjoint_columns(p, lambda, mu, pool).ok());
  // With the check off the single sweep runs and must reproduce the column loop exactly.
  p.convergence_check = false;
  std::vector<double> single(kN);
  EXPECT_TRUE(presampled_adjoint_sweep(p, lambda, single, 1, p.h, pool).ok());
  EXPECT_EQ(single, mu);
}

}  // namespace
}  // namespace quorvane
