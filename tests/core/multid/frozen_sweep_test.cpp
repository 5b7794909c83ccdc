// Sweeps of sampled-coefficient kernels by per-node stencils (frozen tables)
// against the node-by-node rule: every line stepped by the kernel's own 1-D
// step, which samples the state through the septic rows at every node.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/grid_fn2d.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/sampled_coeff.hpp"
#include "kernel_fixtures.hpp"
#include "line_sweep_reference.hpp"
#include "multid/frozen_weights.hpp"
#include "multid/grid_evolve.hpp"
#include "multid/line_sweep.hpp"
#include "multid/strang2d.hpp"
#include "multid/strang2d_pencil.hpp"
#include "multid/strang3d.hpp"

namespace quorvane {
namespace {

using testing::all_policies;
using testing::make_grid;
using testing::relative_gap;
using testing::same_bits;
using testing::sweep_by_lines;

std::vector<double> uniform(std::size_t n, unsigned seed, double lo, double hi) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

// Coefficient samples of one line: smooth (1 + sin/2) or rough (independent
// values in [0.2, 3], a steep change between every two nodes).
enum class Coef { Smooth, Rough };
std::vector<double> samples(Coef c, const Grid1D<double>& g, unsigned seed) {
  if (c == Coef::Rough) return uniform(g.n, seed, 0.2, 3.0);
  std::vector<double> a(g.n);
  for (std::size_t i = 0; i < g.n; ++i) a[i] = 1.0 + 0.5 * std::sin(3.0 * g.node(i) + seed);
  return a;
}
DiffusionChernoff kernel(Coef c, const Grid1D<double>& g, unsigned seed) {
  return axis_coeff_from_samples(samples(c, g, seed), g, g.xmin, g.xmax);
}

// A smooth state with features at several scales.
std::vector<double> smooth_state(std::size_t n, double phase) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::exp(-0.5 * std::pow(std::sin(0.013 * i + phase), 2)) + 0.3 * std::cos(0.002 * i * i);
  return v;
}

// Steps of size tau of the per-axis 2-D and 3-D steps by the node-by-node
// reference.
std::vector<double> reference_steps(const Strang2D& k, const Grid2D<double>& g, std::vector<double> v, double tau,
                                    std::size_t steps) {
  const std::array<std::size_t, 3> n{g.nx(), g.ny(), 1};
  const auto kx = [&](std::size_t, std::size_t) -> const DiffusionChernoff& { return k.x.kernel; };
  const auto ky = [&](std::size_t, std::size_t) -> const DiffusionChernoff& { return k.y.kernel; };
  for (std::size_t s = 0; s < steps; ++s) {
    v = sweep_by_lines(kx, v, n, 0, g.x, 0.5 * tau);
    v = sweep_by_lines(ky, v, n, 1, g.y, tau);
    v = sweep_by_lines(kx, v, n, 0, g.x, 0.5 * tau);
  }
  return v;
}
std::vector<double> reference_steps(const Strang3D& k, const Grid3D<double>& g, std::vector<double> v, double tau,
                                    std::size_t steps) {
  const std::array<std::size_t, 3> n{g.nx(), g.ny(), g.nz()};
  const auto of = [](const AxisLift& l) {
    return [&l](std::size_t, std::size_t) -> const DiffusionChernoff& { return l.kernel; };
  };
  for (std::size_t s = 0; s < steps; ++s) {
    v = sweep_by_lines(of(k.x), v, n, 0, g.x, 0.5 * tau);
    v = sweep_by_lines(of(k.y), v, n, 1, g.y, 0.5 * tau);
    v = sweep_by_lines(of(k.z), v, n, 2, g.z, tau);
    v = sweep_by_lines(of(k.y), v, n, 1, g.y, 0.5 * tau);
    v = sweep_by_lines(of(k.x), v, n, 0, g.x, 0.5 * tau);
  }
  return v;
}

const double kTauOverH2[] = {0.3, 1.0, 3.0};

TEST(FrozenWeights, NodeWeightsAreTheConstantStencilsWeightsUpToRounding) {
  for (const std::size_t n : {9, 41, 300}) {
    const Grid1D<double> g = make_grid(-1.0, 2.0, n);
    const std::size_t max_reach = std::min(kMaxFrozenReach, (n - 1) / 2);
    for (const double a : {0.05, 0.3, 1.0, 1.7, 4.0}) {
      for (const double r : {0.0, 0.03, 1.0, 3.7, 40.0}) {
        const double tau = r * g.spacing() * g.spacing();
        StencilSample s[FixedStencil::kMaxSamples];
        const std::size_t count = constant_rule_samples(a, tau, g, kFiveNodeRule, s);
        const std::optional<FixedStencil> want =
            FixedStencil::of_septic_samples(std::span<const StencilSample>(s, count), max_reach);
        double w[kMaxFrozenReach];
        const std::optional<std::size_t> reach = frozen_node_weights(a, tau, g, max_reach, w);
        const std::string where = "n=" + std::to_string(n) + " a=" + std::to_string(a) + " r=" + std::to_string(r);
        ASSERT_EQ(reach.has_value(), want.has_value()) << where;
        if (!want) continue;
        // The outermost weights are rounding-sized: the reaches may differ by such a tap.
        const std::size_t widest = std::max(*reach, want->reach());
        std::vector<double> dense(widest, 0.0), mine(widest, 0.0);
        for (std::size_t k = 0; k < want->taps(); ++k) dense[static_cast<std::size_t>(want->offsets()[k]) - 1] = want->weights()[k];
        std::copy(w, w + *reach, mine.begin());
        for (std::size_t m = 1; m <= widest; ++m) EXPECT_NEAR(mine[m - 1], dense[m - 1], 1e-15) << where << " m=" << m;
      }
    }
  }
}

TEST(FrozenWeights, OnlyKernelsWithKnownZeroDerivativesOnTheirOwnAxisHaveTables) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 40);
  const double tau = 1e-4;
  EXPECT_NE(frozen_line(kernel(Coef::Smooth, g, 1), tau, g), nullptr);
  // A constant coefficient has its single stencil instead.
  EXPECT_EQ(frozen_line(axis_coeff_from_samples(std::vector<double>(40, 1.3), g, 0.0, 1.0), tau, g), nullptr);
  EXPECT_EQ(frozen_line(DiffusionChernoff::unit(g), tau, g), nullptr);
  // A coefficient with a slope drifts its nodes: no per-node stencil.
  DiffusionChernoff drifting = kernel(Coef::Smooth, g, 1);
  drifting.coeffs = CoeffSource::closures(std::make_shared<const SampledAxisTable>(
                                              std::make_shared<const std::vector<double>>(samples(Coef::Smooth, g, 1)),
                                              0.0, 1.0),
                                          std::make_shared<const ConstCoeff>(1.0),
                                          std::make_shared<const ZeroCoeff>());
  EXPECT_EQ(frozen_line(drifting, tau, g), nullptr);
  // Lines on another axis (other ends), and steps too long for the line.
  EXPECT_EQ(frozen_line(kernel(Coef::Smooth, g, 1), tau, make_grid(0.0, 2.0, 40)), nullptr);
  EXPECT_EQ(frozen_line(kernel(Coef::Smooth, g, 1), 0.5, g), nullptr);
}

