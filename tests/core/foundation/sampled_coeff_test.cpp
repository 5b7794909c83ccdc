#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/sampled_coeff.hpp"
#include "diffusion1d/state1d.hpp"
#include "foundation/interrupt.hpp"
#include "interrupt_fixtures.hpp"

namespace quorvane {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct CatmullCase {
  const char* name;
  std::vector<double> v;
  double x0, dx, x, expected;
};

class CatmullRom : public ::testing::TestWithParam<CatmullCase> {};

TEST_P(CatmullRom, Value) {
  const CatmullCase& c = GetParam();
  EXPECT_DOUBLE_EQ(catmull_rom_sample(c.v, c.x0, c.dx, c.x), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CatmullRom,
    ::testing::Values(CatmullCase{"ClampedLeft", {0, 1, 4, 9}, 0, 1, -2.0, 0.0},
                      CatmullCase{"ClampedRight", {0, 1, 4, 9}, 0, 1, 3.0, 9.0},
                      CatmullCase{"Node", {0, 1, 4, 9}, 0, 1, 1.0, 1.0},
                      // Ghost value 2*0 - 1 on the left: 0.5*(0.25 - 0.5 + 1).
                      CatmullCase{"FirstCellGhost", {0, 1, 4, 9}, 0, 1, 0.5, 0.375},
                      CatmullCase{"TwoSamplesLinear", {1, 3}, 0, 1, 0.5, 2.0},
                      CatmullCase{"Empty", {}, 0, 1, 0.5, 0.0},
                      CatmullCase{"Single", {7}, 0, 1, 100.0, 7.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CatmullRom, ReproducesCubicsInsideAndNaNStaysNaN) {
  // Catmull-Rom reproduces quadratics exactly away from the extrapolated ends.
  std::vector<double> v;
  for (int i = 0; i < 8; ++i) v.push_back(0.5 * i * i - i);
  for (double x : {1.25, 2.5, 4.75}) EXPECT_NEAR(catmull_rom_sample(v, 0, 1, x), 0.5 * x * x - x, 1e-13);
  EXPECT_TRUE(std::isnan(catmull_rom_sample(v, 0, 1, kNaN)));
}

// The three sampled tables read at positions, as a kernel reads a coefficient.
struct TableCase {
  const char* name;
  double (*value)(const std::vector<double>& v, double lo, double hi, double x);
};

class NodeCoordinates : public ::testing::TestWithParam<TableCase> {};

// A table over [lo, lo + 1] read at its node coordinates lo + k·h (as the grid
// computes them) gives the shifted table's value at k·h, bit for bit, however
// far lo lies from 0, where those coordinates are rounded by up to 2e-7 of a
// cell; between the nodes the position's own rounding remains.
TEST_P(NodeCoordinates, FarTableReadsItsNodesAsTheShiftedTable) {
  const std::size_t n = 101;
  std::vector<double> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = std::sin(0.37 * static_cast<double>(k)) + 0.01 * static_cast<double>(k);
  for (const double lo : {0x1p24, -1e8, 1.7e9}) {
    const Grid1D<double> far{lo, lo + 1.0, n, BoundaryPolicy<double>::reflect(), InterpKind::septic_hermite()};
    const Grid1D<double> zero{0.0, 1.0, n, BoundaryPolicy<double>::reflect(), InterpKind::septic_hermite()};
    int off_node = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double at_far = GetParam().value(v, far.xmin, far.xmax, far.node(k));
      const double at_zero = GetParam().value(v, 0.0, 1.0, zero.node(k));
      EXPECT_EQ(at_far, at_zero) << lo << " node " << k;
      EXPECT_NEAR(at_far, v[k], 1e-14) << lo << " node " << k;
      // One ulp above the node coordinate is no longer the node: it is read
      // there (off the node's sample by the table's slope times 2e-7 cells).
      const double next = std::nextafter(far.node(k), INFINITY);
      if (k + 1 < n && GetParam().value(v, far.xmin, far.xmax, next) != at_far) ++off_node;
    }
    EXPECT_GT(off_node, 50) << lo;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, NodeCoordinates,
    ::testing::Values(
        TableCase{"CatmullRom",
                  [](const std::vector<double>& v, double lo, double hi, double x) {
                    return catmull_rom_sample(v, lo, table_spacing(lo, hi, v.size()), x);
                  }},
        TableCase{"AxisTable",
                  [](const std::vector<double>& v, double lo, double hi, double x) {
                    return SampledAxisTable(std::make_shared<const std::vector<double>>(v), lo, hi).value(x);
                  }},
        TableCase{"Table2D",
                  [](const std::vector<double>& v, double lo, double hi, double x) {
                    // the same samples along x, constant along y (one row read at a node y)
                    std::vector<double> rows(v);
                    rows.insert(rows.end(), v.begin(), v.end());
                    return SampledCoeff2D(std::make_shared<const std::vector<double>>(rows), lo, hi, v.size(), 3.0,
                                          4.0, 2)
                        .value(x, 3.0);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FiniteDifferences, ExactOnQuadratics) {
  const std::vector<double> f = {0, 1, 4, 9, 16};
  const std::vector<double> d1 = fd_first_derivative(f, 1.0).value();
  const std::vector<double> d2 = fd_second_derivative(f, 1.0).value();
  for (std::size_t j = 0; j < f.size(); ++j) {
    EXPECT_DOUBLE_EQ(d1[j], 2.0 * static_cast<double>(j)) << j;
    EXPECT_DOUBLE_EQ(d2[j], 2.0) << j;
  }
  // Three samples: one-sided, central, one-sided.
  const std::vector<double> three = fd_first_derivative(std::vector<double>{0, 1, 4}, 1.0).value();
  EXPECT_EQ(three, (std::vector<double>{0.0, 2.0, 4.0}));
  EXPECT_TRUE(fd_first_derivative(std::vector<double>{}, 1.0).value().empty());
}

// Every node's difference, written directly from its stencil: the one-sided
// and central rows at the ends (for n = 3 the middle node takes the central
// first difference and the end rows' second difference), the fourth-order
// rows inside.
std::vector<double> reference_difference(const std::vector<double>& f, double h, bool second) {
  const std::size_t n = f.size();
  std::vector<double> d(n);
  const double ih = 1.0 / h, c = 1.0 / (h * h);
  for (std::size_t j = 0; j < n; ++j) {
    const bool head = j < 2 && !(n == 3 && j == 1 && second);
    const bool tail = j + 2 >= n;
    if (!second) {
      if (j == 0) d[j] = ((4.0 * f[1] - 3.0 * f[0]) - f[2]) * ih * 0.5;
      else if (j == n - 1) d[j] = (3.0 * f[n - 1] + (f[n - 3] - 4.0 * f[n - 2])) * ih * 0.5;
      else if (j == 1 || j == n - 2) d[j] = (f[j + 1] - f[j - 1]) * ih * 0.5;
      else d[j] = ((((8.0 * f[j + 1] - f[j + 2]) - 8.0 * f[j - 1]) + f[j - 2]) * ih) / 12.0;
    } else if (head) {
      d[j] = ((f[0] - 2.0 * f[1]) + f[2]) * c;
    } else if (tail) {
      d[j] = ((f[n - 3] - 2.0 * f[n - 2]) + f[n - 1]) * c;
    } else {
      d[j] = (((((16.0 * f[j + 1] - f[j + 2]) - 30.0 * f[j]) + 16.0 * f[j - 1]) - f[j - 2]) * c) / 12.0;
    }
  }
  return d;
}

// The differences equal the node-by-node reference bit for bit, at the short
// lengths where the end rows meet and at a length of several polls' work.
TEST(FiniteDifferences, EqualTheStencilOfEveryNodeBitForBit) {
  for (const std::size_t n : {std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{6},
                              2 * static_cast<std::size_t>(kWorkUnitsPerPoll) + 9}) {
    std::vector<double> f(n);
    for (std::size_t j = 0; j < n; ++j) f[j] = std::sin(0.37 * static_cast<double>(j)) + 1e-3 * static_cast<double>(j);
    const double h = 0.013;
    const std::vector<double> d1 = fd_first_derivative(f, h).value();
    const std::vector<double> d2 = fd_second_derivative(f, h).value();
    const std::vector<double> r1 = reference_difference(f, h, false);
    const std::vector<double> r2 = reference_difference(f, h, true);
    ASSERT_EQ(d1.size(), n);
    ASSERT_EQ(d2.size(), n);
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(d1[j]), std::bit_cast<std::uint64_t>(r1[j])) << n << " node " << j;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(d2[j]), std::bit_cast<std::uint64_t>(r2[j])) << n << " node " << j;
    }
  }
}

// The differences of a long table poll for interrupts: they end with the
// interrupted error once the hook asks to stop, and complete without one.
TEST(FiniteDifferences, StopAtAPollUnderAStoppingHook) {
  const std::vector<double> f(200000, 1.0);  // far more nodes than the work between two polls
  for (const auto fd : {&fd_first_derivative, &fd_second_derivative}) {
    const auto build = [&]() -> Status {
      Result<std::vector<double>> d = fd(f, 0.5);
      return d.ok() ? ok_status() : Status(d.error());
    };
    ASSERT_TRUE(build().ok());
    const Status stopped = testing::build_under_stopping_hook(build);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(is_interrupted(stopped.error()));
  }
}

struct BuilderCase {
  const char* name;
  std::vector<double> u0;
  double xmin, xmax;
  std::size_t n;
  const char* what;
};

class StateBuilders : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(StateBuilders, FirstFailingCheckWins) {
  const BuilderCase& c = GetParam();
  auto r = build_diffusion_state(c.n, 100, c.u0, BoundaryPolicy<double>::reflect(), c.xmin, c.xmax);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().find(c.what) != std::string::npos, true) << r.error().display();
}

INSTANTIATE_TEST_SUITE_P(
    Table, StateBuilders,
    ::testing::Values(BuilderCase{"U0BeforeGrid", {1, kNaN, 1, 1}, kNaN, 1, 2, "u0 contains NaN or Inf"},
                      BuilderCase{"XminFinite", {1, 1, 1, 1}, kNaN, 1, 4, "xmin must be finite"},
                      BuilderCase{"Order", {1, 1, 1, 1}, 1, 0, 4, "xmin must be < xmax"},
                      BuilderCase{"MinNodes", {1, 1, 1}, 0, 1, 3, "n = 3; the grid needs at least 4 nodes"},
                      BuilderCase{"Length", {1, 1, 1}, 0, 1, 4, "u0 has 3 values; the grid has n = 4 nodes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateBuilders, RunStateStepsMatchesTheSemigroup) {
  std::vector<double> u0(40);
  for (std::size_t i = 0; i < u0.size(); ++i) u0[i] = std::cos(0.1 * static_cast<double>(i));
  for (std::size_t steps : {1u, 2u, 5u}) {
    auto s = build_diffusion4th_state(40, steps, u0, BoundaryPolicy<double>::zero(), 0.0, 1.0);
    ASSERT_TRUE(s.ok());
    auto expected = s->semigroup.evolve(0.01, s->state);
    ASSERT_TRUE(expected.ok());
    auto got = run_state_steps(s->semigroup.function(), s->state.grid, u0, 0.01 / static_cast<double>(steps), steps);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, expected->values) << steps;
  }
}

}  // namespace
}  // namespace quorvane
