// The N-D shift step and the Smolyak node set: Cholesky pivots, tap
// resolution under every boundary policy, the fast contraction against the
// recursive tensor evaluation, thread-count independence, and the counts of
// the sparse grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/error_kind.hpp"
#include "foundation/parallel1d.hpp"
#include "kernel_fixtures.hpp"
#include "multid/anisotropic_shift_nd.hpp"
#include "multid/obstacle_nd.hpp"
#include "multid/smolyak.hpp"

namespace quorvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing::random_values;

Grid1D<double> axis(double lo, double hi, std::size_t n, BoundaryPolicy<double> b = BoundaryPolicy<double>::reflect()) {
  return testing::make_grid(lo, hi, n, b);
}

template <std::size_t D>
GridND<D> grid_of(std::array<Grid1D<double>, D> axes) {
  GridND<D> g;
  g.axes = axes;
  g.interp = InterpKind::cubic_hermite();
  return g;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A small 3-D grid of unequal axes, and the step of A = I given as a factored
// tensor with (zero) drift and reaction callables: it always takes the full
// contraction, the reference of the unit kernel's routes.
GridND<3> three_axes() { return grid_of<3>({axis(0.0, 1.0, 9), axis(0.0, 2.0, 8), axis(-1.0, 1.0, 7)}); }

Result<AnisotropicShiftChernoffND<3>> factored_identity(const GridND<3>& g) {
  auto identity = [](const std::array<double, 3>&) {
    return std::array<double, 9>{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  };
  return AnisotropicShiftChernoffND<3>::create(
      g, identity, [](const std::array<double, 3>&, std::array<double, 3>&) {},
      [](const std::array<double, 3>&) { return 0.0; });
}

// ---- Cholesky pivots -------------------------------------------------------------

struct PivotCase {
  const char* name;
  std::array<double, 4> a;  // column by column
  bool ok;
  double pivot;             // the refused pivot
};

class Cholesky2Test : public ::testing::TestWithParam<PivotCase> {};

TEST_P(Cholesky2Test, RefusesTheFirstNonPositivePivot) {
  const PivotCase& c = GetParam();
  Result<CholeskyFactor<2>> f = cholesky_lower<2>(c.a);
  ASSERT_EQ(f.ok(), c.ok);
  if (c.ok) {
    // L L^T reproduces the lower triangle; the slot above the diagonal stays 0.
    const auto& l = f->l;
    EXPECT_EQ(l[2], 0.0);
    EXPECT_NEAR(l[0] * l[0], c.a[0], 1e-14);
    EXPECT_NEAR(l[1] * l[0], c.a[1], 1e-14);
    EXPECT_NEAR(l[1] * l[1] + l[3] * l[3], c.a[3], 1e-14);
    return;
  }
  EXPECT_STREQ(f.error().text, kNotSpdMessage);
  if (std::isnan(c.pivot))
    EXPECT_TRUE(std::isnan(f.error().a));
  else
    EXPECT_EQ(f.error().a, c.pivot);
}

INSTANTIATE_TEST_SUITE_P(
    Pivots, Cholesky2Test,
    ::testing::Values(PivotCase{"spd", {4.0, 1.0, 99.0, 2.0}, true, 0.0},
                      PivotCase{"a11_zero", {0.0, 0.0, 0.0, 1.0}, false, 0.0},
                      PivotCase{"a11_negative", {-2.0, 0.0, 0.0, 1.0}, false, -2.0},
                      // a22 < a21^2/a11: the second pivot a22 - l21^2 = 1 - 4 = -3.
                      PivotCase{"second_pivot", {1.0, 2.0, 0.0, 1.0}, false, 1.0 - 4.0},
                      // l21 = 1e200 overflows its square: the pivot is -inf.
                      PivotCase{"overflow", {1.0, 1e200, 0.0, 1.0}, false, -std::numeric_limits<double>::infinity()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cholesky3, UpperTriangleIsNeverReadAndNaNPivotsAreRefused) {
  // Column by column: (r, c) at 3c + r.
  std::array<double, 9> a = {4.0, 2.0, 1.0, 0.0, 5.0, 3.0, 0.0, 0.0, 6.0};
  std::array<double, 9> garbage = a;
  garbage[3] = 1e9;   // (0, 1)
  garbage[6] = kNaN;  // (0, 2)
  garbage[7] = -7.0;  // (1, 2)
  auto f = cholesky_lower<3>(a);
  auto g = cholesky_lower<3>(garbage);
  ASSERT_TRUE(f.ok() && g.ok());
  EXPECT_EQ(std::memcmp(f->l.data(), g->l.data(), sizeof(f->l)), 0);
  // The hand factorisation: l00 = 2, l10 = 1, l20 = 0.5, l11 = 2, l21 = 1.25,
  // l22 = sqrt(6 - 0.25 - 1.5625).
  EXPECT_EQ(f->at(0, 0), 2.0);
  EXPECT_EQ(f->at(1, 0), 1.0);
  EXPECT_EQ(f->at(2, 0), 0.5);
  EXPECT_EQ(f->at(1, 1), 2.0);
  EXPECT_EQ(f->at(2, 1), 1.25);
  EXPECT_EQ(f->at(2, 2), std::sqrt((6.0 - 0.25) - 1.5625));
  // a00 tiny and a20 huge: l20 = inf, l10 = 0, so l21 = (a21 - inf*0)/l11 is
  // NaN and so is the last pivot; such a factor would make every step NaN.
  std::array<double, 9> bad = {1e-300, 0.0, 1e300, 0.0, 1.0, 0.5, 0.0, 0.0, 1.0};
  auto h = cholesky_lower<3>(bad);
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(std::isnan(h.error().a));
}

// create refuses the first node (flat order, axis 0 fastest) whose tensor has
// no factor, with that node's flat index beside the pivot.
TEST(Cholesky3, CreateNamesTheFirstRefusedNode) {
  const GridND<3> g = three_axes();
  // A = 0 at the nodes with x = 0.5 (i = 4) and z = 0 (k = 3): the first is
  // (4, 0, 3), flat 4 + 9 * (0 + 8 * 3) = 220.
  auto zero_there = [](const std::array<double, 3>& x) {
    const double s = x[0] == 0.5 && x[2] == 0.0 ? 0.0 : 1.0;
    return std::array<double, 9>{s, 0.0, 0.0, 0.0, s, 0.0, 0.0, 0.0, s};
  };
  auto k = AnisotropicShiftChernoffND<3>::create(
      g, zero_there, [](const std::array<double, 3>&, std::array<double, 3>&) {},
      [](const std::array<double, 3>&) { return 0.0; });
  ASSERT_FALSE(k.ok());
  EXPECT_STREQ(k.error().text, kNotSpdMessage);
  EXPECT_EQ(k.error().a, 0.0);
  EXPECT_EQ(k.error().b, 220.0);
}

// ---- node geometry ------------------------------------------------------------------

TEST(NearestNodeIndex, NodesMapToThemselvesAndPointsAreClamped) {
  const GridND<3> g = grid_of<3>({axis(-1.0, 2.0, 7), axis(0.1, 0.7, 5), axis(3.0, 4.0, 6)});
  for (std::size_t k = 0; k < g.len(); ++k) EXPECT_EQ(nearest_node_index(g, node_coords(g, k)), k);
  EXPECT_EQ(nearest_node_index(g, {-50.0, -1.0, kNaN}), 0u);
  EXPECT_EQ(nearest_node_index(g, {1e300, 1e300, 1e300}), g.len() - 1);
  // Half a cell rounds away from zero: x = -1 + 0.5*0.5 lies between nodes 0 and 1.
  EXPECT_EQ(nearest_node_index(g, {-0.75, 0.1, 3.0}), 1u);
  const GridND<kSmolyakDim> s = *smolyak_grid(4, -1.0, 2.0);
  for (std::size_t k : {std::size_t{0}, std::size_t{1234}, std::size_t{4095}})
    EXPECT_EQ(nd_point_coords(k, s), node_coords(s, k));
}

// ---- tap resolution under the eight policies -------------------------------------------

class TapTableTest : public ::testing::TestWithParam<testing::NamedPolicy> {};

// The value of tap m of an axis with values f (n nodes) by the resolution table.
double resolve_tap(const BoundaryPolicy<double>& p, const std::vector<double>& f, long m, double h) {
  const long n = static_cast<long>(f.size());
  if (m >= 0 && m < n) return f[m];
  const auto reflect = [&] {
    const long g = 2 * n - 2;
    long r = ((m % g) + g) % g;
    return r < n ? r : g - r;
  };
  const double delta = m < 0 ? -m : m - n + 1;
  switch (p.tag) {
    case BoundaryTag::Reflect: return f[reflect()];
    case BoundaryTag::Zero: return 0.0;
    case BoundaryTag::Periodic: return f[((m % n) + n) % n];
    case BoundaryTag::Linear:
      return m < 0 ? f[0] - delta * (4 * f[1] - 3 * f[0] - f[2]) / 2
                   : f[n - 1] + delta * (3 * f[n - 1] - 4 * f[n - 2] + f[n - 3]) / 2;
    case BoundaryTag::Constant: return p.value();
    case BoundaryTag::Clamp: return m < 0 ? f[0] : f[n - 1];
    case BoundaryTag::Robin: return std::exp(-2.0 * (p.alpha() / p.beta()) * delta * h) * f[reflect()];
    case BoundaryTag::OddReflect: return -f[reflect()];
  }
  return kNaN;
}

TEST_P(TapTableTest, SamplesFollowTheResolutionTableAndTheContractionMatchesTheRecursion) {
  const BoundaryPolicy<double> p = GetParam().policy;
  const std::size_t nx = 6, ny = 5;
  const GridND<2> g = grid_of<2>({axis(0.0, 1.0, nx, p), axis(-1.0, 1.0, ny, p)});
  const std::vector<double> v = random_values(nx * ny, 7);
  const GridFnND<double, 2> f{g, v};
  const double hx = 0.2, hy = 0.5;
  // Points inside, just outside and far outside (several periods) on both axes.
  for (double x : {0.37, -0.05, 1.13, -2.71, 5.9}) {
    for (double y : {0.1, -1.3, 1.2, 7.7}) {
      std::array<AxisStencil, 2> st = {g.axis_stencil(0, g.interp, x), g.axis_stencil(1, g.interp, y)};
      const double fast = evaluate_stencils<2>(f, st);
      const double slow = GridND<2>::tensor_eval(f, 2, st.data(), 0);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(slow)) << x << " " << y;
      // Reference: Catmull-Rom taps on y, each a row value that is itself
      // Catmull-Rom over x with the table resolving out-of-grid taps.
      const auto cr = [](double t) {
        return std::array<double, 4>{(2 * t * t - t - t * t * t) / 2, (2 - 5 * t * t + 3 * t * t * t) / 2,
                                     (4 * t * t + t - 3 * t * t * t) / 2, (t * t * t - t * t) / 2};
      };
      const double px = x / hx, py = (y + 1.0) / hy;
      const long ix = static_cast<long>(std::floor(px)), iy = static_cast<long>(std::floor(py));
      const auto wx = cr(px - std::floor(px)), wy = cr(py - std::floor(py));
      std::vector<double> column(ny);
      const auto row_value = [&](long j) {  // x-interpolated value on row j (resolved by the table)
        std::vector<double> rowf(nx);
        for (std::size_t i = 0; i < nx; ++i) rowf[i] = v[i + static_cast<std::size_t>(j) * nx];
        double s = 0.0;
        for (int k = 0; k < 4; ++k) s += wx[k] * resolve_tap(p, rowf, ix - 1 + k, hx);
        return s;
      };
      for (std::size_t j = 0; j < ny; ++j) column[j] = row_value(static_cast<long>(j));
      double expect = 0.0;
      for (int k = 0; k < 4; ++k) {
        const long m = iy - 1 + k;
        expect += wy[k] * resolve_tap(p, column, m, hy);
      }
      EXPECT_NEAR(fast, expect, 1e-12 * (1.0 + std::fabs(expect))) << x << " " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, TapTableTest, ::testing::ValuesIn(testing::all_policies()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the step ----------------------------------------------------------------------------

TEST(AnisotropicShiftStep, UnitStepEqualsTheFactoredIdentityAndIgnoresTheThreadCount) {
  const GridND<3> g = three_axes();
  auto factored = factored_identity(g);
  auto unit = AnisotropicShiftChernoffND<3>::unit(g);
  ASSERT_TRUE(factored.ok() && unit.ok());
  const GridFnND<double, 3> src{g, random_values(g.len(), 3)};
  std::vector<double> a(g.len()), b(g.len()), c(g.len());
  ASSERT_TRUE(factored->apply_into(0.013, src, a).ok());
  ASSERT_TRUE(unit->apply_into(0.013, src, b).ok());
  parallel1d_thread_override = 1;
  ASSERT_TRUE(unit->apply_into(0.013, src, c).ok());
  parallel1d_thread_override.reset();
  EXPECT_TRUE(same_bits(a, b));
  EXPECT_TRUE(same_bits(b, c));
}

TEST(AnisotropicShiftStep, ChecksNodeCountAndTau) {
  auto tiny = AnisotropicShiftChernoffND<2>::unit(grid_of<2>({axis(0, 1, 4), axis(0, 1, 6)}));
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(classify_core_error(tiny.error()).text(),
            "[GridMismatch] the grid has 4 x 6 = 24 nodes; the step needs at least 25");
  EXPECT_TRUE(AnisotropicShiftChernoffND<2>::unit(grid_of<2>({axis(0, 1, 5), axis(0, 1, 5)})).ok());
  auto small3 = AnisotropicShiftChernoffND<3>::unit(grid_of<3>({axis(0, 1, 4), axis(0, 1, 4), axis(0, 1, 7)}));
  ASSERT_FALSE(small3.ok());
  EXPECT_EQ(classify_core_error(small3.error()).message,
            "the grid has 4 x 4 x 7 = 112 nodes; the step needs at least 125");
  const GridND<2> g = grid_of<2>({axis(0, 1, 5), axis(0, 1, 5)});
  auto k = AnisotropicShiftChernoffND<2>::unit(g);
  const GridFnND<double, 2> src{g, random_values(25, 1)};
  std::vector<double> dst(25, 0.0);
  for (double tau : {-1e-300, kNaN, std::numeric_limits<double>::infinity()}) {
    Status s = k->apply_into(tau, src, dst);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
  }
  EXPECT_TRUE(k->apply_into(-0.0, src, dst).ok());
  // tau = 0 samples every node at itself: the weights times 1/pi sum to 1.
  for (std::size_t i = 0; i < 25; ++i) EXPECT_NEAR(dst[i], src.values[i], 1e-14);
}

// ---- integrated feet kept for the steps of one evolution --------------------------------------

// A kernel under linear on 17 x 9 nodes of [0, 1]^2 with A = 0.01 I and the
// drift (g0 + g1 x, 0.2 sin 2 pi y): it varies along both axes, so every
// step takes integrated feet along both.
Result<AnisotropicShiftChernoffND<2>> varying_linear(double g0, double g1) {
  const GridND<2> g =
      grid_of<2>({axis(0.0, 1.0, 17, BoundaryPolicy<double>::linear()), axis(0.0, 1.0, 9, BoundaryPolicy<double>::linear())});
  return AnisotropicShiftChernoffND<2>::create(
      g, [](const std::array<double, 2>&) { return std::array<double, 4>{0.01, 0.0, 0.0, 0.01}; },
      [g0, g1](const std::array<double, 2>& x, std::array<double, 2>& b) {
        b[0] = g0 + g1 * x[0];
        b[1] = 0.2 * std::sin(2.0 * std::numbers::pi * x[1]);
      },
      [](const std::array<double, 2>&) { return 0.0; });
}

// A step with a work that kept the feet of another step size, or of
// another kernel, gives the bits of a step with a fresh work; and so does
// the next step of the same size with the work it filled.
TEST(AnisotropicShiftStep, KeptFeetServeOnlyTheirKernelAndStepSize) {
  auto grows = varying_linear(1.0, 0.3);
  auto falls = varying_linear(1.0, -0.3);
  ASSERT_TRUE(grows.ok() && falls.ok());
  const GridFnND<double, 2> src{grows->grid(), random_values(17 * 9, 7)};
  const auto fresh = [&](const AnisotropicShiftChernoffND<2>& k, double tau) {
    std::vector<double> out(src.values.size());
    EXPECT_TRUE(k.apply_into(tau, src, out).ok());
    return out;
  };
  ShiftStepWork work;
  std::vector<double> out(src.values.size());
  // tau L = 0.3 (one substep) and 3 (30): both axes take integrated feet.
  for (const auto& [kernel, tau] : {std::pair{&*grows, 1.0}, {&*grows, 10.0}, {&*falls, 10.0}, {&*falls, 10.0}}) {
    ASSERT_TRUE(kernel->apply_into(tau, src, out, work).ok());
    EXPECT_TRUE(same_bits(out, fresh(*kernel, tau))) << tau;
  }
  EXPECT_FALSE(same_bits(fresh(*grows, 10.0), fresh(*falls, 10.0)));
}

// ---- the Smolyak node set -------------------------------------------------------------------

TEST(SmolyakNodes, MultiIndicesAndRawNodes) {
  std::vector<std::size_t> prefix;
  std::vector<SmolyakNode> raw;
  ASSERT_TRUE(smolyak_combination_nodes(prefix, raw).ok());
  EXPECT_TRUE(prefix.empty());
  EXPECT_EQ(raw.size(), 1216u);
  // Every full multi-index on its own: those that emit nodes are the admissible ones.
  std::map<std::size_t, std::size_t> by_total;
  std::size_t emitted = 0, indices = 0;
  std::array<std::size_t, 6> h{};
  for (std::size_t code = 0; code < 15625; ++code) {
    std::size_t rest = code, total = 0;
    for (auto& e : h) {
      e = rest % 5 + 1;
      rest /= 5;
      total += e;
    }
    std::vector<std::size_t> full(h.begin(), h.end());
    std::vector<SmolyakNode> out;
    ASSERT_TRUE(smolyak_combination_nodes(full, out).ok());
    EXPECT_EQ(full.size(), 6u);
    if (out.empty()) continue;
    ++indices;
    ++by_total[total];
    emitted += out.size();
    for (std::size_t e : h) EXPECT_LE(e, 4u);  // the 9-point row is never used at level 9
  }
  EXPECT_EQ(indices, 84u);
  EXPECT_EQ(by_total, (std::map<std::size_t, std::size_t>{{6, 1}, {7, 6}, {8, 21}, {9, 56}}));
  EXPECT_EQ(emitted, 1216u);
  std::vector<std::size_t> deep = {6, 1, 1, 1, 1, 1};
  std::vector<SmolyakNode> none;
  // A total of 11 is outside the level: no output and no ladder lookup.
  EXPECT_TRUE(smolyak_combination_nodes(deep, none).ok());
  std::vector<std::size_t> too_deep = {6, 1, 1, 1, 0, 0};
  Status s = smolyak_combination_nodes(too_deep, none);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "the Smolyak level exceeds the Gauss-Hermite ladder (at most 5)");
}

TEST(SmolyakNodes, MergedSetCountsOrderAndWeights) {
  auto grid = SmolyakGridND::create(4, 0.0, 1.0);
  ASSERT_TRUE(grid.ok());
  const auto& nodes = grid->nodes();
  const auto& w = grid->weights();
  ASSERT_EQ(nodes.size(), 533u);
  ASSERT_EQ(grid->n_nodes(), 533u);
  EXPECT_EQ(grid->level(), 9u);
  std::size_t negative = 0;
  double sum = 0.0;
  for (double x : w) {
    negative += x < 0.0;
    EXPECT_GT(std::fabs(x), 1e-15);
    sum += x;
  }
  EXPECT_EQ(negative, 84u);
  EXPECT_LT(std::fabs(sum - std::pow(std::numbers::pi, 3)) / std::pow(std::numbers::pi, 3), 1e-14);
  std::set<double> coords;
  std::array<std::size_t, 7> by_nonzero{};
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    std::size_t nz = 0;
    for (double x : nodes[k]) {
      coords.insert(x);
      nz += x != 0.0;
    }
    ++by_nonzero[nz];
    if (k > 0) {
      EXPECT_LT(nodes[k - 1], nodes[k]);  // sorted and distinct (no -0.0 occurs)
    }
  }
  EXPECT_EQ(coords.size(), 13u);
  EXPECT_EQ(*coords.rbegin(), 2.65196135683523);
  EXPECT_EQ(by_nonzero, (std::array<std::size_t, 7>{1, 72, 300, 160, 0, 0, 0}));
  EXPECT_EQ(nodes[0], (std::array<double, 6>{-2.65196135683523, 0, 0, 0, 0, 0}));
  EXPECT_NEAR(w[0], 0.0169997758435, 1e-12);
  const auto origin = std::find(nodes.begin(), nodes.end(), std::array<double, 6>{});
  ASSERT_NE(origin, nodes.end());
  EXPECT_NEAR(w[origin - nodes.begin()], 0.0656217495877, 1e-12);
}

struct SmolyakCreateCase {
  const char* name;
  std::size_t n;
  double lo, hi;
  const char* what;
  double value;
};

class SmolyakCreateTest : public ::testing::TestWithParam<SmolyakCreateCase> {};

TEST_P(SmolyakCreateTest, AxisChecksInOrder) {
  const auto& c = GetParam();
  auto g = SmolyakGridND::create(c.n, c.lo, c.hi);
  ASSERT_FALSE(g.ok());
  EXPECT_STREQ(g.error().text, c.what);
  if (std::isnan(c.value))
    EXPECT_TRUE(std::isnan(g.error().a));
  else
    EXPECT_EQ(g.error().a, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Axis, SmolyakCreateTest,
    ::testing::Values(SmolyakCreateCase{"n3", 3, 0.0, 1.0, kTooFewNodes, 3.0},
                      SmolyakCreateCase{"equal", 4, 1.0, 1.0, "xmin must be < xmax", 1.0},
                      SmolyakCreateCase{"lo_nan_first", 3, kNaN, kNaN, "xmin must be finite", kNaN},
                      SmolyakCreateCase{"hi_inf", 4, 0.0, std::numeric_limits<double>::infinity(),
                                        "xmax must be finite", std::numeric_limits<double>::infinity()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmolyakStep, ThreadCountDoesNotChangeTheBits) {
  auto grid = SmolyakGridND::create(4, -1.0, 1.0);
  ASSERT_TRUE(grid.ok());
  const GridFnND<double, 6> src{grid->grid(), random_values(4096, 11)};
  std::vector<double> a(4096), b(4096);
  ASSERT_TRUE(grid->apply_into(0.02, src, a).ok());
  parallel1d_thread_override = 1;
  ASSERT_TRUE(grid->apply_into(0.02, src, b).ok());
  parallel1d_thread_override.reset();
  EXPECT_TRUE(same_bits(a, b));
}

// The step's short route (one-tap axes where a sample falls on a grid node,
// zero-weight taps left out) against the full contraction of every node's
// 4^6 taps, bit for bit, at points spread over the cube (corners and faces
// included): grids whose node coordinates divide exactly and one where some
// fall a few ulps off (t of 4e-16 and 1 - 9e-16), tau = +-0, small, and so
// large that the samples fold back from far outside.  Budgets 1, 2 and all
// give the same bits.
struct SmolyakRouteCase {
  const char* name;
  std::size_t n;
  double lo, hi, tau;
};

class SmolyakRouteTest : public ::testing::TestWithParam<SmolyakRouteCase> {};

TEST_P(SmolyakRouteTest, ShortRouteHasTheBitsOfTheFullContraction) {
  const SmolyakRouteCase c = GetParam();
  auto step = SmolyakGridND::create(c.n, c.lo, c.hi);
  ASSERT_TRUE(step.ok());
  const std::size_t size = step->grid().len();
  const GridFnND<double, 6> src{step->grid(), random_values(size, 17)};
  std::vector<std::vector<double>> out;
  for (std::size_t budget : {std::size_t{1}, std::size_t{2}, available_threads()}) {
    parallel1d_thread_override = budget;
    out.emplace_back(size);
    ASSERT_TRUE(step->apply_into(c.tau, src, out.back()).ok());
    parallel1d_thread_override.reset();
  }
  EXPECT_TRUE(same_bits(out[0], out[1]));
  EXPECT_TRUE(same_bits(out[0], out[2]));
  for (std::size_t j = 0; j <= 60; ++j) {
    const std::size_t k = j == 60 ? size - 1 : (j * 1031) % size;
    const Result<double> full = step->full_at_point(k, c.tau, src);
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(out[0][k]), std::bit_cast<std::uint64_t>(*full)) << "point " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SmolyakRouteTest,
    ::testing::Values(SmolyakRouteCase{"exact_nodes", 4, -1.0, 1.0, 0.02},
                      SmolyakRouteCase{"ulps_off_nodes", 5, 0.1, 0.7, 1e-3},
                      SmolyakRouteCase{"tau_zero", 4, 0.0, 1.0, 0.0},
                      SmolyakRouteCase{"tau_minus_zero", 4, -3.0, 3.0, -0.0},
                      SmolyakRouteCase{"far_outside", 4, -1.0, 2.0, 1e4}),
    [](const auto& info) { return std::string(info.param.name); });

// Values the short route cannot take (a magnitude above 1e300 whose partial
// sums may overflow, an infinity, a NaN) send a unit step through the full
// contraction: the bits of the factored identity's step, which always takes
// it, NaN included where a zero weight meets the infinity.  tau = 0 puts
// every sample on a node, so the zero-weight taps next to the extreme value
// are there to be dropped.
TEST(AnisotropicShiftStep, ExtremeValuesTakeTheFullContraction) {
  const GridND<3> g = three_axes();
  auto factored = factored_identity(g);
  auto unit = AnisotropicShiftChernoffND<3>::unit(g);
  ASSERT_TRUE(factored.ok() && unit.ok());
  for (double extreme : {1.5e308, std::numeric_limits<double>::infinity(), kNaN}) {
    std::vector<double> v = random_values(g.len(), 5);
    v[200] = extreme;
    const GridFnND<double, 3> src{g, v};
    for (double tau : {0.0, 0.01}) {
      std::vector<double> a(g.len()), b(g.len());
      ASSERT_TRUE(factored->apply_into(tau, src, a).ok());
      ASSERT_TRUE(unit->apply_into(tau, src, b).ok());
      EXPECT_TRUE(same_bits(a, b)) << extreme << " tau " << tau;
    }
  }
}

// The 2-D unit step under every boundary policy equals the step with the
// identity's factor, zero drift and zero reaction (which always takes the
// full contraction), bit for bit: the policies whose taps are all nodes take
// the short route, the others fall back.
class UnitRoutePolicyTest : public ::testing::TestWithParam<testing::NamedPolicy> {};

TEST_P(UnitRoutePolicyTest, UnitStepEqualsTheFactoredIdentity) {
  const BoundaryPolicy<double> p = GetParam().policy;
  const GridND<2> g = grid_of<2>({axis(0.0, 1.0, 23, p), axis(-1.0, 0.5, 17, p)});
  auto identity = [](const std::array<double, 2>&) { return std::array<double, 4>{1.0, 0.0, 0.0, 1.0}; };
  auto factored = AnisotropicShiftChernoffND<2>::create(g, identity, [](const std::array<double, 2>&, std::array<double, 2>&) {},
                                                        [](const std::array<double, 2>&) { return 0.0; });
  auto unit = AnisotropicShiftChernoffND<2>::unit(g);
  ASSERT_TRUE(factored.ok() && unit.ok());
  const GridFnND<double, 2> src{g, random_values(g.len(), 8)};
  for (double tau : {0.0, 1e-4, 0.3}) {
    std::vector<double> a(g.len()), b(g.len());
    ASSERT_TRUE(factored->apply_into(tau, src, a).ok());
    ASSERT_TRUE(unit->apply_into(tau, src, b).ok());
    EXPECT_TRUE(same_bits(a, b)) << tau;
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, UnitRoutePolicyTest, ::testing::ValuesIn(testing::all_policies()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the obstacle step ---------------------------------------------------------------------

TEST(ObstacleStep, ProjectsTheUnitStepAndChecksItsInputs) {
  const GridND<2> g = grid_of<2>({axis(0.0, 1.0, 7), axis(0.0, 1.0, 6)});
  auto step = ObstacleChernoffND::create(g, 0.1);
  auto unit = AnisotropicShiftChernoffND<2>::unit(g);
  ASSERT_TRUE(step.ok() && unit.ok());
  const GridFnND<double, 2> src{g, random_values(42, 5)};
  std::vector<double> a(42), b(42);
  ASSERT_TRUE(step->apply_into(0.01, src, a).ok());
  ASSERT_TRUE(unit->apply_into(0.01, src, b).ok());
  std::size_t lifted = 0;
  for (std::size_t i = 0; i < 42; ++i) {
    EXPECT_EQ(a[i], std::max(b[i], 0.1));
    lifted += b[i] < 0.1;
  }
  EXPECT_GT(lifted, 0u);
  auto bad = ObstacleChernoffND::create(g, kNaN);
  ASSERT_FALSE(bad.ok());
  EXPECT_STREQ(bad.error().text, "level must be finite");
  auto small = ObstacleChernoffND::create(grid_of<2>({axis(0, 1, 4), axis(0, 1, 6)}), kNaN);
  ASSERT_FALSE(small.ok());  // the node count is checked first
  EXPECT_EQ(classify_core_error(small.error()).message, "the grid has 4 x 6 = 24 nodes; the step needs at least 25");
}

}  // namespace
}  // namespace quorvane
