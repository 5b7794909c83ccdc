// Sixth-order Magnus step: the generator's vector form against the dense
// matrix formula, the time-independent case, sample times, checks, and the
// lock-step driver with three samples per step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "foundation/grid_batched.hpp"
#include "foundation/error_kind.hpp"
#include "magnus/magnus6_step.hpp"
#include "magnus/magnus_lockstep.hpp"
#include "magnus_fixtures.hpp"

namespace quorvane {
namespace {

using testing::Dense;
using testing::Real;

Dense minus(const Dense& a, const Dense& b) { return testing::plus(a, testing::scaled(b, -1.0L)); }
// bracket(a, b) is the commutator a b - b a.
Dense bracket(const Dense& a, const Dense& b) { return minus(a * b, b * a); }

// Omega of the three-point sixth-order rule, formed from dense matrices.
Dense dense_omega6(const Laplacian<double>& m1, const Laplacian<double>& m2, const Laplacian<double>& m3, Real tau) {
  // The three samples are widened to long double matrices.
  const Dense l1 = testing::dense_of(m1), l2 = testing::dense_of(m2), l3 = testing::dense_of(m3);
  // b1 uses only the middle sample, b2 the difference of the outer two, and b3 the second
  // difference 2 L2 - L1 - L3.
  const Dense b1 = testing::scaled(l2, -tau);
  const Dense b2 = testing::scaled(minus(l1, l3), std::sqrt(15.0L) / 3 * tau);
  const Dense b3 = testing::scaled(minus(minus(testing::scaled(l2, 2), l1), l3), 10.0L / 3 * tau);
  const Dense c1 = bracket(b1, b2);
  // c2 = -[b1, 2 b3 + c1] / 60, built from c1 = [b1, b2].
  const Dense c2 = testing::scaled(bracket(b1, testing::plus(testing::scaled(b3, 2), c1)), -1.0L / 60);
  const Dense x = testing::plus(minus(testing::scaled(b1, -20), b3), c1);
  const Dense y = testing::plus(b2, c2);
  // Omega = b1 + b3 / 12 + [x, y] / 240, with x = -20 b1 - b3 + c1 and y = b2 + c2.
  return testing::plus(testing::plus(b1, testing::scaled(b3, 1.0L / 12)), testing::scaled(bracket(x, y), 1.0L / 240));
}

// The same signal formula as the fourth-order tests, in double only.
std::vector<double> signal(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::cos(1.3 * static_cast<double>(i)) + 0.25;
  return v;
}

double max_abs_diff(const std::vector<double>& got, const std::vector<Real>& want) {
  double m = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i)
    m = std::max(m, static_cast<double>(std::fabs(static_cast<Real>(got[i]) - want[i])));
  return m;
}

TEST(Magnus6Step, MatchesDenseGeneratorAndTaylorPolynomial) {
  const auto l1 = testing::ring_laplacian(7, 0.05), l2 = testing::ring_laplacian(7, 0.4),
             l3 = testing::ring_laplacian(7, 0.8);
  const std::vector<double> src = signal(7);
  for (const double tau : {0.05, 0.3, 0.6}) {
    const Dense omega = dense_omega6(*l1, *l2, *l3, tau);
    ScratchPool<double> pool;
    std::vector<double> out(7);
    magnus6_exp_apply(*l1, *l2, *l3, std::span<const double>(src), std::span<double>(out), tau, pool);
    // The reference is the degree-6 Taylor polynomial of Omega, so only rounding separates it from
    // the step.
    const std::vector<Real> want = testing::apply(testing::taylor_polynomial(omega, 6),
                                                  std::vector<Real>(src.begin(), src.end()));
    EXPECT_LT(max_abs_diff(out, want), 1e-14) << "tau " << tau;
    // Both commutator terms matter: dropping [X, Y]/240 moves the result.
    const Dense no_xy = testing::plus(testing::scaled(testing::dense_of(*l2), -tau),
                                      testing::scaled(minus(minus(testing::scaled(testing::dense_of(*l2), 2),
                                                                  testing::dense_of(*l1)),
                                                            testing::dense_of(*l3)),
                                                      10.0L / 3 * tau / 12));
    const std::vector<Real> without = testing::apply(testing::taylor_polynomial(no_xy, 6),
                                                     std::vector<Real>(src.begin(), src.end()));
    // The 1e-11 gap is far above the 1e-14 agreement, so that term is visible at every tested
    // step.
    EXPECT_GT(max_abs_diff(out, without), 1e-11) << "tau " << tau;
    // One step returns 22 buffers to the pool.
    EXPECT_EQ(pool.free_count(), 22u);
  }
}

TEST(Magnus6Step, ChunkedPassesDoNotChangeABit) {
  const std::uint32_t n = 70000;  // four row chunks at the default threshold
  const auto l1 = testing::ring_laplacian(n, 0.1), l2 = testing::ring_laplacian(n, 0.5),
             l3 = testing::ring_laplacian(n, 0.9);
  const std::vector<double> src = signal(n);
  std::vector<double> serial(n);
  {
    // The serial reference runs with budget 1 in its own scope, so the guard is gone before the
    // loop sets other budgets.
    detail::ThreadOverrideGuard guard(1);
    ScratchPool<double> pool;
    magnus6_exp_apply(*l1, *l2, *l3, std::span<const double>(src), std::span<double>(serial), 0.2, pool);
  }
  for (const std::size_t budget : {2u, 4u}) {
    detail::ThreadOverrideGuard guard(budget);
    ScratchPool<double> pool;
    std::vector<double> out(n);
    magnus6_exp_apply(*l1, *l2, *l3, std::span<const double>(src), std::span<double>(out), 0.2, pool);
    EXPECT_EQ(out, serial) << "budget " << budget;
  }
}

TEST(Magnus6Step, TimeIndependentOperatorGivesDegreeSixTaylorPolynomial) {
  const auto l = testing::ring_laplacian(6, 0.3);
  const std::vector<double> src = signal(6);
  ScratchPool<double> pool;
  std::vector<double> out(6);
  // With one operator, L1 - L3 and 2L - L - L are exactly zero, so b2, b3 and every commutator
  // vanish and Omega = -0.25 L; this allows the tighter 1e-15 tolerance.
  magnus6_exp_apply(*l, *l, *l, std::span<const double>(src), std::span<double>(out), 0.25, pool);
  const Dense poly = testing::taylor_polynomial(testing::scaled(testing::dense_of(*l), -0.25L), 6);
  EXPECT_LT(max_abs_diff(out, testing::apply(poly, std::vector<Real>(src.begin(), src.end()))), 1e-15);
}

struct Recorded6 {
  std::shared_ptr<testing::RecordingProvider<double>> provider;
  MagnusGraphHeat6thChernoff kernel;
};

// Same builder as in the fourth-order tests; this kernel type takes no precision parameter.
Recorded6 ring_kernel6(std::uint32_t n, double rho, bool check, std::uint32_t sample_nodes = 0) {
  const std::uint32_t m = sample_nodes == 0 ? n : sample_nodes;
  auto p = std::make_shared<testing::RecordingProvider<double>>([m](double t) { return testing::ring_laplacian(m, t); });
  auto k = MagnusGraphHeat6thChernoff::create(share_graph(Graph<double>::cycle(n).value()), p, check, rho);
  return Recorded6{p, std::move(k).value()};
}

TEST(MagnusGraphHeat6thChernoff, SamplesAtTheThreeGaussPoints) {
  Recorded6 r = ring_kernel6(5, 4.0, true);
  const std::vector<double> src = signal(5);
  std::vector<double> dst(5), zero(5);
  ScratchPool<double> pool;
  ASSERT_TRUE(r.kernel.apply_into(src, dst, 0.3, 0.1, pool).ok());
  // The three points are the Gauss points of the unit interval, scaled by 0.1 and shifted by 0.3;
  // the middle one is 0.35.
  EXPECT_EQ(r.provider->times(), (std::vector<double>{0.11270166537925831 * 0.1 + 0.3, 0.5 * 0.1 + 0.3,
                                                      0.8872983346207417 * 0.1 + 0.3}));
  // A zero step returns the source unchanged yet still samples three times, so six times are
  // recorded in all.
  ASSERT_TRUE(r.kernel.apply_into(src, zero, 0.3, 0.0, pool).ok());
  EXPECT_EQ(zero, src);
  EXPECT_EQ(r.provider->times().size(), 6u);
}

TEST(MagnusGraphHeat6thChernoff, Checks) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Every bad bound is reported even though the graph is also empty, because the bound is checked
  // first.
  for (const double rho : {0.0, -2.0, kNaN, std::numeric_limits<double>::infinity()}) {
    auto k = MagnusGraphHeat6thChernoff::create(share_graph(Graph<double>::path(0).value()),
                                                constant_lap_provider(Graph<double>::path(0).value()), true, rho);
    ASSERT_FALSE(k.ok());
    EXPECT_STREQ(k.error().text, "rho_bar_max must be finite and > 0");
  }
  auto empty = MagnusGraphHeat6thChernoff::create(share_graph(Graph<double>::path(0).value()),
                                                  constant_lap_provider(Graph<double>::path(0).value()), true, 1.0);
  ASSERT_FALSE(empty.ok());
  EXPECT_STREQ(empty.error().text, "the graph has no nodes; it needs at least 1");