TEST(FrozenSweeps, PerAxisStepsMatchTheNodeByNodeRule) {
  struct Shape {
    std::size_t nx, ny;
  };
  std::size_t frozen_steps = 0;
  for (const auto& [name, policy] : all_policies()) {
    for (const Shape s : {Shape{9, 6}, Shape{31, 40}, Shape{64, 33}, Shape{37, 70}}) {
      for (const Coef c : {Coef::Smooth, Coef::Rough}) {
        const Grid2D<double> g{make_grid(-1.0, 2.0, s.nx, policy), make_grid(0.0, 1.5, s.ny, policy)};
        const Strang2D k{AxisLift{kernel(c, g.x, 1), Axis::X}, AxisLift{kernel(c, g.y, 2), Axis::Y}};
        const std::vector<double> u0 = smooth_state(s.nx * s.ny, 0.1);
        for (const double r : kTauOverH2) {
          const double tau = r * std::min(g.x.spacing(), g.y.spacing()) * std::min(g.x.spacing(), g.y.spacing());
          frozen_steps += frozen_line(k.y.kernel, tau, g.y) != nullptr ? 1 : 0;
          const auto got = evolve_alternating(k, g, u0, 4, tau);
          ASSERT_TRUE(got.ok());
          EXPECT_LE(relative_gap(*got, reference_steps(k, g, u0, tau, 4)), 1e-13)
              << name << " " << s.nx << "x" << s.ny << " r=" << r << " rough=" << (c == Coef::Rough);
        }
      }
    }
  }
  EXPECT_GT(frozen_steps, 50u);
}

