/*
 * Tests the sweep loops built on a 1-D rule: apply_into_line runs one line through the rule with
 * two buffers borrowed from a ScratchPool, evolve_steps_into repeats steps between two states, and
 * evolve_gridfn2d/3d drive a rule type's apply_into over a whole multi-dimensional state. Every
 * result is checked bit for bit against parallel_apply_into_1d, or against 1-D steps repeated by
 * hand. NonlinearDiffusion's `failing` set marks nodes whose evaluation fails, so each test can
 * also check the error path: the node index reported, the destination left untouched and the
 * pool's buffer count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/error_kind.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/state.hpp"
#include "test_kernels.hpp"

namespace quorvane {
namespace {

using testing_kernels::NonlinearDiffusion;
using testing_kernels::unit_grid;
using testing_kernels::wavy;

// A successful sweep hands both scratch buffers back cleared but with their capacity kept. The
// result must match the parallel 1-D step exactly, not just to within rounding.
TEST(ApplyIntoLine, LendsBothBuffersBackEmptyAfterSuccess) {
  const auto line = wavy(40);
  ScratchPool<double> pool;
  std::vector<double> dst(40, -1.0);
  ASSERT_TRUE(apply_into_line(NonlinearDiffusion{}, line.values, dst, 1e-5, line.grid, pool).ok());
  GridFn1D<double> ref{line.grid, {}};
  ASSERT_TRUE(parallel_apply_into_1d(NonlinearDiffusion{}, 1e-5, line, ref).ok());
  EXPECT_EQ(dst, ref.values);
  ASSERT_EQ(pool.free_count(), 2u);
  for (const auto& buf : pool.free_list()) {
    EXPECT_TRUE(buf.empty());
    EXPECT_GE(buf.capacity(), 40u);
  }
  // a second sweep reuses them: the pool does not grow
  ASSERT_TRUE(apply_into_line(NonlinearDiffusion{}, line.values, dst, 1e-5, line.grid, pool).ok());
  EXPECT_EQ(pool.free_count(), 2u);
  EXPECT_EQ(dst, ref.values);
}

// Node 5 fails, so the status carries 5 in `a`. The -1.0 fill in dst must survive untouched, and
// the pool stays empty because no buffer comes back on the error path.
TEST(ApplyIntoLine, FailureLeavesDstAndPoolAlone) {
  const auto line = wavy(40);
  NonlinearDiffusion k;
  k.failing = {5};
  ScratchPool<double> pool;
  std::vector<double> dst(40, -1.0);
  const Status s = apply_into_line(k, line.values, dst, 1e-5, line.grid, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().a, 5.0);
  EXPECT_EQ(dst, std::vector<double>(40, -1.0));
  EXPECT_EQ(pool.free_count(), 0u);
}

// Whatever the step count, evolve_steps_into must leave the latest state in `a`. With 0 steps that
// is u0 itself. The reference swaps x and y after each step, so x always holds the newest values.
TEST(EvolveStepsInto, ResultAlwaysInA) {
  const auto u0 = wavy(30);
  for (std::size_t steps : {0u, 1u, 2u, 5u}) {
    GridFn1D<double> a{u0.grid, std::vector<double>(30, 0.0)};
    GridFn1D<double> b{u0.grid, std::vector<double>(30, 0.0)};
    ASSERT_TRUE(evolve_steps_into(NonlinearDiffusion{}, u0.values, a, b, 2e-5, steps).ok());
    GridFn1D<double> x = u0, y{u0.grid, {}};
    for (std::size_t k = 0; k < steps; ++k) {
      ASSERT_TRUE(parallel_apply_into_1d(NonlinearDiffusion{}, 2e-5, x, y).ok());
      std::swap(x, y);
    }
    EXPECT_EQ(a.values, x.values) << steps;
  }
}

// Node 0 fails during the first step, yet `a` already holds u0, so the source is copied into `a`
// before stepping. A length mismatch (29 values against 30 nodes) throws Panic instead of
// returning a Status.
TEST(EvolveStepsInto, FailureReturnsAtOnce) {
  const auto u0 = wavy(30);
  NonlinearDiffusion k;
  k.failing = {0};
  GridFn1D<double> a{u0.grid, std::vector<double>(30, 0.0)};
  GridFn1D<double> b = a;
  const Status s = evolve_steps_into(k, u0.values, a, b, 1e-5, 3);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(a.values, u0.values);
  std::vector<double> wrong(29);
  EXPECT_THROW((void)evolve_steps_into(NonlinearDiffusion{}, wrong, a, b, 1e-5, 1), Panic);
}

// A 2-D/3-D step for the loops: the 1-D test rule along every x line.
struct AlongX {
  // Node indices that the inner NonlinearDiffusion rule is told to fail. The same set applies on
  // every x line.
  std::set<std::size_t> failing;
  template <class State>
  Status apply_into(double tau, const State& src, State& dst, ScratchPool<double>& pool) const {
    const std::size_t nx = src.grid.x.n;
    NonlinearDiffusion rule;
    rule.failing = failing;
    // Treats the values as consecutive x lines of nx entries each, so x must be the fastest index.
    // QV_TRY returns the first failing line's error, and later lines are never run.
    for (std::size_t off = 0; off < src.values.size(); off += nx) {
      std::span<const double> line(src.values.data() + off, nx);
      QV_TRY(apply_into_line(rule, line, std::span<double>(dst.values.data() + off, nx), tau, src.grid.x, pool));
    }
    return ok_status();
  }
};

TEST(EvolveGridFn, TwoAndThreeDimensionalLoops) {
  const Grid2D<double> g2{unit_grid(8), unit_grid(5)};
  std::vector<double> v2(40);
  for (std::size_t k = 0; k < v2.size(); ++k) v2[k] = std::cos(0.3 * static_cast<double>(k));
  // The 8 x 5 grid holds 40 values, i.e. five x lines of 8 nodes, advanced 3 steps of 1e-3.
  auto r2 = evolve_gridfn2d(AlongX{}, g2, v2, 3, 1e-3);
  ASSERT_TRUE(r2.ok());
  // row j alone through three 1-D steps
  for (std::size_t j = 0; j < 5; ++j) {
    GridFn1D<double> a{g2.x, std::vector<double>(v2.begin() + 8 * j, v2.begin() + 8 * (j + 1))};
    std::vector<double> b(8);
    ScratchPool<double> pool;
    for (int s = 0; s < 3; ++s) {
      ASSERT_TRUE(apply_into_line(NonlinearDiffusion{}, a.values, b, 1e-3, g2.x, pool).ok());
      a.values = b;
    }
    // Row j occupies entries 8j to 8j + 7, so index i + 8j picks node i of that row.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*r2)[i + 8 * j], a.values[i]);
  }

  auto bad = v2;
  bad[3] = NAN;
  // A NaN input is refused by the finiteness check before any step runs.
  const auto r_bad = evolve_gridfn2d(AlongX{}, g2, bad, 1, 1e-3);
  ASSERT_FALSE(r_bad.ok());
  EXPECT_EQ(std::string(r_bad.error().text), "all values must be finite (no NaN/Inf)");

  const Grid3D<double> g3{unit_grid(4), unit_grid(4), unit_grid(4)};
  // AlongX{{2}} sets `failing` to {2}, so node 2 fails on the first x line and the reported index
  // is 2.0.
  const auto r3_fail = evolve_gridfn3d(AlongX{{2}}, g3, std::vector<double>(64, 1.0), 2, 1e-3);
  ASSERT_FALSE(r3_fail.ok());
  EXPECT_EQ(r3_fail.error().a, 2.0);
  const auto r3_len = evolve_gridfn3d(AlongX{}, g3, std::vector<double>(63, 1.0), 2, 1e-3);
  ASSERT_FALSE(r3_len.ok());
  EXPECT_EQ(classify_core_error(r3_len.error()).message,
            "the grid function has 63 values; the grid has 4 x 4 x 4 = 64 nodes");
  const auto r3 = evolve_gridfn3d(AlongX{}, g3, std::vector<double>(64, 1.0), 2, 1e-3);
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(*r3, std::vector<double>(64, 1.0));  // constants are fixed points of the rule
}

}  // namespace
}  // namespace quorvane