  Recorded6 r = ring_kernel6(4, 2.0, true);
  const std::vector<double> src(4, 1.0);
  std::vector<double> dst(4);
  ScratchPool<double> pool;
  Status s = r.kernel.apply_into(src, dst, 0.0, kNaN, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
  // With rho 2.0, a step of pi/4 gives a product of exactly pi/2, which is refused.
  s = r.kernel.apply_into(src, dst, 0.0, std::numbers::pi / 2.0 / 2.0, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::OutOfMagnusRadius);
  // Neither refused step called the provider.
  EXPECT_TRUE(r.provider->times().empty());

  // The provider returns 6-node Laplacians for a 4-node cycle.
  Recorded6 wrong = ring_kernel6(4, 2.0, true, 6);
  s = wrong.kernel.apply_into(src, dst, 0.0, 0.1, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(classify_core_error(s.error()).text(),
            "[OutOfDomain] lap_at_t returned a Laplacian of 6 nodes; the graph has 4");
}

TEST(MagnusLockstep6, ColumnsEqualSingleSignalRuns) {
  const std::uint32_t n = 9;
  const std::size_t columns = 4;
  std::vector<double> block(n * columns);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.37 * static_cast<double>(i));
  // singles is one block; each lone run writes its column through a subspan.
  std::vector<double> singles(block.size());
  std::vector<double> single_times;
  for (std::size_t c = 0; c < columns; ++c) {
    Recorded6 r = ring_kernel6(n, 4.0, true);
    ASSERT_TRUE(evolve_magnus(r.kernel, 5, 0.8, std::span<const double>(block).subspan(c * n, n),
                              std::span<double>(singles).subspan(c * n, n))
                    .ok());
    single_times = r.provider->times();
  }
  // Three samples per step over 5 steps give 15 times.
  ASSERT_EQ(single_times.size(), 15u);
  for (const std::size_t budget : {1u, 3u}) {
    detail::ThreadOverrideGuard guard(budget);
    Recorded6 r = ring_kernel6(n, 4.0, true);
    std::vector<double> out(block.size());
    ASSERT_TRUE(evolve_magnus_lockstep(r.kernel, 5, 0.8, std::span<const double>(block), std::span<double>(out)).ok());
    EXPECT_EQ(out, singles) << "budget " << budget;
    // All columns share one set of 15 samples, the same as a single run.
    EXPECT_EQ(r.provider->times(), single_times);
  }
}

}  // namespace
}  // namespace quorvane