TEST(FrozenSweeps, ThreeDStepsMatchTheNodeByNodeRuleOnEveryPath) {
  for (const auto& [name, policy] : all_policies()) {
    const Grid3D<double> g{make_grid(-1.0, 2.0, 33, policy), make_grid(0.0, 1.5, 12, policy),
                           make_grid(-0.5, 0.5, 20, policy)};
    const Strang3D k{AxisLift3D{kernel(Coef::Smooth, g.x, 1), Axis::X}, AxisLift3D{kernel(Coef::Rough, g.y, 2), Axis::Y},
                     AxisLift3D{kernel(Coef::Smooth, g.z, 3), Axis::Z}};
    const GridFn3D<double> f{g, smooth_state(33 * 12 * 20, 0.4)};
    const double h = std::min({g.x.spacing(), g.y.spacing(), g.z.spacing()});
    for (const double r : kTauOverH2) {
      const double tau = r * h * h;
      GridFn3D<double> seq;
      ScratchPool<double> pool;
      ASSERT_TRUE(Strang3D::apply_sequential(f, seq, k, pool, tau).ok());
      EXPECT_LE(relative_gap(seq.values, reference_steps(k, g, f.values, tau, 1)), 1e-13) << name << " r=" << r;
      for (const std::size_t w : {1, 2, 8}) {
        GridFn3D<double> thr;
        ASSERT_TRUE(k.apply_threaded(f, thr, w, tau, pool).ok());
        EXPECT_TRUE(same_bits(thr.values, seq.values)) << name << " r=" << r << " W=" << w;
      }
    }
  }
}

// A pencil with a kernel of its own on every line (rough, independent
// samples), and the per-line reference: the lines stepped one by one.
Strang2DPencil rough_pencil(const Grid2D<double>& g) {
  Strang2DPencil p{g.x, g.y, {}, {}};
  for (std::size_t j = 0; j < g.ny(); ++j) p.row_kernels.push_back(kernel(Coef::Rough, g.x, 10 + j));
  for (std::size_t i = 0; i < g.nx(); ++i) p.col_kernels.push_back(kernel(Coef::Rough, g.y, 500 + i));
  return p;
}

TEST(FrozenSweeps, PerLineStepsMatchTheNodeByNodeRuleForEveryWorkerCount) {
  std::size_t with_tables = 0;
  for (const auto& [name, policy] : all_policies()) {
    for (const std::size_t ny : {12, 40}) {
      const Grid2D<double> g{make_grid(0.0, 1.0, 47, policy), make_grid(-1.0, 1.0, ny, policy)};
      const Strang2DPencil p = rough_pencil(g);
      const GridFn2D<double> f{g, smooth_state(47 * ny, 0.7)};
      for (const double r : kTauOverH2) {
        const double tau = r * g.x.spacing() * g.x.spacing();
        ScratchPool<double> pool;
        GridFn2D<double> ref, got;
        ASSERT_TRUE(p.apply_sequential(tau, f, ref, pool).ok());
        ASSERT_TRUE(p.apply_into(tau, f, got, pool).ok());
        const std::string where = std::string(name) + " ny=" + std::to_string(ny) + " r=" + std::to_string(r);
        EXPECT_LE(relative_gap(got.values, ref.values), 1e-13) << where;
        const auto tables = *p.frozen_tables(tau);
        with_tables += tables->rows && tables->columns ? 1 : 0;
        for (const std::size_t w : {1, 2, 8}) {
          GridFn2D<double> thr;
          ASSERT_TRUE(p.apply_frozen(*tables, f, thr, w, pool).ok());
          EXPECT_TRUE(same_bits(thr.values, got.values)) << where << " W=" << w;
        }
      }
    }
  }
  EXPECT_GT(with_tables, 10u);
}

