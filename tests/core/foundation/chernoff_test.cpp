/*
 * Checks ChernoffSemigroup. create must reject zero steps and release the moved function, and
 * with_default_steps must give 100 steps. Constructing again after the environment variable
 * changes must not change parallel_threshold. evolve must reject bad times, stop at the first
 * failing step, and converge at first order on EulerDecay. Its result must match hand-run steps
 * exactly, for EulerDecay and for NonlinearDiffusion. EulerDecay keeps its counters in
 * shared_ptrs, so tests read them through copies after the semigroup has taken the function.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "foundation/chernoff.hpp"
#include "test_kernels.hpp"

namespace quorvane {
namespace {

using testing_kernels::wavy;

// F(tau) u = (1 - lambda tau) u: a first-order Chernoff function of the decay
// semigroup exp(-lambda t).  `life` lets tests watch the function's lifetime;
// `fail_on_call` makes the k-th step (1-based) fail.
struct EulerDecay {
  double lambda = 1.0;
  // Only watched: a weak_ptr to it expires once every copy of the function is destroyed.
  std::shared_ptr<int> life = std::make_shared<int>(0);
  // Shared by all copies, so the count survives create copying or moving the function.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  // Zero never matches, since the counter is incremented before the comparison and so is at least
  // 1.
  int fail_on_call = 0;

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>&) const {
    // The negated comparison also rejects NaN, and isfinite rejects +infinity.
    if (!(tau >= 0.0) || !std::isfinite(tau)) return Err(CoreError::domain_violation("EulerDecay: tau", tau));
    if (++*calls == fail_on_call) return Err(CoreError::domain_violation("EulerDecay: refused", *calls));
    dst.values.resize(src.values.size());
    for (std::size_t i = 0; i < src.values.size(); ++i) dst.values[i] = (1.0 - lambda * tau) * src.values[i];
    return ok_status();
  }
  std::size_t order() const { return 1; }
};
static_assert(ChernoffFunction<EulerDecay>);
static_assert(ChernoffFunction<testing_kernels::NonlinearDiffusion>);

TEST(ChernoffSemigroup, StepCountChecks) {
  EulerDecay f;
  std::weak_ptr<int> watch = f.life;
  {
    auto bad = ChernoffSemigroup<EulerDecay>::create(std::move(f), 0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "domain violation: ChernoffSemigroup n must be >= 1 (value = 0)");
  }
  // The function moved into create must have been destroyed with the failed result at the end of
  // the block.
  EXPECT_TRUE(watch.expired());  // the function was released with the failed result
  auto one = ChernoffSemigroup<EulerDecay>::create(EulerDecay{}, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->n(), 1u);
  EXPECT_EQ(ChernoffSemigroup<EulerDecay>::with_default_steps(EulerDecay{}).n(), 100u);
}

TEST(ChernoffSemigroup, ConstructionFixesTheThreshold) {
  (void)ChernoffSemigroup<EulerDecay>::with_default_steps(EulerDecay{});
  // The environment value is set to something other than p, so any re-read at construction would
  // show up.
  const std::uint64_t p = parallel_threshold();
  ::setenv("KESTRIN_PARALLEL_THRESHOLD", p == 99 ? "100" : "99", 1);
  (void)ChernoffSemigroup<EulerDecay>::create(EulerDecay{}, 3);
  EXPECT_EQ(parallel_threshold(), p);
  ::unsetenv("KESTRIN_PARALLEL_THRESHOLD");
}

TEST(ChernoffSemigroup, EvolveConvergesWithFirstOrder) {
  // (1 - t/n)^n -> exp(-t) with error ~ t^2 exp(-t) / (2n): doubling n halves it.
  const auto u0 = wavy(8);
  const double t = 0.8;
  double prev = 0.0;
  for (std::size_t n : {50u, 100u, 200u, 400u}) {
    const auto sg = *ChernoffSemigroup<EulerDecay>::create(EulerDecay{}, n);
    const auto u = sg.evolve(t, u0);
    ASSERT_TRUE(u.ok());
    double err = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < 8; ++i) {
      err = std::max(err, std::fabs(u->values[i] - std::exp(-t) * u0.values[i]));
      scale = std::max(scale, std::fabs(u0.values[i]));
    }
    // leading term of (1 - t/n)^n = exp(-t) (1 - t^2/(2n) + O(n^-2))
    EXPECT_NEAR(err / scale * static_cast<double>(n), t * t * std::exp(-t) / 2, 0.01);
    if (prev > 0) {
      EXPECT_NEAR(prev / err, 2.0, 0.05);
    }
    prev = err;
  }
}

TEST(ChernoffSemigroup, EvolveAlternatesTwoBuffers) {
  const auto u0 = wavy(6);
  for (std::size_t n : {1u, 2u, 3u}) {
    EulerDecay f;
    auto calls = f.calls;
    const auto sg = *ChernoffSemigroup<EulerDecay>::create(f, n);
    const auto u = *sg.evolve(0.3, u0);
    // One call per step. The exact equality below also shows that each step multiplies by the same
    // factor, 1 − 0.3/n.
    EXPECT_EQ(*calls, static_cast<int>(n));
    // the same arithmetic by hand: n multiplications by (1 - 0.3/n)
    for (std::size_t i = 0; i < 6; ++i) {
      double v = u0.values[i];
      for (std::size_t k = 0; k < n; ++k) v = (1.0 - 0.3 / static_cast<double>(n)) * v;
      EXPECT_EQ(u.values[i], v);
    }
    EXPECT_EQ(u.grid.n, u0.grid.n);
  }
}

TEST(ChernoffSemigroup, EvolveChecksTimeAndStopsAtFirstFailure) {
  const auto sg = *ChernoffSemigroup<EulerDecay>::create(EulerDecay{}, 4);
  const auto u0 = wavy(5);
  for (double t : {-1.0, std::nan(""), static_cast<double>(INFINITY)}) {
    const auto r = sg.evolve(t, u0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(std::string(r.error().text), "t must be finite and >= 0");
  }
  // −0.0 passes the t ≥ 0 check.
  EXPECT_TRUE(sg.evolve(-0.0, u0).ok());

  EulerDecay failing;
  failing.fail_on_call = 3;
  auto calls = failing.calls;
  const auto sf = *ChernoffSemigroup<EulerDecay>::create(failing, 10);
  const auto r = sf.evolve(1.0, u0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::string(r.error().text), "EulerDecay: refused");
  // The third of ten steps fails, and the count stays 3: no later step runs.
  EXPECT_EQ(*calls, 3);
}

TEST(ChernoffSemigroup, EvolvesThroughTheParallelDriver) {
  // A point-rule kernel: the semigroup result equals n driver steps by hand.
  const auto u0 = wavy(3000);
  const auto sg = *ChernoffSemigroup<testing_kernels::NonlinearDiffusion>::create({}, 3);
  // Three steps of 3e-8 give tau = 1e-8, matching the hand-run loop, which must agree with evolve
  // bit for bit.
  const auto u = *sg.evolve(3e-8, u0);
  GridFn1D<double> a = u0, b{u0.grid, {}};
  ScratchPool<double> pool;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(testing_kernels::NonlinearDiffusion{}.apply_into(1e-8, a, b, pool).ok());
    std::swap(a, b);
  }
  EXPECT_EQ(u.values, a.values);
}

}  // namespace
}  // namespace quorvane
