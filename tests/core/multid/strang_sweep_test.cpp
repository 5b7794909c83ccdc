// The 2-D and 3-D Strang steps against the definition of an axis lift: every
// grid line copied out, stepped by the kernel's own 1-D step and copied back,
// sweep after sweep (a sweep by per-node stencils agrees at rounding level).  The steps build each sweep's stencil once and run it
// over whole rows (or planes) without copying lines out, so they must give
// these bits exactly: every boundary policy, tiny and non-square grids, step
// sizes whose stencil fits and steps where it does not, kernels whose step is
// no stencil at all, and every worker count.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/grid_fn2d.hpp"
#include "kernel_fixtures.hpp"
#include "line_sweep_reference.hpp"
#include "multid/grid_evolve.hpp"
#include "multid/frozen_weights.hpp"
#include "multid/line_sweep.hpp"
#include "multid/strang2d.hpp"
#include "multid/strang2d_pencil.hpp"
#include "multid/strang3d.hpp"

namespace quorvane {
namespace {

using testing::all_policies;
using testing::make_grid;
using testing::random_values;
using testing::relative_gap;
using testing::same_bits;
using testing::sweep_by_lines;

// One lift by its definition: the lines of `axis` (0 = x, 1 = y, 2 = z) of a
// box of extents n, each stepped by kernel.apply_into on the axis grid.
std::vector<double> lift_by_lines(const DiffusionChernoff& kernel, const std::vector<double>& v,
                                  const std::array<std::size_t, 3>& n, int axis, const Grid1D<double>& grid,
                                  double tau) {
  const auto same_kernel = [&](std::size_t, std::size_t) -> const DiffusionChernoff& { return kernel; };
  return sweep_by_lines(same_kernel, v, n, axis, grid, tau);
}

std::vector<double> reference_2d(const Strang2D& k, const GridFn2D<double>& f, double tau) {
  const std::array<std::size_t, 3> n{f.grid.nx(), f.grid.ny(), 1};
  const double h = 0.5 * tau;
  std::vector<double> v = lift_by_lines(k.x.kernel, f.values, n, 0, f.grid.x, h);
  v = lift_by_lines(k.y.kernel, v, n, 1, f.grid.y, tau);
  return lift_by_lines(k.x.kernel, v, n, 0, f.grid.x, h);
}

std::vector<double> reference_3d(const Strang3D& k, const GridFn3D<double>& f, double tau) {
  const std::array<std::size_t, 3> n{f.grid.nx(), f.grid.ny(), f.grid.nz()};
  const double h = 0.5 * tau;
  std::vector<double> v = lift_by_lines(k.x.kernel, f.values, n, 0, f.grid.x, h);
  v = lift_by_lines(k.y.kernel, v, n, 1, f.grid.y, h);
  v = lift_by_lines(k.z.kernel, v, n, 2, f.grid.z, tau);
  v = lift_by_lines(k.y.kernel, v, n, 1, f.grid.y, h);
  return lift_by_lines(k.x.kernel, v, n, 0, f.grid.x, h);
}

// Whether a sweep of `kernel` with step tau on `grid` runs as one stencil.
bool has_stencil(const DiffusionChernoff& kernel, double tau, const Grid1D<double>& grid) {
  return sweep_stencil(kernel, tau, grid).has_value();
}

// Step sizes in units of the smallest h^2 of the grid: 0 (the identity
// stencil), small and moderate stencils, and steps whose stencils reach
// beyond the middle of the shorter axes (the 1-D step then keeps its point
// rule) and beyond their ends.
const double kTauOverH2[] = {0.0, 0.03, 1.0, 3.7, 40.0, 400.0};

std::vector<std::size_t> worker_counts() { return {1, 2, std::max<std::size_t>(available_threads(), 3)}; }

// The sequential step, the threaded step for every worker count, the
// dispatching entry (into a destination of another length) and the prepared
// step all give `want`.
template <class Strang, class GridFn>
void expect_every_path_gives(const std::vector<double>& want, const Strang& k, const GridFn& f, double tau,
                             const std::string& where) {
  ScratchPool<double> pool;
  GridFn seq;
  if constexpr (std::is_same_v<Strang, Strang2D>)
    ASSERT_TRUE(Strang2D::apply_sequential(f, seq, k.x, k.y, pool, tau).ok()) << where;
  else
    ASSERT_TRUE(Strang3D::apply_sequential(f, seq, k, pool, tau).ok()) << where;
  EXPECT_TRUE(same_bits(seq.values, want)) << where;
  for (const std::size_t w : worker_counts()) {
    GridFn thr;
    ASSERT_TRUE(k.apply_threaded(f, thr, w, tau, pool).ok()) << where;
    EXPECT_TRUE(same_bits(thr.values, want)) << where << " W=" << w;
  }
  GridFn via{f.grid, std::vector<double>(3, 9.0)};
  ASSERT_TRUE(k.apply_into(tau, f, via, pool).ok());
  EXPECT_TRUE(same_bits(via.values, want)) << where;
  const auto prepared = k.prepare(tau, f.grid, pool);
  GridFn again;
  ASSERT_TRUE(prepared.apply_into(tau, f, again, pool).ok());
  EXPECT_TRUE(same_bits(again.values, want)) << where << " prepared";
}

// Whether that sweep's values differ from the 1-D step's at rounding level:
// it runs by per-node taps, or by a stencil the 1-D step of a line does not
// take (wider than the middle of the line, where the 1-D step samples node
// by node).
bool has_frozen(const DiffusionChernoff& kernel, double tau, const Grid1D<double>& grid) {
  if (axis_taps(kernel, tau, grid) != nullptr && !has_stencil(kernel, tau, grid)) return true;
  const GridFn1D<double> probe{grid, std::vector<double>(grid.n, 0.0)};
  return has_stencil(kernel, tau, grid) && !kernel.constant_stencil(tau, probe).has_value();
}

// Kernels of one axis: unit diffusion, a constant coefficient, and a sampled
// variable coefficient (never a single stencil; per-node stencils where they
// fit).
enum class KernelKind { Unit, Constant, Variable };

DiffusionChernoff axis_kernel(KernelKind kind, const Grid1D<double>& g) {
  switch (kind) {
    case KernelKind::Unit:
      return DiffusionChernoff::unit(g);
    case KernelKind::Constant:
      return DiffusionChernoff{CoeffSource::constant(0.37), g, 0.37};
    case KernelKind::Variable: {
      std::vector<double> a(g.n);
      for (std::size_t i = 0; i < g.n; ++i) a[i] = 1.0 + 0.5 * std::sin(3.0 * g.node(i));
      return axis_coeff_from_samples(std::move(a), g, g.xmin, g.xmax);
    }
  }
  return DiffusionChernoff::unit(g);
}

std::size_t count_of(bool b) { return b ? 1 : 0; }

// "policy NXxNY[xNZ] tau/h^2=R" for the failure messages.
std::string label(const char* policy, std::initializer_list<std::size_t> extents, double r) {
  std::string s = policy;
  char sep = ' ';
  for (const std::size_t n : extents) {
    s.push_back(sep);
    s.append(std::to_string(n));
    sep = 'x';
  }
  s.append(" tau/h^2=");
  s.append(std::to_string(r));
  return s;
}

struct Routes {
  std::size_t all_stencil = 0;  // every sweep a stencil
  std::size_t mixed = 0;        // some sweeps per line, some stencils
  std::size_t per_line = 0;     // no stencil
  std::size_t frozen = 0;       // some sweep by per-node stencils
  void count(std::size_t stencils, std::size_t sweeps) {
    if (stencils == sweeps)
      ++all_stencil;
    else if (stencils == 0)
      ++per_line;
    else
      ++mixed;
  }
};

TEST(StrangSweeps, TwoDStepsEqualTheLineByLineLiftsBitForBit) {
  struct Shape {
    std::size_t nx, ny;
    KernelKind x, y;
  };
  const Shape shapes[] = {{4, 4, KernelKind::Unit, KernelKind::Unit},
                          {5, 9, KernelKind::Unit, KernelKind::Constant},
                          {9, 6, KernelKind::Constant, KernelKind::Unit},
                          {7, 33, KernelKind::Unit, KernelKind::Unit},
                          {17, 12, KernelKind::Unit, KernelKind::Unit},
                          {40, 33, KernelKind::Constant, KernelKind::Unit},
                          {64, 48, KernelKind::Unit, KernelKind::Unit},
                          {33, 100, KernelKind::Unit, KernelKind::Unit},
                          {50, 37, KernelKind::Variable, KernelKind::Unit},
                          {36, 41, KernelKind::Unit, KernelKind::Variable}};
  Routes routes;
  unsigned seed = 1;
  for (const auto& [name, policy] : all_policies()) {
    for (const Shape& s : shapes) {
      const Grid2D<double> g{make_grid(-1.0, 2.0, s.nx, policy), make_grid(0.0, 1.5, s.ny, policy)};
      const GridFn2D<double> f{g, random_values(s.nx * s.ny, ++seed)};
      const Strang2D k{AxisLift{axis_kernel(s.x, g.x), Axis::X}, AxisLift{axis_kernel(s.y, g.y), Axis::Y}};
      const double h2 = std::min(g.x.spacing(), g.y.spacing());
      for (const double r : kTauOverH2) {
        const double tau = r * h2 * h2;
        const bool frozen = has_frozen(k.x.kernel, 0.5 * tau, g.x) || has_frozen(k.y.kernel, tau, g.y);
        routes.count(2 * count_of(has_stencil(k.x.kernel, 0.5 * tau, g.x) || has_frozen(k.x.kernel, 0.5 * tau, g.x)) +
                         count_of(has_stencil(k.y.kernel, tau, g.y) || has_frozen(k.y.kernel, tau, g.y)),
                     3);
        const std::vector<double> ref = reference_2d(k, f, tau);
        if (!frozen) {
          expect_every_path_gives(ref, k, f, tau, label(name, {s.nx, s.ny}, r));
          continue;
        }
        // Per-node stencils agree with the node-by-node rule at rounding
        // level, and every path gives the same bits.
        ++routes.frozen;
        GridFn2D<double> seq;
        ScratchPool<double> pool;
        ASSERT_TRUE(Strang2D::apply_sequential(f, seq, k.x, k.y, pool, tau).ok());
        EXPECT_LE(relative_gap(seq.values, ref), 1e-13) << label(name, {s.nx, s.ny}, r);
        expect_every_path_gives(seq.values, k, f, tau, label(name, {s.nx, s.ny}, r));
      }
    }
  }
  // Every sweep of these kernels has a stencil or taps at every step size;
  // the steps beyond the 1-D steps' stencils were taken.
  EXPECT_GT(routes.all_stencil, 50u);
  EXPECT_EQ(routes.mixed + routes.per_line, 0u);
  EXPECT_GT(routes.frozen, 10u);
}

TEST(StrangSweeps, ThreeDStepsEqualTheLineByLineLiftsBitForBit) {
  struct Shape {
    std::size_t nx, ny, nz;
  };
  const Shape shapes[] = {{4, 5, 6}, {9, 4, 7}, {12, 10, 14}, {33, 8, 20}, {40, 36, 5}, {32, 17, 40}};
  Routes routes;
  unsigned seed = 100;
  for (const auto& [name, policy] : all_policies()) {
    for (const Shape& s : shapes) {
      const Grid3D<double> g{make_grid(-1.0, 2.0, s.nx, policy), make_grid(0.0, 1.5, s.ny, policy),
                             make_grid(-0.5, 0.5, s.nz, policy)};
      const GridFn3D<double> f{g, random_values(s.nx * s.ny * s.nz, ++seed)};
      Strang3D k = Strang3D::unit(g);
      if (s.ny == 17) k.y.kernel = axis_kernel(KernelKind::Constant, g.y);
      const double spacing = std::min({g.x.spacing(), g.y.spacing(), g.z.spacing()});
      for (const double r : kTauOverH2) {
        const double tau = r * spacing * spacing;
        const std::size_t stencils = 2 * count_of(has_stencil(k.x.kernel, 0.5 * tau, g.x)) +
                                     2 * count_of(has_stencil(k.y.kernel, 0.5 * tau, g.y)) +
                                     count_of(has_stencil(k.z.kernel, tau, g.z));
        routes.count(stencils, 5);
        const bool wide = has_frozen(k.x.kernel, 0.5 * tau, g.x) || has_frozen(k.y.kernel, 0.5 * tau, g.y) ||
                          has_frozen(k.z.kernel, tau, g.z);
        const std::vector<double> ref = reference_3d(k, f, tau);
        if (!wide) {
          expect_every_path_gives(ref, k, f, tau, label(name, {s.nx, s.ny, s.nz}, r));
          continue;
        }
        ++routes.frozen;
        GridFn3D<double> seq;
        ScratchPool<double> pool;
        ASSERT_TRUE(Strang3D::apply_sequential(f, seq, k, pool, tau).ok());
        EXPECT_LE(relative_gap(seq.values, ref), 1e-13) << label(name, {s.nx, s.ny, s.nz}, r);
        expect_every_path_gives(seq.values, k, f, tau, label(name, {s.nx, s.ny, s.nz}, r));
      }
    }
  }
  EXPECT_GT(routes.all_stencil, 30u);
  EXPECT_EQ(routes.mixed + routes.per_line, 0u);
  EXPECT_GT(routes.frozen, 10u);
}

// A single lift (the operation of the mixed-derivative step) takes the same
// routes as the Strang legs.
TEST(StrangSweeps, OneLiftEqualsItsLines) {
  for (const auto& [name, policy] : all_policies()) {
    const Grid2D<double> g{make_grid(0.0, 1.0, 23, policy), make_grid(0.0, 2.0, 30, policy)};
    const GridFn2D<double> f{g, random_values(23 * 30, 5)};
    for (const Axis axis : {Axis::X, Axis::Y}) {
      const Grid1D<double>& ag = axis == Axis::X ? g.x : g.y;
      const AxisLift lift{DiffusionChernoff::unit(ag), axis};
      for (const double tau : {0.0, 1e-4, 2e-3, 0.3}) {
        GridFn2D<double> out;
        ScratchPool<double> pool;
        ASSERT_TRUE(lift.apply_into(tau, f, out, pool).ok());
        const std::vector<double> want =
            lift_by_lines(lift.kernel, f.values, {23, 30, 1}, axis == Axis::X ? 0 : 1, ag, tau);
        // A stencil wider than the middle of a line: the 1-D step samples
        // node by node there, the same values at rounding level.
        if (has_frozen(lift.kernel, tau, ag))
          EXPECT_LE(relative_gap(out.values, want), 1e-13) << name << " axis " << static_cast<int>(axis);
        else
          EXPECT_TRUE(same_bits(out.values, want)) << name << " axis " << static_cast<int>(axis) << " tau " << tau;
      }
    }
  }
}

// A step prepared for one step size and grid, used with another, steps as
// the unprepared step does.
TEST(StrangSweeps, APreparedStepServesOtherStepsAndGridsAsTheStep) {
  const Grid2D<double> g{make_grid(0, 1, 40), make_grid(0, 2, 36)};
  const Grid2D<double> other{make_grid(0, 1.5, 40), make_grid(0, 2, 36)};
  const Strang2D k = Strang2D::unit(g);
  ScratchPool<double> pool;
  const PreparedStrang2D prepared = k.prepare(1e-3, g, pool);
  for (const auto& [grid, tau] : {std::pair{g, 2e-3}, std::pair{other, 1e-3}}) {
    const GridFn2D<double> f{grid, random_values(40 * 36, 3)};
    GridFn2D<double> a, b;
    ASSERT_TRUE(prepared.apply_into(tau, f, a, pool).ok());
    ASSERT_TRUE(k.apply_into(tau, f, b, pool).ok());
    EXPECT_TRUE(same_bits(a.values, b.values));
    EXPECT_TRUE(same_bits(a.values, reference_2d(k, f, tau)));
  }
  const Grid3D<double> g3{make_grid(0, 1, 33), make_grid(0, 1, 12), make_grid(0, 1, 20)};
  const Strang3D k3 = Strang3D::unit(g3);
  const PreparedStrang3D p3 = k3.prepare(1e-3, g3, pool);
  const GridFn3D<double> f3{g3, random_values(33 * 12 * 20, 4)};
  GridFn3D<double> a3;
  ASSERT_TRUE(p3.apply_into(5e-4, f3, a3, pool).ok());
  EXPECT_TRUE(same_bits(a3.values, reference_3d(k3, f3, 5e-4)));
}

// Finite input whose step overflows: the sweeps do not check lines, the step
// loop refuses the step's result.
TEST(StrangSweeps, AnOverflowingStepIsRefusedByTheStepLoop) {
  const Grid2D<double> g{make_grid(0, 1, 40), make_grid(0, 1, 40)};
  std::vector<double> v(1600, 1e308);
  for (std::size_t i = 0; i < v.size(); i += 2) v[i] = -1e308;
  auto r2 = evolve_alternating(Strang2D::unit(g), g, v, 2, 1e-3);
  ASSERT_FALSE(r2.ok());
  EXPECT_STREQ(r2.error().text, kNonFiniteResultMessage);
  EXPECT_FALSE(std::isfinite(r2.error().a));

  const Grid3D<double> g3{make_grid(0, 1, 33), make_grid(0, 1, 12), make_grid(0, 1, 10)};
  std::vector<double> w(33 * 12 * 10, 1e308);
  for (std::size_t i = 1; i < w.size(); i += 2) w[i] = -1e308;
  auto r3 = evolve_alternating(Strang3D::unit(g3), g3, w, 1, 1e-3);
  ASSERT_FALSE(r3.ok());
  EXPECT_STREQ(r3.error().text, kNonFiniteResultMessage);
}

}  // namespace
}  // namespace quorvane