TEST(FrozenSweeps, EqualLineKernelsGiveTheStrang2DStepOnEveryRoute) {
  // Steps where both sweeps have tables, where only the columns have (the
  // rows too short for the reach), and where neither has.
  for (const std::size_t ny : {12, 40}) {
    const Grid2D<double> g{make_grid(0.0, 1.0, 9), make_grid(-1.0, 2.0, ny)};
    const DiffusionChernoff kx = kernel(Coef::Rough, g.x, 1), ky = kernel(Coef::Rough, g.y, 2);
    const Strang2DPencil p{g.x, g.y, std::vector<DiffusionChernoff>(ny, kx), std::vector<DiffusionChernoff>(9, ky)};
    const Strang2D strang{AxisLift{kx, Axis::X}, AxisLift{ky, Axis::Y}};
    const GridFn2D<double> f{g, smooth_state(9 * ny, 0.2)};
    for (const double tau : {1e-4, 4e-3, 0.3}) {
      ScratchPool<double> pool;
      GridFn2D<double> want, got{g, std::vector<double>(5, 1.0)};
      ASSERT_TRUE(strang.apply_into(tau, f, want, pool).ok());
      ASSERT_TRUE(p.apply_into(tau, f, got, pool).ok());
      EXPECT_TRUE(same_bits(got.values, want.values)) << "ny=" << ny << " tau=" << tau;
    }
  }
}

// n_steps steps of a pencil from f through evolve_into_array (the tables
// prepared once for the call).
std::vector<double> pencil_steps(const Strang2DPencil& p, const GridFn2D<double>& f, double tau, std::size_t steps) {
  std::vector<double> out(f.values.size());
  ScratchPool<double> pool;
  const Status s = evolve_into_array(p, f.grid, f.values.data(), out.data(), steps, tau, pool, true,
                                     [](double v) { return non_finite_input(v); });
  EXPECT_TRUE(s.ok());
  return out;
}

// Tables beyond the budget are built for the call, once for all its steps,
// and not kept; the steps then give the kept route's bits, for every worker
// count.
TEST(FrozenSweeps, TablesBeyondTheBudgetAreBuiltForTheCallWithTheKeptBits) {
  for (const auto& [name, policy] : all_policies()) {
    const Grid2D<double> g{make_grid(0.0, 1.0, 47, policy), make_grid(-1.0, 1.0, 40, policy)};
    const Strang2DPencil kept = rough_pencil(g);
    Strang2DPencil per_call = rough_pencil(g);
    per_call.table_budget = 1024;  // below either table
    const GridFn2D<double> f{g, smooth_state(47 * 40, 0.3)};
    for (const double r : kTauOverH2) {
      const double tau = r * g.x.spacing() * g.x.spacing();
      const std::string where = std::string(name) + " r=" + std::to_string(r);
      const PreparedPencil call = per_call.prepare(tau);
      ASSERT_TRUE(call.built.ok());
      ASSERT_TRUE(call.tables && call.tables->rows && call.tables->columns) << where;
      for (const std::size_t steps : {1, 3}) {
        const std::vector<double> want = pencil_steps(kept, f, tau, steps);
        EXPECT_TRUE(same_bits(pencil_steps(per_call, f, tau, steps), want)) << where << " steps=" << steps;
        EXPECT_NE(kept.tables->find(tau), nullptr) << where;
        EXPECT_EQ(per_call.tables->find(tau), nullptr) << where;
      }
      GridFn2D<double> one;
      ScratchPool<double> pool;
      ASSERT_TRUE(kept.apply_into(tau, f, one, pool).ok());
      for (const std::size_t w : {1, 2, 8}) {
        GridFn2D<double> thr;
        ASSERT_TRUE(per_call.apply_frozen(*call.tables, f, thr, w, pool).ok());
        EXPECT_TRUE(same_bits(thr.values, one.values)) << where << " W=" << w;
      }
    }
  }
}

