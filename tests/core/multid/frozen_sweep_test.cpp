// Sweeps of sampled-coefficient kernels by per-node taps against the
// node-by-node rule: every line stepped by the kernel's own 1-D step, which
// samples the state through the septic rows at every node.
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

// Coefficient samples of one line: smooth (1 + sin/2), rough (independent
// values in [0.2, 3], a steep change between every two nodes), or constant
// on some lines (1 + s·x on [0, 1] with s = seed mod 3: the line s = 0 is
// exactly 1, as a = 1 + xy is on the lines x = 0 and y = 0).
enum class Coef { Smooth, Rough, Product };
std::vector<double> samples(Coef c, const Grid1D<double>& g, unsigned seed) {
  if (c == Coef::Rough) return uniform(g.n, seed, 0.2, 3.0);
  if (c == Coef::Product) {
    std::vector<double> a(g.n);
    for (std::size_t i = 0; i < g.n; ++i)
      a[i] = 1.0 + static_cast<double>(seed % 3) * static_cast<double>(i) / static_cast<double>(g.n - 1);
    return a;
  }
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

// Step sizes as tau / h^2: below, at and above the cell, and steps whose
// samples reach far beyond a short axis (sqrt(tau)/h = 12, 24, 48).
const double kTauOverH2[] = {0.3, 1.0, 3.0, 144.0, 576.0, 2304.0};

TEST(FrozenWeights, NodeTapsAreTheConstantStencilsWeightsUpToRounding) {
  const Grid1D<double> g = make_grid(-1.0, 2.0, 41);
  const double h = g.spacing();
  for (const double a : {0.05, 0.3, 1.0, 1.7, 4.0}) {
    for (const double r : {0.0, 0.03, 1.0, 3.7, 40.0, 2304.0}) {
      const double tau = r * h * h;
      StencilSample s[FixedStencil::kMaxSamples];
      const std::size_t count = constant_rule_samples(a, tau, g, kFiveNodeRule, s);
      const std::optional<FixedStencil> want =
          FixedStencil::of_septic_samples(std::span<const StencilSample>(s, count), kMaxSweepReach);
      NodeTaps t;
      ASSERT_TRUE(want.has_value());
      ASSERT_TRUE(frozen_node_taps(a, tau, h, true, t));
      const std::string where = "a=" + std::to_string(a) + " r=" + std::to_string(r);
      // No more than two windows of ten offsets (eleven when a sample sits on a node).
      EXPECT_LE(t.count, 22u) << where;
      std::vector<double> dense(want->reach() + 12, 0.0), mine(want->reach() + 12, 0.0);
      for (std::size_t k = 0; k < want->taps(); ++k)
        dense[static_cast<std::size_t>(want->offsets()[k])] = want->weights()[k];
      for (std::uint32_t k = 0; k < t.count; ++k) {
        ASSERT_LT(t.m[k], mine.size()) << where;
        if (k > 0) {
          EXPECT_LT(t.m[k - 1], t.m[k]) << where;
        }
        mine[t.m[k]] = t.w[k];
      }
      // The sample positions are formed in double: their fractions round to
      // about q·2^−52, which the weights follow.
      const double q3 = 2.0 * std::sqrt(3.0 * a * tau) / h;
      for (std::size_t m = 1; m < dense.size(); ++m)
        EXPECT_NEAR(mine[m], dense[m], 1e-15 + 1e-16 * q3) << where << " m=" << m;
    }
  }
  NodeTaps t;
  EXPECT_FALSE(frozen_node_taps(-1.0, 1e-3, h, true, t));
  EXPECT_FALSE(frozen_node_taps(std::nan(""), 1e-3, h, true, t));
}

TEST(FrozenWeights, KernelsWithKnownZeroDerivativesOnTheirOwnAxisHaveTaps) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 40);
  const double tau = 1e-4;
  EXPECT_TRUE(LineRule::of(kernel(Coef::Smooth, g, 1), tau, g));
  // A constant coefficient, and steps far longer than the line.
  EXPECT_TRUE(LineRule::of(axis_coeff_from_samples(std::vector<double>(40, 1.3), g, 0.0, 1.0), tau, g));
  EXPECT_TRUE(LineRule::of(DiffusionChernoff::unit(g), tau, g));
  EXPECT_TRUE(LineRule::of(kernel(Coef::Smooth, g, 1), 0.5, g));
  // A coefficient with a slope drifts its nodes: no per-node taps.
  DiffusionChernoff drifting = kernel(Coef::Smooth, g, 1);
  drifting.coeffs = CoeffSource::closures(std::make_shared<const SampledAxisTable>(
                                              std::make_shared<const std::vector<double>>(samples(Coef::Smooth, g, 1)),
                                              0.0, 1.0),
                                          std::make_shared<const ConstCoeff>(1.0),
                                          std::make_shared<const ZeroCoeff>());
  EXPECT_FALSE(LineRule::of(drifting, tau, g));
  // Lines on another axis (other ends).
  EXPECT_FALSE(LineRule::of(kernel(Coef::Smooth, g, 1), tau, make_grid(0.0, 2.0, 40)));
}

