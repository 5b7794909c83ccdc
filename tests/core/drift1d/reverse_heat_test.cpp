// Reverse sweep of the heat misfit: the transposed step, the region map, the
// recomputation schedule and its independence from the schedule.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/error_kind.hpp"
#include "drift1d/reverse_heat.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using testing::random_values;

double dot(const std::vector<double>& u, const std::vector<double>& v) {
  double s = 0.0;
  for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
  return s;
}

ReverseHeatProblem problem(double theta, std::size_t n, std::uint64_t steps, unsigned seed) {
  auto p = ReverseHeatProblem::build(theta, -1.0, 1.5, n, steps, random_values(n, seed), random_values(n, seed + 1));
  EXPECT_TRUE(p.ok());
  return std::move(p).value();
}

// ⟨F u, v⟩ = ⟨u, Fᵀ v⟩ for the step as the sweep runs it, from offsets well
// inside the grid to offsets that fold over both ends several times.
TEST(TransposedDiffusionStep, IsTheAdjointOfTheStep) {
  const std::size_t n = 23;
  const ReverseHeatProblem p = problem(0.8, n, 1, 1);
  for (const double tau : {1e-4, 0.01, 0.2, 3.0}) {
    auto t = TransposedDiffusionStep::build(p.u0.grid, 0.8, tau);
    ASSERT_TRUE(t.ok());
    for (unsigned seed = 0; seed < 3; ++seed) {
      const std::vector<double> u = random_values(n, 100 + seed), v = random_values(n, 200 + seed);
      GridFn1D<double> fu;
      ASSERT_TRUE(p.step.apply_into_serial(GridFn1D<double>{p.u0.grid, u}, tau, fu).ok());
      std::vector<double> ftv(n);
      t->apply(v, ftv);
      const double lhs = dot(fu.values, v), rhs = dot(u, ftv);
      EXPECT_NEAR(lhs, rhs, 1e-13 * (std::fabs(lhs) + 1.0)) << "tau " << tau;
    }
  }
}

// The step matrix is not symmetric near the ends, so F itself is no
// substitute for Fᵀ there (the reason the sweep builds the transpose).
TEST(TransposedDiffusionStep, DiffersFromTheStepNearTheEnds) {
  const std::size_t n = 16;
  const ReverseHeatProblem p = problem(1.0, n, 1, 1);
  const double tau = 0.01;
  auto t = TransposedDiffusionStep::build(p.u0.grid, 1.0, tau);
  ASSERT_TRUE(t.ok());
  std::vector<double> e0(n, 0.0), col(n);
  e0[0] = 1.0;
  t->apply(e0, col);  // row 0 of F
  GridFn1D<double> f;
  ASSERT_TRUE(p.step.apply_into_serial(GridFn1D<double>{p.u0.grid, e0}, tau, f).ok());  // column 0 of F
  double diff = 0.0;
  for (std::size_t i = 0; i < n; ++i) diff = std::fmax(diff, std::fabs(col[i] - f.values[i]));
  EXPECT_GT(diff, 1e-3);
}

TEST(RegionMap, Contiguous) {
  auto m = RegionMap::contiguous(10, 3);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->region_count, 3u);
  EXPECT_EQ(m->regions, (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 2}));
  auto one = RegionMap::contiguous(5, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->regions, std::vector<std::uint64_t>(5, 0));
  for (const std::size_t k : {std::size_t{0}, std::size_t{11}}) {
    auto bad = RegionMap::contiguous(10, k);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, ErrorKind::UnsupportedOperation);
    EXPECT_STREQ(bad.error().text, "the region count k must be in 1 .. n_grid");
  }
}

// The gradient from the whole stored trajectory with the same steps.
std::pair<double, double> stored_trajectory_sweep(const ReverseHeatProblem& p, double tau) {
  std::vector<GridFn1D<double>> traj{p.u0};
  for (std::uint64_t k = 0; k < p.n_steps; ++k) {
    GridFn1D<double> next;
    EXPECT_TRUE(p.step.apply_into_serial(traj.back(), tau, next).ok());
    traj.push_back(std::move(next));
  }
  const std::vector<double>& un = traj.back().values;
  double j = 0.0;
  std::vector<double> lambda(un.size());
  for (std::size_t i = 0; i < un.size(); ++i) {
    const double d = un[i] - p.target.values[i];
    j += d * d;
    lambda[i] = 2.0 * d;
  }
  auto t = TransposedDiffusionStep::build(p.u0.grid, p.step.a_norm_bound, tau);
  EXPECT_TRUE(t.ok());
  double g = 0.0;
  std::vector<double> tangent, next(un.size());
  DualStepWork work;
  for (std::uint64_t s = p.n_steps; s-- > 0;) {
    EXPECT_TRUE(p.dual_step.apply_into_serial(traj[s].values, tau, tangent, work).ok());
    g += dot(lambda, tangent);
    t->apply(lambda, next);
    std::swap(lambda, next);
  }
  return {j, g};
}

// Each segment is recomputed once: N minus the number of checkpoints steps
// (N = 10, c = 4: 3 + 3 + 1 = 7 instead of 13), and the result is the
// stored-trajectory result bit for bit.
TEST(ReverseHeatSweep, RecomputesEachSegmentOnce) {
  struct Case {
    std::uint64_t n_steps, c, recomputed;
  };
  for (const Case& cs : {Case{1, 1, 0}, Case{10, 4, 7}, Case{16, 4, 12}, Case{17, 5, 13}, Case{100, 10, 90}}) {
    const ReverseHeatProblem p = problem(0.5, 19, cs.n_steps, 7);
    EXPECT_EQ(p.checkpoint_interval, cs.c);
    const double theta[1] = {0.0};
    auto r = value_and_grad(p, 0.003, theta);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->recompute_steps, cs.recomputed) << "N " << cs.n_steps;
    EXPECT_LE(r->recompute_steps, cs.n_steps);
    const auto [j, g] = stored_trajectory_sweep(p, 0.003);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->value), std::bit_cast<std::uint64_t>(j));
    ASSERT_EQ(r->gradient.size(), 1u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r->gradient[0]), std::bit_cast<std::uint64_t>(g)) << "N " << cs.n_steps;
  }
}

TEST(ReverseHeatSweep, RefusesMoreThanOneRegionBeforeStepping) {
  const ReverseHeatProblem p = problem(0.5, 8, 3, 1);
  for (const std::vector<double>& theta : {std::vector<double>{}, std::vector<double>{1.0, 2.0}}) {
    auto r = value_and_grad(p, 0.01, theta);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(classify_core_error(r.error()).text(),
              "[OutOfDomain] theta_vec has " + std::string(theta.empty() ? "0 values" : "2 values") +
                  "; the problem has 1 region, one value each");
  }
}

}  // namespace
}  // namespace quorvane