// A call whose tables would take more than it may have steps every line by
// its own 1-D step: the node-by-node route's bits, within rounding of the
// tables' values.
TEST(FrozenSweeps, ACallWithoutMemoryForItsTablesStepsLineByLine) {
  for (const std::size_t ny : {12, 40}) {
    const Grid2D<double> g{make_grid(0.0, 1.0, 47), make_grid(-1.0, 1.0, ny)};
    Strang2DPencil p = rough_pencil(g);
    p.table_budget = 0;
    p.call_table_limit = 1024;
    const GridFn2D<double> f{g, smooth_state(47 * ny, 0.9)};
    const double tau = g.x.spacing() * g.x.spacing();
    const PreparedPencil call = p.prepare(tau);
    ASSERT_TRUE(call.built.ok());
    EXPECT_FALSE(call.tables->rows || call.tables->columns);
    GridFn2D<double> a{g, f.values}, b;
    ScratchPool<double> pool;
    for (int s = 0; s < 2; ++s) {
      ASSERT_TRUE(p.apply_sequential(tau, a, b, pool).ok());
      std::swap(a, b);
    }
    const std::vector<double> got = pencil_steps(p, f, tau, 2);
    EXPECT_TRUE(same_bits(got, a.values)) << "ny=" << ny;
    EXPECT_LE(relative_gap(got, pencil_steps(rough_pencil(g), f, tau, 2)), 1e-13) << "ny=" << ny;
  }
}

TEST(FrozenSweeps, APencilKeepsItsTablesForOneStepSizeAndItsCopiesShareThem) {
  const Grid2D<double> g{make_grid(0.0, 1.0, 30), make_grid(0.0, 1.0, 20)};
  const Strang2DPencil p = rough_pencil(g);
  const Strang2DPencil copy = p;
  const auto first = *p.frozen_tables(1e-4);
  ASSERT_TRUE(first->rows && first->columns);
  EXPECT_EQ(*copy.frozen_tables(1e-4), first);
  EXPECT_NE(*p.frozen_tables(2e-4), first);
  EXPECT_EQ((*p.frozen_tables(2e-4))->tau, 2e-4);
}

// An interrupt polled while the tables are built ends the build with its
// error (also for a call's own tables, through its prepared step), and
// nothing is kept for the step size, so that the next call builds them.
TEST(FrozenSweeps, AnInterruptDuringTheTableBuildIsReturnedAndNothingIsKept) {
  const Grid2D<double> g{make_grid(0.0, 1.0, 400), make_grid(0.0, 1.0, 300)};
  for (const std::uint64_t budget : {kPencilTableBudget, std::uint64_t{0}}) {
    Strang2DPencil p = rough_pencil(g);
    p.table_budget = budget;
    {
      int calls = 0;
      const ScopedInterruptHook hook(InterruptHook{[](void* c) { return ++*static_cast<int*>(c) >= 1; }, &calls});
      // Past the hook's interval, the build's first poll asks it.
      std::this_thread::sleep_for(kInterruptPollInterval + std::chrono::milliseconds(10));
      const PreparedPencil call = p.prepare(1e-5);
      ASSERT_FALSE(call.built.ok()) << budget;
      EXPECT_TRUE(is_interrupted(call.built.error()));
      EXPECT_EQ(calls, 1);
      const GridFn2D<double> f{g, std::vector<double>(400 * 300, 1.0)};
      GridFn2D<double> out;
      ScratchPool<double> pool;
      const Status step = call.apply_into(1e-5, f, out, pool);
      ASSERT_FALSE(step.ok());
      EXPECT_TRUE(is_interrupted(step.error()));
      EXPECT_TRUE(out.values.empty());
    }
    EXPECT_EQ(p.tables->find(1e-5), nullptr);
    const auto t = p.frozen_tables(1e-5);
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE((*t)->rows && (*t)->columns);
  }
}

}  // namespace
}  // namespace quorvane