TEST(FrozenSweeps, PerAxisStepsMatchTheNodeByNodeRule) {
  struct Shape {
    std::size_t nx, ny;
  };
  std::size_t tap_steps = 0;
  for (const auto& [name, policy] : all_policies()) {
    for (const Shape s : {Shape{9, 6}, Shape{31, 40}, Shape{64, 33}, Shape{37, 70}}) {
      for (const Coef c : {Coef::Smooth, Coef::Rough}) {
        const Grid2D<double> g{make_grid(-1.0, 2.0, s.nx, policy), make_grid(0.0, 1.5, s.ny, policy)};
        const Strang2D k{AxisLift{kernel(c, g.x, 1), Axis::X}, AxisLift{kernel(c, g.y, 2), Axis::Y}};
        const std::vector<double> u0 = smooth_state(s.nx * s.ny, 0.1);
        for (const double r : kTauOverH2) {
          const double tau = r * std::min(g.x.spacing(), g.y.spacing()) * std::min(g.x.spacing(), g.y.spacing());
          tap_steps += axis_taps(k.y.kernel, tau, g.y) != nullptr ? 1 : 0;
          const auto got = evolve_alternating(k, g, u0, 2, tau);
          ASSERT_TRUE(got.ok());
          // Under the linear policy the samples beyond a short axis read
          // values extrapolated up to q3 nodes out, about q3/n times the
          // state's: the rounding of their positions scales with those.
          const double q3 = 2.0 * std::sqrt(3.0 * 3.0 * tau) / std::min(g.x.spacing(), g.y.spacing());
          const double reach = std::string(name) == "linear" ? q3 / static_cast<double>(std::min(s.nx, s.ny)) : 0.0;
          EXPECT_LE(relative_gap(*got, reference_steps(k, g, u0, tau, 2)), 1e-13 * std::max(1.0, reach))
              << name << " " << s.nx << "x" << s.ny << " r=" << r << " rough=" << (c == Coef::Rough);
        }
      }
    }
  }
  EXPECT_EQ(tap_steps, all_policies().size() * 4 * 2 * std::size(kTauOverH2));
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

// A pencil with a kernel of its own on every line, and the per-line
// reference: the lines stepped one by one by their own 1-D steps.
Strang2DPencil line_pencil(const Grid2D<double>& g, Coef c) {
  Strang2DPencil p{g.x, g.y, {}, {}};
  for (std::size_t j = 0; j < g.ny(); ++j) p.row_kernels.push_back(kernel(c, g.x, 10 + j));
  for (std::size_t i = 0; i < g.nx(); ++i) p.col_kernels.push_back(kernel(c, g.y, 500 + i));
  return p;
}
Strang2DPencil rough_pencil(const Grid2D<double>& g) { return line_pencil(g, Coef::Rough); }

std::vector<double> pencil_reference(const Strang2DPencil& p, const std::vector<double>& v, double tau) {
  const std::array<std::size_t, 3> n{p.grid_x.n, p.grid_y.n, 1};
  const auto row = [&](std::size_t, std::size_t j) -> const DiffusionChernoff& { return p.row_kernels[j]; };
  const auto col = [&](std::size_t, std::size_t i) -> const DiffusionChernoff& { return p.col_kernels[i]; };
  std::vector<double> u = sweep_by_lines(row, v, n, 0, p.grid_x, 0.5 * tau);
  u = sweep_by_lines(col, u, n, 1, p.grid_y, tau);
  return sweep_by_lines(row, u, n, 0, p.grid_x, 0.5 * tau);
}

// One step of a prepared pencil with `workers` workers.
std::vector<double> pencil_step(PreparedPencil call, const GridFn2D<double>& f, std::size_t workers) {
  call.workers = workers;
  GridFn2D<double> out;
  ScratchPool<double> pool;
  EXPECT_TRUE(call.apply_into(call.tau, f, out, pool).ok());
  return out.values;
}

TEST(FrozenSweeps, PerLineStepsMatchTheNodeByNodeRuleForEveryWorkerCount) {
  std::size_t with_tables = 0;
  for (const auto& [name, policy] : all_policies()) {
    for (const Coef c : {Coef::Rough, Coef::Product}) {
      for (const std::size_t ny : {12, 40}) {
        const Grid2D<double> g{make_grid(0.0, 1.0, 47, policy), make_grid(-1.0, 1.0, ny, policy)};
        const Strang2DPencil p = line_pencil(g, c);
        const GridFn2D<double> f{g, smooth_state(47 * ny, 0.7)};
        for (const double r : kTauOverH2) {
          const double tau = r * g.x.spacing() * g.x.spacing();
          const PreparedPencil call = p.prepare(tau);
          ASSERT_TRUE(call.built.ok());
          with_tables += call.tables && call.tables->rows && call.tables->columns ? 1 : 0;
          const std::vector<double> got = pencil_step(call, f, 1);
          const std::string where = std::string(name) + " product=" + std::to_string(c == Coef::Product) +
                                    " ny=" + std::to_string(ny) + " r=" + std::to_string(r);
          EXPECT_LE(relative_gap(got, pencil_reference(p, f.values, tau)), 1e-13) << where;
          for (const std::size_t w : {2, 8}) EXPECT_TRUE(same_bits(pencil_step(call, f, w), got)) << where << " W=" << w;
        }
      }
    }
  }
  EXPECT_EQ(with_tables, all_policies().size() * 2 * 2 * std::size(kTauOverH2));
}

TEST(FrozenSweeps, EqualLineKernelsGiveTheStrang2DStepOnEveryRoute) {
  // Rough and constant kernels, at steps below, within and far beyond the
  // short rows.
  for (const std::size_t ny : {12, 40}) {
    const Grid2D<double> g{make_grid(0.0, 1.0, 9), make_grid(-1.0, 2.0, ny)};
    for (const bool constant : {false, true}) {
      const DiffusionChernoff kx = constant ? axis_coeff_from_samples(std::vector<double>(9, 1.3), g.x, 0.0, 1.0)
                                            : kernel(Coef::Rough, g.x, 1);
      const DiffusionChernoff ky = constant ? axis_coeff_from_samples(std::vector<double>(ny, 0.7), g.y, -1.0, 2.0)
                                            : kernel(Coef::Rough, g.y, 2);
      const Strang2DPencil p{g.x, g.y, std::vector<DiffusionChernoff>(ny, kx), std::vector<DiffusionChernoff>(9, ky)};
      const Strang2D strang{AxisLift{kx, Axis::X}, AxisLift{ky, Axis::Y}};
      const GridFn2D<double> f{g, smooth_state(9 * ny, 0.2)};
      for (const double tau : {1e-4, 4e-3, 0.3, 30.0}) {
        ScratchPool<double> pool;
        GridFn2D<double> want, got{g, std::vector<double>(5, 1.0)};
        ASSERT_TRUE(strang.apply_into(tau, f, want, pool).ok());
        ASSERT_TRUE(p.prepare(tau).apply_into(tau, f, got, pool).ok());
        EXPECT_TRUE(same_bits(got.values, want.values)) << "ny=" << ny << " tau=" << tau << " constant=" << constant;
      }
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

// Taps beyond the store's cap are built chunk by chunk in every sweep and
// not kept; the steps then give the kept route's bits, for every worker
// count.
TEST(FrozenSweeps, TapsBeyondTheCapAreStreamedWithTheKeptBits) {
  for (const auto& [name, policy] : all_policies()) {
    const Grid2D<double> g{make_grid(0.0, 1.0, 47, policy), make_grid(-1.0, 1.0, 40, policy)};
    const Strang2DPencil kept = rough_pencil(g);
    for (const std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{100000}}) {
      KeptMemory store(cap);  // below both tables, or room for one
      Strang2DPencil streamed = rough_pencil(g);
      streamed.tables = new_pencil_table_cache(store);
      const GridFn2D<double> f{g, smooth_state(47 * 40, 0.3)};
      for (const double r : kTauOverH2) {
        const double tau = r * g.x.spacing() * g.x.spacing();
        const std::string where = std::string(name) + " cap=" + std::to_string(cap) + " r=" + std::to_string(r);
        const PreparedPencil call = streamed.prepare(tau);
        ASSERT_TRUE(call.built.ok());
        ASSERT_TRUE(call.tables) << where;
        EXPECT_TRUE(call.tables->rows_frozen && call.tables->columns_frozen) << where;
        EXPECT_FALSE(call.tables->rows && call.tables->columns) << where;
        for (const auto& t : {call.tables->rows, call.tables->columns}) {
          if (t) {
            EXPECT_LE(t->bytes(), cap) << where;
          }
        }
        for (const std::size_t steps : {1, 3})
          EXPECT_TRUE(same_bits(pencil_steps(streamed, f, tau, steps), pencil_steps(kept, f, tau, steps)))
              << where << " steps=" << steps;
        const std::vector<double> one = pencil_step(kept.prepare(tau), f, 1);
        for (const std::size_t w : {1, 2, 8}) EXPECT_TRUE(same_bits(pencil_step(call, f, w), one)) << where << " W=" << w;
      }
    }
  }
}

TEST(FrozenSweeps, APencilKeepsTheTablesOfItsLastStepSizesAndItsCopiesShareThem) {
  const Grid2D<double> g{make_grid(0.0, 1.0, 30), make_grid(0.0, 1.0, 20)};
  KeptMemory store(std::uint64_t{64} << 20);
  Strang2DPencil p = rough_pencil(g);
  p.tables = new_pencil_table_cache(store);
  Strang2DPencil copy = p;
  const std::uint64_t built = tap_tables_built();
  const auto first = p.prepare(1e-4).tables;
  ASSERT_TRUE(first && first->rows && first->columns);
  EXPECT_EQ(copy.prepare(1e-4).tables, first);
  const auto second = p.prepare(2e-4).tables;
  EXPECT_NE(second, first);
  EXPECT_EQ(second->tau, 2e-4);
  // Alternating between two step sizes builds nothing.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(p.prepare(1e-4).tables, first);
    EXPECT_EQ(p.prepare(2e-4).tables, second);
  }
  EXPECT_EQ(tap_tables_built() - built, 4u);
  // The store charges both step sizes' tables.
  const std::uint64_t bytes = first->rows->bytes() + first->columns->bytes();
  EXPECT_EQ(store.counters().kept_bytes, bytes + second->rows->bytes() + second->columns->bytes());
  // A cap for one step size's tables (and room for four grid arrays) keeps
  // the last one only.
  const std::uint64_t room = 4 * 30 * 20 * sizeof(double);
  KeptMemory small(bytes + room + bytes / 4);
  Strang2DPencil one = rough_pencil(g);
  one.tables = new_pencil_table_cache(small);
  std::shared_ptr<const PencilTables> a = one.prepare(1e-4).tables;
  ASSERT_TRUE(a->rows && a->columns);
  EXPECT_EQ(one.prepare(1e-4).tables, a);
  ASSERT_TRUE(one.prepare(9e-5).tables->columns);
  // Tables the store has released are found while a call still holds them...
  EXPECT_EQ(one.prepare(1e-4).tables, a);
  // ...and built again once nobody does.
  const std::weak_ptr<const PencilTables> gone = a;
  a.reset();
  ASSERT_TRUE(one.prepare(9e-5).tables->columns);
  EXPECT_TRUE(gone.expired());
  EXPECT_NE(one.prepare(1e-4).tables, nullptr);
  EXPECT_LE(small.counters().kept_bytes, bytes + room + bytes / 4);
  // Once a pencil's last copy is gone, the store keeps none of its tables.
  p = rough_pencil(g);
  EXPECT_GT(store.counters().kept_bytes, 0u);
  copy = rough_pencil(g);
  EXPECT_EQ(store.counters().kept_bytes, 0u);
}

// The bytes of the row and column tables of rough_pencil(g) for step tau.
std::uint64_t rough_table_bytes(const Grid2D<double>& g, double tau) {
  KeptMemory store(std::uint64_t{64} << 20);
  Strang2DPencil p = rough_pencil(g);
  p.tables = new_pencil_table_cache(store);
  const auto t = p.prepare(tau).tables;
  return t->rows->bytes() + t->columns->bytes();
}

// Pencils of one store share its cap: a step size used last keeps its
// tables, the least recently used give way, whoever's they are.
TEST(FrozenSweeps, PencilsShareTheCapOfTheirStoreLeastRecentlyUsedFirst) {
  const Grid2D<double> g{make_grid(0.0, 1.0, 30), make_grid(0.0, 1.0, 20)};
  const std::uint64_t bytes = rough_table_bytes(g, 1e-4);
  KeptMemory store(2 * bytes + bytes / 2);  // two step sizes' tables
  std::vector<Strang2DPencil> pencils(3, rough_pencil(g));
  for (Strang2DPencil& p : pencils) p.tables = new_pencil_table_cache(store);
  const std::uint64_t built = tap_tables_built();
  pencils[0].prepare(1e-4);
  pencils[1].prepare(1e-4);
  pencils[0].prepare(1e-4);  // used again: pencil 1's are now the least recent
  pencils[2].prepare(1e-4);
  EXPECT_EQ(tap_tables_built() - built, 6u);
  pencils[0].prepare(1e-4);
  pencils[2].prepare(1e-4);
  EXPECT_EQ(tap_tables_built() - built, 6u);
  pencils[1].prepare(1e-4);
  EXPECT_EQ(tap_tables_built() - built, 8u);
  EXPECT_LE(store.counters().kept_bytes, 2 * bytes + bytes / 2);
}

// The tables of a step size are kept where they leave room under the cap
// for four grid arrays (a loop of calls' own), the store making room for them
// before they are built; larger ones serve their call only and release
// nothing of the store's.
TEST(FrozenSweeps, TablesThatLeaveNoRoomForALoopsArraysServeTheirCallOnly) {
  const Grid2D<double> g{make_grid(0.0, 1.0, 30), make_grid(0.0, 1.0, 20)};
  const std::uint64_t bytes = rough_table_bytes(g, 1e-4);
  const std::uint64_t room = 4 * 30 * 20 * sizeof(double);
  for (const bool kept : {true, false}) {
    KeptMemory store(bytes + room - (kept ? 0 : 1));
    KeptMemory::Owner other(store);
    store.keep(std::vector<double>(8), 8, room + 1, &other);  // another object's array
    Strang2DPencil p = rough_pencil(g);
    p.tables = new_pencil_table_cache(store);
    const std::uint64_t built = tap_tables_built();
    const auto first = p.prepare(1e-4).tables;
    ASSERT_TRUE(first->rows && first->columns) << kept;
    EXPECT_EQ(p.prepare(1e-4).tables == first, kept);
    EXPECT_EQ(tap_tables_built() - built, kept ? 2u : 4u);
    EXPECT_EQ(store.take<std::vector<double>>(8).has_value(), !kept);
  }
}

// For its lifetime, every poll of a thread with a hook asks the hook (the
// poll observer of foundation/interrupt.hpp): a call's first poll then asks
// it, however little time has passed since it was installed or last asked.
class AskAtEveryPoll {
 public:
  AskAtEveryPoll() { set_poll_observer(&observer_); }
  ~AskAtEveryPoll() { set_poll_observer(nullptr); }
  AskAtEveryPoll(const AskAtEveryPoll&) = delete;
  AskAtEveryPoll& operator=(const AskAtEveryPoll&) = delete;

 private:
  const PollObserver observer_{[](void*, PollKind) { return true; }, nullptr};
};

// An interrupt polled while the tables are built ends the build with its
// error (also for a call whose taps are streamed), and nothing is kept for
// the step size, so that the next call builds them.
TEST(FrozenSweeps, AnInterruptDuringTheTableBuildIsReturnedAndNothingIsKept) {
  const Grid2D<double> g{make_grid(0.0, 1.0, 400), make_grid(0.0, 1.0, 300)};
  for (const std::uint64_t budget : {std::uint64_t{256} << 20, std::uint64_t{0}}) {
    KeptMemory store(budget);
    Strang2DPencil p = rough_pencil(g);
    p.tables = new_pencil_table_cache(store);
    {
      int calls = 0;
      const ScopedInterruptHook hook(InterruptHook{[](void* c) { return ++*static_cast<int*>(c) >= 1; }, &calls});
      // The build's first poll asks the hook.
      const AskAtEveryPoll asking;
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
    EXPECT_EQ(p.tables->find(StepKey{1e-5}), nullptr);
    const PreparedPencil again = p.prepare(1e-5);
    ASSERT_TRUE(again.built.ok());
    EXPECT_EQ(budget != 0, again.tables->rows && again.tables->columns);
  }
}

// A streamed step polls between its chunks: an interrupt ends it, and the
// pencil steps as before afterwards.
TEST(FrozenSweeps, AStreamedStepStopsAtAnInterruptAndThePencilStepsAfterwards) {
  const Grid2D<double> g{make_grid(0.0, 1.0, 400), make_grid(0.0, 1.0, 300)};
  KeptMemory store(0);
  Strang2DPencil p = rough_pencil(g);
  p.tables = new_pencil_table_cache(store);
  const GridFn2D<double> f{g, smooth_state(400 * 300, 0.5)};
  const double tau = 50.0 * g.x.spacing() * g.x.spacing();
  const PreparedPencil call = p.prepare(tau);
  ASSERT_TRUE(call.built.ok());
  {
    const ScopedInterruptHook hook(InterruptHook{[](void*) { return true; }, nullptr});
    const AskAtEveryPoll asking;  // the step's first poll asks the hook
    GridFn2D<double> out;
    ScratchPool<double> pool;
    const Status s = call.apply_into(tau, f, out, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(is_interrupted(s.error()));
  }
  EXPECT_TRUE(same_bits(pencil_step(call, f, 2), pencil_step(rough_pencil(g).prepare(tau), f, 1)));
}

}  // namespace
}  // namespace quorvane
