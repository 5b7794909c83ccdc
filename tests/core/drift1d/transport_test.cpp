// The transport sample of characteristic steps: the polynomials it
// reproduces in every cell and every window, its value at the nodes and beyond
// the ends under every policy, the rows a step keeps, which zeros of a drift
// count as crowded; and which sample each drift kernel takes (the Strang
// splits keep the grid interpolant through prepared rows, a drift-free shift
// step keeps its bits), the planned steps' bits and the feet they keep.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/shift1d.hpp"
#include "foundation/sampled_coeff.hpp"
#include "foundation/sample.hpp"
#include "foundation/drift_zeros.hpp"
#include "foundation/fork_safe.hpp"
#include "foundation/kept_tables.hpp"
#include "foundation/transport_row.hpp"
#include "dense_reference.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using testing::expm2;
using testing::make_grid;
using testing::sample_on;

// Inside the grid the sample is the Lagrange interpolant of the 2p nodes
// around the cell, p = min(5, i + 1, n − 1 − i): exact for every polynomial of
// degree < 2p and for no higher one in general.  Checked at three fractions
// of every cell for degrees 0 … 10, so a wrong weight, window or degree in any
// cell shows.
class TransportReproduces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TransportReproduces, PolynomialsOfTheCellsDegree) {
  const std::size_t n = GetParam();
  const Grid1D<double> g = make_grid(-1.0, 2.0, n);
  for (int k = 0; k <= 10; ++k) {
    const GridFn1D<double> f = sample_on(g, [k](double x) { return std::pow(x - 0.3, k); });
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::size_t p = std::min<std::size_t>({5, i + 1, n - 1 - i});
      for (double t : {0.125, 0.5, 0.875}) {
        const double r = (static_cast<double>(i) + t) * g.spacing();
        const double exact = std::pow(g.xmin + r - 0.3, k);
        const double err = std::fabs(transport_sample_local(f, r) - exact);
        if (static_cast<std::size_t>(k) < 2 * p) {
          EXPECT_LT(err, 1e-12) << "n=" << n << " cell " << i << " t=" << t << " degree " << k;
        } else if (static_cast<std::size_t>(k) == 2 * p) {
          EXPECT_GT(err, 1e-8) << "n=" << n << " cell " << i << " t=" << t << " degree " << k;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Grids, TransportReproduces, ::testing::Values(4, 5, 9, 12, 25));

TEST(TransportSample, NodesGiveTheirOwnValueBitForBit) {
  for (const auto& [name, policy] : testing::all_policies()) {
    const Grid1D<double> g = make_grid(0.0, 1.0, 17, policy);
    const GridFn1D<double> f{g, testing::random_values(17, 5u)};
    for (std::size_t i = 0; i < 17; ++i) {
      const double v = transport_sample_local(f, static_cast<double>(i) * 0.0625);  // exact node positions
      EXPECT_EQ(std::memcmp(&v, &f.values[i], sizeof v), 0) << name << " node " << i;
    }
  }
}

// Beyond an end the policy's transport value: nothing is read from a ghost
// that a mirror or a stencil would make up.
TEST(TransportSample, BeyondTheEndsEachPolicyGivesItsInflowValue) {
  const std::vector<double> v = {0.3, -0.8, 1.1, 0.4, 2.0, -1.5, 0.9};  // 7 nodes on [0, 6]
  const auto at = [&](BoundaryPolicy<double> policy, double x) {
    const Grid1D<double> g = make_grid(0.0, 6.0, 7, policy);
    return transport_sample_local(GridFn1D<double>{g, v}, x);
  };
  for (double d : {0.25, 1.0, 3.5}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(at(BoundaryPolicy<double>::reflect(), -d), 0.3);
    EXPECT_EQ(at(BoundaryPolicy<double>::reflect(), 6.0 + d), 0.9);
    EXPECT_EQ(at(BoundaryPolicy<double>::clamp(), 6.0 + d), 0.9);
    EXPECT_EQ(at(BoundaryPolicy<double>::robin(0.8, 1.3), -d), 0.3);
    EXPECT_EQ(at(BoundaryPolicy<double>::zero(), -d), 0.0);
    EXPECT_EQ(at(BoundaryPolicy<double>::odd_reflect(), 6.0 + d), 0.0);
    EXPECT_EQ(at(BoundaryPolicy<double>::constant(0.7), 6.0 + d), 0.7);
    // The line through the end value with the one-sided second-order slope.
    const double slope_hi = (3.0 * 0.9 - 4.0 * -1.5 + 2.0) / 2.0;
    const double slope_lo = (-3.0 * 0.3 + 4.0 * -0.8 - 1.1) / 2.0;
    EXPECT_NEAR(at(BoundaryPolicy<double>::linear(), 6.0 + d), 0.9 + d * slope_hi, 1e-14);
    EXPECT_NEAR(at(BoundaryPolicy<double>::linear(), -d), 0.3 - d * slope_lo, 1e-14);
  }
  // Periodic: the same interpolant one period (n·h = 7) away.
  for (double x : {-2.3, -0.4, 6.2, 6.9, 12.6}) {
    EXPECT_NEAR(at(BoundaryPolicy<double>::periodic(), x), at(BoundaryPolicy<double>::periodic(), x + 7.0), 1e-13)
        << x;
  }
  EXPECT_TRUE(std::isnan(at(BoundaryPolicy<double>::reflect(), std::numeric_limits<double>::quiet_NaN())));
}

// On a periodic grid the sample is the ten-node interpolant everywhere; its
// error obeys the Lagrange remainder, max|f^(10)|/10! · max|Π(t − o_j)| · h^10
// with max|Π| = (4.5·3.5·2.5·1.5·0.5)² at t = 1/2.
TEST(TransportSample, PeriodicErrorObeysTheTenNodeRemainder) {
  const std::size_t n = 33;
  const Grid1D<double> g = make_grid(0.0, 32.0 / 33.0, n, BoundaryPolicy<double>::periodic());  // period 1
  const auto wave = [](double x) { return std::cos(2.0 * M_PI * x) + 0.5 * std::sin(4.0 * M_PI * x); };
  const GridFn1D<double> f = sample_on(g, wave);
  double err = 0.0;
  for (int k = -100; k < 300; ++k) {
    const double r = 0.005 * k;  // beyond both ends too
    err = std::max(err, std::fabs(transport_sample_local(f, r) - wave(r)));
  }
  const double d10 = std::pow(2.0 * M_PI, 10) + 0.5 * std::pow(4.0 * M_PI, 10);
  const double prod = std::pow(4.5 * 3.5 * 2.5 * 1.5 * 0.5, 2);
  const double bound = d10 / 3628800.0 * prod * std::pow(1.0 / 33.0, 10);
  EXPECT_LT(err, bound + 1e-14);
  EXPECT_GT(err, 0.5 * bound);  // the remainder is nearly attained: the rule is of degree 9, not more
}

// An explicit window of `below` nodes at or below the cell's left node and
// `above` above it is the Lagrange interpolant of its m = below + above nodes
// wherever it fits in the grid: exact for degree < m, not for degree m.
TEST(TransportSample, ExplicitWindowsReproduceTheirDegree) {
  const std::size_t n = 14;
  const Grid1D<double> g = make_grid(-1.0, 2.0, n);
  for (std::uint8_t below = 1; below <= 5; ++below) {
    for (std::uint8_t above = 1; above <= 5; ++above) {
      TransportShape shape;
      shape.below = below;
      shape.above = above;
      const std::size_t m = std::size_t{below} + above;
      for (std::size_t i = below - 1; i + above < n; ++i) {
        for (int k = 0; k <= static_cast<int>(m); ++k) {
          const GridFn1D<double> f = sample_on(g, [k](double x) { return std::pow(x - 0.3, k); });
          double worst = 0.0;
          for (double t : {0.125, 0.5, 0.875}) {
            const double r = (static_cast<double>(i) + t) * g.spacing();
            worst = std::max(worst, std::fabs(transport_sample_local(f, r, shape) - std::pow(g.xmin + r - 0.3, k)));
          }
          if (static_cast<std::size_t>(k) < m) {
            EXPECT_LT(worst, 1e-11) << int(below) << "+" << int(above) << " cell " << i << " degree " << k;
          } else {
            EXPECT_GT(worst, 1e-8) << int(below) << "+" << int(above) << " cell " << i << " degree " << k;
          }
        }
      }
    }
  }
}

// The Lagrange interpolant at fraction t of the cell [first + below − 1,
// first + below] of values v over nodes first … first + v.size() − 1.
double lagrange_at(const std::vector<double>& v, std::size_t below, double t) {
  double out = 0.0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    double w = 1.0;
    const double ok = static_cast<double>(k) + 1.0 - static_cast<double>(below);
    for (std::size_t j = 0; j < v.size(); ++j) {
      const double oj = static_cast<double>(j) + 1.0 - static_cast<double>(below);
      if (j != k) w *= (t - oj) / (ok - oj);
    }
    out += w * v[k];
  }
  return out;
}

// A window reaching beyond the end where data enter reads the policy's
// transport value there as further nodes: the end value held (Reflect, Clamp,
// Robin) or 0 (Zero, OddReflect).
TEST(TransportSample, WindowsBeyondTheInflowEndReadTheInflowValue) {
  const std::vector<double> v = testing::random_values(9, 21u);  // nodes 0 … 8 of [0, 8]
  TransportShape shape;
  shape.below = 3;
  shape.above = 4;  // in cell 6: nodes 4 … 10, two beyond the upper end
  for (const auto& [name, policy] : testing::all_policies()) {
    if (!transport_detail::inflow_reads_end_or_zero(policy)) continue;
    const GridFn1D<double> f{make_grid(0.0, 8.0, 9, policy), v};
    const double ghost = transport_detail::inflow_is_zero(policy) ? 0.0 : v[8];
    const std::vector<double> window = {v[4], v[5], v[6], v[7], v[8], ghost, ghost};
    for (double t : {0.2, 0.7}) {
      EXPECT_NEAR(transport_sample_local(f, 6.0 + t, shape), lagrange_at(window, 3, t), 1e-13) << name << " " << t;
    }
  }
}

// The row a step keeps (store_row) gives transport_row_value's bits for rows
// of every kind: inside, the end cells, a window folded beyond an end, the
// held end value, the linear policy's line at both ends, an empty row, a
// periodic window through the wrap (on five nodes, through it twice).
TEST(TransportSample, StoredRowsGiveTheRowsBits) {
  for (const auto& [name, policy] : testing::all_policies()) {
    for (std::size_t n : {5u, 17u}) {
      const Grid1D<double> g = make_grid(0.0, 1.0, n, policy);
      const std::vector<double> v = testing::random_values(n, 7u);
      // The slopes transport_row_value reads for a line row: each end's one-sided slope.
      EndSlopes slopes;
      slopes.lo = end_slope(v[0], v[1], v[2]);
      slopes.hi = end_slope(v[n - 1], v[n - 2], v[n - 3]);
      const double h = g.spacing();
      for (double s : {-2.3, -0.4, 0.3, 1.6, static_cast<double>(n) / 2.0 + 0.45, static_cast<double>(n) - 1.8,
                       static_cast<double>(n) - 0.7, static_cast<double>(n) + 1.2}) {
        std::vector<TransportShape> shapes(3);
        shapes[1].half_width = 1;
        shapes[2] = constant_drift_shape(g, static_cast<std::size_t>(std::clamp(s - 0.6, 0.0, double(n - 1))), s * h);
        for (const TransportShape& shape : shapes) {
          const TransportRow row = transport_row_local(g, s * h, shape);
          double kept[kStoredRow];
          store_row(row, n, kept);
          const double want = transport_row_value(row, v.data());
          const double got = apply_stored_row(kept, v.data(), n, empty_row_value(g), slopes);
          EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << name << " n=" << n << " s=" << s;
        }
      }
    }
  }
}

// Which zeros of a drift given at the nodes are not isolated: a simple zero
// (on a node: rounding leaves its neighbours' drift equal to their change)
// is isolated; two zeros eight cells apart are not, within ten cells of
// them; a drift that nearly vanishes over several nodes is not; a diffusion
// of 2h times the drift's largest change between nodes lifts it.
TEST(TransportSample, ZerosBesideEachOtherAreCrowded) {
  const std::size_t n = 101;
  const Grid1D<double> g = make_grid(-4.0, 4.0, n);
  const auto crowded = [&](const std::function<double(double)>& b, double s, double a = 0.0) {
    const auto at = [&](std::size_t j) { return Result<double>(b(g.node(j))); };
    return *transport_detail::near_crowded_zero(g, s, at, a);
  };
  const auto spreading = [](double x) { return -0.5 * x; };  // zero on node 50
  for (double s : {45.5, 50.3, 55.0}) EXPECT_FALSE(crowded(spreading, s)) << s;
  const auto pair = [](double x) { return (x - 0.1) * (x - 0.74); };  // zeros at 51.25 and 59.25
  EXPECT_TRUE(crowded(pair, 50.5));
  EXPECT_TRUE(crowded(pair, 68.0));
  EXPECT_FALSE(crowded(pair, 71.0));
  EXPECT_FALSE(crowded(pair, 30.0));
  const auto touch = [](double x) { return (x - 0.5) * (x - 0.5) + 1e-4; };  // no zero, but nearly
  EXPECT_TRUE(crowded(touch, 56.0));
  // The pair's largest change between neighbours over the nodes read around
  // cell 50 (26 beyond it on each side).
  double largest = 0.0;
  for (std::size_t j = 24; j < 76; ++j) largest = std::max(largest, std::fabs(pair(g.node(j + 1)) - pair(g.node(j))));
  EXPECT_FALSE(crowded(pair, 50.5, 2.0 * g.spacing() * largest));
  EXPECT_TRUE(crowded(pair, 50.5, 1.9 * g.spacing() * largest));
}

// The sides of every cell's window (nodes at or below its left node, at or
// above its right node) from the cells where data meet (the drift <= 0 at the
// left node and >= 0 at the right one; under Periodic, the cell across the
// wrap too): the distance to the nearest such cell on each side, found by a
// sweep each way, 1 in such a cell, and at most five nodes each side and none
// beyond the grid's ends.
std::vector<std::array<std::size_t, 2>> window_sides_reference(const std::vector<double>& b, bool periodic) {
  const std::size_t n = b.size();
  const std::size_t cells = periodic ? n : n - 1;
  std::vector<bool> meet(cells);
  for (std::size_t k = 0; k < cells; ++k) meet[k] = b[k] <= 0.0 && 0.0 <= b[(k + 1) % n];
  constexpr std::size_t kFar = 1000;  // no such cell on that side
  std::vector<std::size_t> to_below(cells, kFar), to_above(cells, kFar);
  // Twice around a periodic grid, so that the sweeps pass the wrap.
  const std::size_t laps = periodic ? 2 : 1;
  std::size_t since = kFar;
  for (std::size_t t = 0; t < laps * cells; ++t) {
    const std::size_t k = t % cells;
    if (since != kFar) to_below[k] = std::min(to_below[k], since + 1);
    since = meet[k] ? 0 : (since == kFar ? kFar : since + 1);
  }
  since = kFar;
  for (std::size_t t = laps * cells; t-- > 0;) {
    const std::size_t k = t % cells;
    if (since != kFar) to_above[k] = std::min(to_above[k], since + 1);
    since = meet[k] ? 0 : (since == kFar ? kFar : since + 1);
  }
  std::vector<std::array<std::size_t, 2>> sides(cells);
  for (std::size_t c = 0; c < cells; ++c) {
    if (meet[c]) {
      sides[c] = {1, 1};
      continue;
    }
    const std::size_t below_end = periodic ? 5 : std::min<std::size_t>(5, c + 1);
    const std::size_t above_end = periodic ? 5 : std::min<std::size_t>(5, n - 1 - c);
    sides[c] = {std::min(below_end, to_below[c]), std::min(above_end, to_above[c])};
  }
  return sides;
}

// Window sides worked out by hand: on 12 nodes data meet in cells 3 and 10;
// on a periodic grid of 8 nodes in cell 1 and across the wrap (cell 7).
TEST(TransportSample, WindowSidesStopWhereDataMeetAndAtTheEnds) {
  struct Case {
    const char* name;
    BoundaryPolicy<double> policy;
    std::vector<double> b;
    std::vector<std::array<std::size_t, 2>> sides;
  };
  const std::vector<Case> cases = {
      {"bounded", BoundaryPolicy<double>::reflect(),
       {0.3, 0.2, -0.1, -0.4, 0.5, 0.1, 0.2, 0.3, 0.1, -0.2, -0.3, 0.4},
       {{1, 3}, {2, 2}, {3, 1}, {1, 1}, {1, 5}, {2, 5}, {3, 4}, {4, 3}, {5, 2}, {5, 1}, {1, 1}}},
      {"periodic", BoundaryPolicy<double>::periodic(),
       {0.2, -0.1, 0.3, 0.1, 0.4, 0.2, 0.1, -0.5},
       {{1, 1}, {1, 1}, {1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}, {1, 1}}}};
  for (const Case& k : cases) {
    const Grid1D<double> g = make_grid(0.0, 1.0, k.b.size(), k.policy);
    const auto at = [&](std::size_t j) { return Result<double>(k.b[j]); };
    const Result<transport_detail::CrowdedZeroCells> cells = transport_detail::crowded_zero_cells(g, at);
    ASSERT_TRUE(cells.ok());
    ASSERT_EQ(cells->size(), k.sides.size()) << k.name;
    EXPECT_EQ(window_sides_reference(k.b, k.policy.tag == BoundaryTag::Periodic), k.sides) << k.name;
    for (std::size_t c = 0; c < k.sides.size(); ++c) {
      EXPECT_EQ(cells->below(c), k.sides[c][0]) << k.name << " cell " << c;
      EXPECT_EQ(cells->above(c), k.sides[c][1]) << k.name << " cell " << c;
    }
  }
}

// The answers kept per cell for a drift (read once for every step size, over
// the zeros of the whole grid) are near_crowded_zero's, which reads the nodes
// around the foot only, for every foot inside a cell, with and without a
// diffusion, on bounded and periodic grids (a periodic grid read whole is
// left to the foot-by-foot answer, as is a foot on a node): isolated zeros,
// pairs, a near zero, zeros at random (sin 10⁴x), runs of zeros longer than
// two nodes, zeros at both ends (one zero through the periodic wrap), two
// zeros beside each other across the wrap, a node zero-like by its change
// across the wrap only, and a drift that vanishes everywhere.  The sides kept per cell are those of the
// window the isolated zeros leave (window_sides_reference).
TEST(TransportSample, CrowdedZeroCellsGiveTheFootByFootAnswer) {
  const std::vector<std::function<double(double)>> drifts = {
      [](double x) { return -0.5 * x; },
      [](double x) { return (x - 0.1) * (x - 0.74); },
      [](double x) { return (x - 0.5) * (x - 0.5) + 1e-4; },
      [](double x) { return 0.5 * std::sin(12.0 * x + 0.3); },
      [](double x) { return std::sin(1e4 * x); },
      [](double x) { return std::fabs(x) < 1.0 ? 0.0 : std::sin(3.0 * x); },
      [](double x) { return x * x - 16.0; },
      [](double x) { return (x + 3.8) * (x - 3.8); },
      [](double x) { return x > 3.9 ? 0.5 : (x < -3.9 ? -50.0 : x - 3.6); },
      [](double x) { return 0.0 * x; }};
  std::size_t crowded_feet = 0, free_feet = 0;  // over every table read
  for (const BoundaryPolicy<double>& policy : {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::periodic()}) {
    for (std::size_t n : {33u, 101u, 160u}) {
      const Grid1D<double> g = make_grid(-4.0, 4.0, n, policy);
      const bool whole = policy.tag == BoundaryTag::Periodic && n <= 54;
      for (const auto& b : drifts) {
        const auto at = [&](std::size_t j) { return Result<double>(b(g.node(j))); };
        const Result<transport_detail::CrowdedZeroCells> cells = transport_detail::crowded_zero_cells(g, at);
        ASSERT_TRUE(cells.ok());
        std::vector<double> at_nodes(n);
        for (std::size_t j = 0; j < n; ++j) at_nodes[j] = b(g.node(j));
        const std::vector<std::array<std::size_t, 2>> sides =
            window_sides_reference(at_nodes, policy.tag == BoundaryTag::Periodic);
        ASSERT_EQ(cells->size(), sides.size());
        for (std::size_t c = 0; c < cells->size(); ++c) {
          EXPECT_EQ(cells->below(c), sides[c][0]) << n << " " << c;
          EXPECT_EQ(cells->above(c), sides[c][1]) << n << " " << c;
        }
        std::size_t used = 0;
        for (std::size_t c = 0; c < cells->size(); ++c) {
          for (double f : {0.0, 1e-13, 0.25, 0.5, 1.0 - 1e-13}) {
            const double s = static_cast<double>(c) + f;
            for (double a : {0.0, 0.02, 0.3}) {
              const int kept = transport_detail::crowded_from_cells(g, s, *cells, a);
              const bool want = *transport_detail::near_crowded_zero(g, s, at, a);
              if (f == 0.0 || whole) {
                EXPECT_EQ(kept, -1) << n << " s " << s;
              } else {
                ASSERT_GE(kept, 0) << n << " s " << s;
                EXPECT_EQ(kept == 1, want) << n << " s " << s << " a " << a;
                ++used;
                (want ? crowded_feet : free_feet) += 1;
              }
            }
          }
        }
        if (!whole) {
          EXPECT_GT(used, 0u);
        }
      }
    }
  }
  EXPECT_GT(crowded_feet, 0u);
  EXPECT_GT(free_feet, 0u);
}

// A constant drift and reaction, and sampled ones (b = 0.1 sin(3πx + 0.3)
// with zeros of both kinds, c = 0.3x²), on grid g.
std::vector<DriftReactionChernoff> constant_and_sampled_kernels(const Grid1D<double>& g) {
  std::vector<double> b(g.n), c(g.n);
  for (std::size_t j = 0; j < g.n; ++j) {
    b[j] = 0.1 * std::sin(3.0 * M_PI * g.node(j) + 0.3);
    c[j] = 0.3 * g.node(j) * g.node(j);
  }
  return {DriftReactionChernoff::constant(g, 0.7, -0.2),
          shared_coeff_pair(make_sampled_coeff(b, g.xmin, g.xmax), make_sampled_coeff(c, g.xmin, g.xmax), g, 1.0)};
}

// A planned step (the feet of its step size computed once and kept) gives
// the point rule's bits at every node, for constant and sampled drifts, with
// a reaction, under every policy.
TEST(DriftFeet, PlannedStepsGiveThePointRulesBits) {
  const std::size_t n = 41;
  for (const auto& [name, policy] : testing::all_policies()) {
    const Grid1D<double> g = make_grid(0.0, 1.0, n, policy);
    const GridFn1D<double> src{g, testing::random_values(n, 17u)};
    const std::vector<DriftReactionChernoff> kernels = constant_and_sampled_kernels(g);
    for (const DriftReactionChernoff& k : kernels) {
      for (double tau : {1e-3, 0.05, 0.4}) {
        const Result<PlannedDriftStep> planned = k.plan_steps(tau);
        ASSERT_TRUE(planned.ok());
        GridFn1D<double> dst;
        ScratchPool<double> pool;
        ASSERT_TRUE(planned->apply_into(tau, src, dst, pool).ok());
        GridFn1D<double> unplanned;
        ASSERT_TRUE(k.apply_unplanned(tau, src, unplanned, pool, k.step_slopes(src)).ok());
        for (std::size_t i = 0; i < n; ++i) {
          const double want = *k.apply_at(src, i, tau);
          EXPECT_EQ(std::memcmp(&dst.values[i], &want, sizeof want), 0) << name << " tau " << tau << " node " << i;
          EXPECT_EQ(std::memcmp(&unplanned.values[i], &want, sizeof want), 0) << name << " node " << i;
        }
      }
    }
  }
}

TEST(ShiftFeet, PlannedStepsGiveThePointRulesBits) {
  const std::size_t n = 41;
  for (const auto& [name, policy] : testing::all_policies()) {
    const Grid1D<double> g = make_grid(0.0, 1.0, n, policy);
    const GridFn1D<double> src{g, testing::random_values(n, 19u)};
    std::vector<double> b(n), c(n);
    for (std::size_t j = 0; j < n; ++j) {
      b[j] = 0.5 * std::sin(3.0 * M_PI * g.node(j) + 0.3);
      c[j] = -0.4 * g.node(j);
    }
    for (double a : {0.0, 1e-3, 0.1}) {
      const ShiftChernoff1D k = shared_coeff_triple(std::make_shared<const ConstCoeff>(a),
                                                    share_coeff(make_sampled_coeff(b, 0.0, 1.0)),
                                                    share_coeff(make_sampled_coeff(c, 0.0, 1.0)), 1.0, g);
      for (double tau : {1e-3, 0.02, 0.3}) {
        const Result<PlannedShiftStep> planned = k.plan_steps(tau);
        ASSERT_TRUE(planned.ok());
        GridFn1D<double> dst;
        ScratchPool<double> pool;
        ASSERT_TRUE(planned->apply_into(tau, src, dst, pool).ok());
        for (std::size_t i = 0; i < n; ++i) {
          const double want = *k.apply_at(src, i, tau);
          EXPECT_EQ(std::memcmp(&dst.values[i], &want, sizeof want), 0)
              << name << " a " << a << " tau " << tau << " node " << i;
        }
      }
    }
  }
}

// The adjoint step keeps its backward feet per step size like the forward
// one: with the feet kept (a first and a second call) it gives the bits of
// the step computed node by node, for constant and sampled drifts with a
// reaction under every policy, beside the forward feet of the same step size.
TEST(DriftFeet, KeptBackwardFeetGiveTheAdjointStepsBits) {
  const std::size_t n = 41;
  for (const auto& [name, policy] : testing::all_policies()) {
    const Grid1D<double> g = make_grid(0.0, 1.0, n, policy);
    const GridFn1D<double> src{g, testing::random_values(n, 23u)};
    const std::vector<DriftReactionChernoff> kernels = constant_and_sampled_kernels(g);
    for (const DriftReactionChernoff& k : kernels) {
      DriftReactionChernoff direct = k;
      direct.feet_cache = nullptr;
      for (double tau : {1e-3, 0.05, 0.4}) {
        GridFn1D<double> want;
        ASSERT_TRUE(direct.apply_adjoint_into(src, want, tau).ok()) << name << " tau " << tau;
        ASSERT_TRUE(k.plan_steps(tau).ok());  // forward feet kept too
        for (int call = 0; call < 2; ++call) {
          GridFn1D<double> got;
          ASSERT_TRUE(k.apply_adjoint_into(src, got, tau).ok()) << name << " tau " << tau;
          ASSERT_EQ(got.values.size(), n);
          for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(std::memcmp(&got.values[i], &want.values[i], sizeof(double)), 0)
                << name << " tau " << tau << " call " << call << " node " << i;
        }
      }
    }
  }
}

// The feet of the last two step sizes planned are kept with the kernel and
// its copies (found again, not recomputed); a third step size drops the
// least recently used; a copy given another drift plans its own.
TEST(DriftFeet, FeetOfTheLastTwoStepSizesAreKept) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 33);
  std::vector<double> b(33);
  for (std::size_t j = 0; j < 33; ++j) b[j] = 0.3 + 0.2 * std::sin(2.0 * M_PI * g.node(j));
  const DriftReactionChernoff k =
      drift_reaction_from_shared(share_coeff(make_sampled_coeff(b, 0.0, 1.0)), std::make_shared<const ZeroCoeff>(), g,
                                 0.0);
  const auto feet = [](const DriftReactionChernoff& kernel, double tau) { return kernel.plan_steps(tau)->feet; };
  const auto first = feet(k, 0.01);
  const DriftReactionChernoff copy = k;
  EXPECT_EQ(feet(copy, 0.01), first);
  const auto second = feet(k, 0.02);
  EXPECT_NE(second, first);
  EXPECT_EQ(feet(k, 0.01), first);  // now the most recent
  feet(k, 0.03);                    // drops 0.02
  EXPECT_EQ(feet(k, 0.01), first);
  EXPECT_NE(feet(k, 0.02), second);
  DriftReactionChernoff other = k;
  other.coeffs = CustomCoeffs<2>::closures({std::make_shared<const ConstCoeff>(0.4), std::make_shared<const ZeroCoeff>()});
  EXPECT_NE(feet(other, 0.01), first);
}

// Feet that may take many Runge-Kutta substeps whole (under linear, a long
// step beside a curved drift with a rest point, whose cells beside it are
// slow) are kept from their first use: a plan for one step, a single step
// and one adjoint step each leave their table in the cache.  Feet read from
// the crossing times alone (a drift whose cells are all fast) or the flow of
// the drift's line, and the midpoint feet under reflect, are computed node
// by node until their step size recurs.
struct FirstUseCase {
  const char* name;
  double (*b)(double);
  bool linear;
  bool kept;
};

TEST(DriftFeet, DearFeetAreKeptFromTheirFirstUse) {
  const std::size_t n = 33;
  const FirstUseCase cases[] = {
      {"curved, rest point, linear", [](double x) { return -0.5 * std::cos(M_PI * x); }, true, true},
      {"curved, rest point, reflect", [](double x) { return -0.5 * std::cos(M_PI * x); }, false, false},
      {"no rest point, linear", [](double x) { return 2.0 + 0.3 * std::sin(2.0 * M_PI * x); }, true, false},
      {"a line, linear", [](double x) { return 1.0 + 0.3 * x; }, true, false},
  };
  for (const FirstUseCase& k_case : cases) {
    const Grid1D<double> g =
        make_grid(0.0, 1.0, n, k_case.linear ? BoundaryPolicy<double>::linear() : BoundaryPolicy<double>::reflect());
    std::vector<double> b(n), c(n);
    for (std::size_t j = 0; j < n; ++j) {
      b[j] = k_case.b(g.node(j));
      c[j] = -0.5 + 0.8 * g.node(j);
    }
    const DriftReactionChernoff k =
        shared_coeff_pair(make_sampled_coeff(b, 0.0, 1.0), make_sampled_coeff(c, 0.0, 1.0), g, 1.0);
    const GridFn1D<double> src{g, testing::random_values(n, 41u)};
    const auto key = [&](double tau, bool backward) {
      return DriftFeetKey{StepKey{tau}, n, g.xmin, g.xmax, g.boundary.tag, k.coeffs->fn(0).identity(),
                          k.coeffs->fn(1).identity(), backward};
    };
    // tau L from 1.5 to 2.7: 30 substeps and more.
    EXPECT_EQ(k.plan_steps(1.0, 1)->feet != nullptr, k_case.kept) << k_case.name;
    ScratchPool<double> pool;
    GridFn1D<double> dst;
    ASSERT_TRUE(k.apply_into(1.4, src, dst, pool).ok());
    EXPECT_EQ(k.feet_cache->find(key(1.4, false)) != nullptr, k_case.kept) << k_case.name;
    ASSERT_TRUE(k.apply_adjoint_into(src, dst, 1.8).ok());
    EXPECT_EQ(k.feet_cache->find(key(1.8, true)) != nullptr, k_case.kept) << k_case.name;
    // A step size planned again at once is kept whatever its feet.
    ASSERT_TRUE(k.plan_steps(2.2, 1).ok());
    EXPECT_NE(k.plan_steps(2.2, 1)->feet, nullptr) << k_case.name;
  }
}

// A key whose comparison (which a cache's find runs under its lock) tells
// that a thread is inside, then stays there until a fork of the process waits
// for the store's lock (at most ten seconds), and records whether one did: a
// fork made once `inside` is set starts while the lock is held.
struct HoldingKey {
  int id;
  std::atomic<bool>* inside;
  bool* forked;
  bool operator==(const HoldingKey& o) const {
    if (inside != nullptr && !inside->load()) {
      inside->store(true);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(*forked = fork_is_taking("kept memory")) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return id == o.id;
  }
};

// The drift and shift kernels keep their feet, step positions and drift
// analyses in caches whose lock is the process's store's, which a fork never
// leaves held: a fork made while a thread is inside a cache (it told so from
// there) waits for it to let go, and the child steps both kernels at a step
// size planned before the fork (its kept table) and at a new one (built and
// kept), with the parent's bits, and finds what the cache held.
TEST(DriftFeet, AChildForkedWhileAThreadIsInsideACacheStepsTheKernels) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 65);
  std::vector<double> b(65);
  for (std::size_t j = 0; j < 65; ++j) b[j] = 0.1 * std::sin(3.0 * M_PI * g.node(j) + 0.3);
  const DriftReactionChernoff drift =
      shared_coeff_pair(make_sampled_coeff(b, 0.0, 1.0), make_sampled_coeff(std::vector<double>(65, 0.1), 0.0, 1.0),
                        g, 0.1);
  const ShiftChernoff1D shift = shared_coeff_triple(std::make_shared<const ConstCoeff>(1e-3),
                                                    share_coeff(make_sampled_coeff(b, 0.0, 1.0)),
                                                    std::make_shared<const ConstCoeff>(0.0), 0.0, g);
  const GridFn1D<double> src{g, testing::random_values(65, 31u)};
  const auto steps = [&](const DriftReactionChernoff& dk, const ShiftChernoff1D& sk, double tau,
                         std::vector<double>& out) {
    ScratchPool<double> pool;
    GridFn1D<double> a, c;
    const Result<PlannedDriftStep> pd = dk.plan_steps(tau);
    const Result<PlannedShiftStep> ps = sk.plan_steps(tau);
    if (!pd.ok() || !ps.ok() || !pd->apply_into(tau, src, a, pool).ok() || !ps->apply_into(tau, src, c, pool).ok())
      return false;
    out = a.values;
    out.insert(out.end(), c.values.begin(), c.values.end());
    return true;
  };
  std::vector<double> planned, fresh;
  ASSERT_TRUE(steps(drift, shift, 0.01, planned));
  {
    // The new step size computed by copies that keep nothing.
    DriftReactionChernoff d = drift;
    ShiftChernoff1D sh = shift;
    d.feet_cache = nullptr;
    d.drift_nodes = nullptr;
    sh.steps_cache = nullptr;
    sh.drift_nodes = nullptr;
    ASSERT_TRUE(steps(d, sh, 0.013, fresh));
  }
  KeptTables<HoldingKey, int> cache(2);
  std::atomic<bool> inside{false};
  bool forked = false;
  cache.store(HoldingKey{1, &inside, &forked}, std::make_shared<const int>(7), 8);
  std::thread holder([&] { (void)cache.find(HoldingKey{1, nullptr, nullptr}); });
  while (!inside) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    std::vector<double> a, c;
    const std::shared_ptr<const int> found = cache.find(HoldingKey{1, nullptr, nullptr});
    const bool ok = found && *found == 7 && steps(drift, shift, 0.01, a) && a == planned &&
                    steps(drift, shift, 0.013, c) && c == fresh;
    _exit(ok ? 0 : 3);
  }
  holder.join();
  EXPECT_TRUE(forked) << "the fork did not wait for the cache's lock";
  ASSERT_GT(child, 0);
  int status = 0;
  pid_t done = 0;
  for (int k = 0; k < 1000 && done == 0; ++k) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child hung in a cache";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Steps of a size not planned allocate their work buffers once: the same
// allocations serve every later step.
TEST(DriftFeet, UnplannedStepsTakeTheirBuffersFromThePoolOnce) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 64, BoundaryPolicy<double>::periodic());
  std::vector<double> b(64), c(64);
  for (std::size_t j = 0; j < 64; ++j) {
    b[j] = 0.1 * std::sin(2.0 * M_PI * g.node(j) + 0.3);
    c[j] = 0.2 * std::cos(2.0 * M_PI * g.node(j));
  }
  const DriftReactionChernoff k =
      shared_coeff_pair(make_sampled_coeff(b, 0.0, 1.0), make_sampled_coeff(c, 0.0, 1.0), g, 0.2);
  GridFn1D<double> a{g, testing::random_values(64, 3u)};
  GridFn1D<double> d{g, std::vector<double>(64, 0.0)};
  ScratchPool<double> pool;
  const auto addresses = [&pool] {
    std::vector<const double*> out;
    for (const auto& buf : pool.free_list()) out.push_back(buf.data());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(k.apply_into(0.013, a, d, pool).ok());
  const auto held = addresses();
  ASSERT_FALSE(held.empty());
  for (int s = 0; s < 5; ++s) {
    ASSERT_TRUE(k.apply_into(0.013 * (s + 2), d, a, pool).ok());
    std::swap(a, d);
  }
  EXPECT_EQ(addresses(), held);
}

// The Strang splits keep the grid interpolant, stepped through prepared septic
// rows: bit for bit the per-node rule with that interpolant.
TEST(DriftFeet, GridInterpolantStepsThroughPreparedRowsBitForBit) {
  for (const auto& [name, policy] : testing::all_policies()) {
    const Grid1D<double> g = make_grid(-0.4, 1.3, 23, policy);
    const GridFn1D<double> src{g, testing::random_values(23, 11u)};
    DriftReactionChernoff k = DriftReactionChernoff::constant(g, 0.9, -0.4);
    k.feet = FootSampling::GridInterpolant;
    GridFn1D<double> dst;
    ScratchPool<double> pool;
    ASSERT_TRUE(k.apply_into(0.2, src, dst, pool).ok());
    for (std::size_t i = 0; i < 23; ++i) {
      const double want = *k.rule(StepSampler{&src}, i, 0.2);
      EXPECT_EQ(std::memcmp(&dst.values[i], &want, sizeof want), 0) << name << " node " << i;
    }
  }
}

// The two feet differ only where the interpolant reads ghosts: inside they
// agree to the interpolation error, and the transport step at the outflow end
// is not pinned by the mirror.
TEST(DriftFeet, TransportLetsDataLeaveWhereTheMirrorHoldsThem) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 65);
  const GridFn1D<double> src = sample_on(g, [](double x) { return std::sin(3.0 * x) + x; });
  DriftReactionChernoff transport = DriftReactionChernoff::constant(g, 0.5, 0.0);
  DriftReactionChernoff mirror = transport;
  mirror.feet = FootSampling::GridInterpolant;
  ASSERT_EQ(transport.feet, FootSampling::Transport);
  ScratchPool<double> pool;
  GridFn1D<double> a, b;
  const double tau = 1e-3;  // moves by 5e-4, a thirty-second of a cell
  ASSERT_TRUE(transport.apply_into(tau, src, a, pool).ok());
  ASSERT_TRUE(mirror.apply_into(tau, src, b, pool).ok());
  for (std::size_t i = 10; i < 55; ++i) EXPECT_NEAR(a.values[i], b.values[i], 1e-12) << i;
  // At the outflow node u_t = b·u_x = 0.5·(3 cos 0 + 1) = 2: the transport step
  // follows it to O(h), the mirror holds the node (zero slope, the change
  // O(θ²) of a step moving θ = 1/32 cell).
  EXPECT_NEAR((a.values[0] - src.values[0]) / tau, 2.0, 0.05);
  EXPECT_LT(std::fabs(b.values[0] - src.values[0]) / tau, 0.2);
}

// The adjoint's backward feet under the linear policy: the drift and the
// state both continue by their lines beyond the end.  b = −(1 + 0.3x), so the
// backward flow v_t = (1 + 0.3x) v_x takes data in at x = 1 from the line of
// u0 = sin πx + x/2, carried along X = (x + 1/0.3) e^{0.3t} − 1/0.3 (the drift
// continued by its line is the drift itself).  Measured at t = 1 in 1000 steps:
// 2.8e-4 and 4.6e-5 of the values' size on 65 and 257 nodes; with the drift
// held at its end value beyond the end, 1.1e-2 and 4.6e-2.
TEST(DriftFeet, AdjointStepsFollowTheDriftContinuedByItsLine) {
  double errors[2];
  int k = 0;
  for (const std::size_t n : {std::size_t{65}, std::size_t{257}}) {
    const Grid1D<double> g = make_grid(0.0, 1.0, n, BoundaryPolicy<double>::linear());
    std::vector<double> b(n), c(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) b[j] = -(1.0 + 0.3 * g.node(j));
    const DriftReactionChernoff kernel =
        shared_coeff_pair(make_sampled_coeff(b, 0.0, 1.0), make_sampled_coeff(c, 0.0, 1.0), g, 1.3);
    GridFn1D<double> u = sample_on(g, [](double x) { return std::sin(M_PI * x) + 0.5 * x; });
    GridFn1D<double> next;
    const double t = 1.0;
    const std::size_t steps = 1000;
    for (std::size_t s = 0; s < steps; ++s) {
      ASSERT_TRUE(kernel.apply_adjoint_into(u, next, t / static_cast<double>(steps)).ok());
      std::swap(u, next);
    }
    double worst = 0.0, size = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double X = (g.node(j) + 1.0 / 0.3) * std::exp(0.3 * t) - 1.0 / 0.3;
      const double want = X > 1.0 ? 0.5 + (0.5 - M_PI) * (X - 1.0) : std::sin(M_PI * X) + 0.5 * X;
      worst = std::max(worst, std::fabs(u.values[j] - want));
      size = std::max(size, std::fabs(want));
    }
    errors[k++] = worst / size;
  }
  EXPECT_LE(errors[1], 2e-3);
  EXPECT_LE(errors[1], errors[0]);
}

// One step of u_t = v(x) u_x + c(x) u on [0, 1] from u0 = 5 + x, v = v0 +
// vg·x and c = c0 + cg·x, under the far-field condition u_xx = 0 beyond the
// end where data enter: node x's characteristic X' = v(X) either stays
// within [0, 1] over tau (the value is (5 + X)·exp(∫c)), or reaches the end
// e at time s, beyond which the end's value U and outward slope P follow
// d/dt (U, P) = [[c, B], [c', B' + c]] (U, P) (the equation and its
// derivative in the outward coordinate, u_xx = 0) for the rest of the step.
double far_field_step(double x, double tau, double v0, double vg, double c0, double cg) {
  const auto path = [&](double s) { return vg == 0.0 ? x + v0 * s : (x + v0 / vg) * std::exp(vg * s) - v0 / vg; };
  const auto reaction = [&](double s) {  // ∫_0^s c(X)
    return vg == 0.0 ? c0 * s + cg * (x * s + 0.5 * v0 * s * s)
                     : c0 * s + cg * ((x + v0 / vg) * std::expm1(vg * s) / vg - v0 / vg * s);
  };
  const double X = path(tau);
  if (X >= 0.0 && X <= 1.0) return (5.0 + X) * std::exp(reaction(tau));
  const double e = X > 1.0 ? 1.0 : 0.0;
  const double out = X > 1.0 ? 1.0 : -1.0;  // the outward direction
  const double s = vg == 0.0 ? (e - x) / v0 : std::log((e + v0 / vg) / (x + v0 / vg)) / vg;
  const std::array<double, 4> m = expm2(c0 + cg * e, out * (v0 + vg * e), out * cg, vg + c0 + cg * e, tau - s);
  return (m[0] * (5.0 + e) + m[1] * out) * std::exp(reaction(s));
}

struct FarFieldKernelCase {
  const char* name;
  double b0, bg, c0, cg;
};

class FarFieldFeet : public ::testing::TestWithParam<FarFieldKernelCase> {};

// Every foot of the drift kernel beside a reaction that varies at the end
// where data enter reads the far-field problem there: the forward step with
// the transport sample (its feet kept and computed node by node) and with
// the grid's interpolant (the point rule the Strang splits take), and the
// adjoint's backward step (v = −b, data entering at x = 0) with both, on
// data u0 = 5 + x that every sample reproduces.  b and c sampled on 33
// nodes; τ from 0.03 to 10 (a node at the end spends the whole step beyond
// it).  Against far_field_step, to 1e-6 of the values' size (measured at
// most 5.1e-7; the reaction read on its line beyond the end instead, as
// where it is flat there, errs by 3e-4 to 2.8e-3 of it at τ = 0.3 and up to
// 70 at τ = 3, 1e77 at τ = 10).
TEST_P(FarFieldFeet, ForwardAdjointAndPointRuleReadTheFarFieldProblem) {
  const FarFieldKernelCase& k = GetParam();
  const std::size_t n = 33;
  const Grid1D<double> g = make_grid(0.0, 1.0, n, BoundaryPolicy<double>::linear());
  std::vector<double> b(n), c(n);
  for (std::size_t j = 0; j < n; ++j) {
    b[j] = k.b0 + k.bg * g.node(j);
    c[j] = k.c0 + k.cg * g.node(j);
  }
  DriftReactionChernoff transport =
      shared_coeff_pair(make_sampled_coeff(b, 0.0, 1.0), make_sampled_coeff(c, 0.0, 1.0), g, 1.0);
  DriftReactionChernoff interpolant = transport;
  interpolant.feet = FootSampling::GridInterpolant;
  const GridFn1D<double> src = sample_on(g, [](double x) { return 5.0 + x; });
  for (const double tau : {0.03, 0.3, 3.0, 10.0}) {
    std::vector<double> forward(n), backward(n);
    double size = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      forward[i] = far_field_step(g.node(i), tau, k.b0, k.bg, k.c0, k.cg);
      backward[i] = far_field_step(g.node(i), tau, -k.b0, -k.bg, k.c0, k.cg);
      size = std::fmax(size, std::fmax(std::fabs(forward[i]), std::fabs(backward[i])));
    }
    const double tol = 1e-6 * size;
    ScratchPool<double> pool;
    GridFn1D<double> stepped, planned_out, back, back_kept, back_interp;
    ASSERT_TRUE(transport.apply_unplanned(tau, src, stepped, pool, transport.step_slopes(src)).ok()) << tau;
    const Result<PlannedDriftStep> planned = transport.plan_steps(tau);
    ASSERT_TRUE(planned.ok()) << tau;
    ASSERT_TRUE(planned->apply_into(tau, src, planned_out, pool).ok()) << tau;
    DriftReactionChernoff unkept = transport;
    unkept.feet_cache = nullptr;
    ASSERT_TRUE(unkept.apply_adjoint_into(src, back, tau).ok()) << tau;
    ASSERT_TRUE(transport.apply_adjoint_into(src, back_kept, tau).ok()) << tau;
    ASSERT_TRUE(interpolant.apply_adjoint_into(src, back_interp, tau).ok()) << tau;
    for (std::size_t i = 0; i < n; ++i) {
      const Result<double> point = interpolant.rule(StepSampler{&src}, i, tau);
      ASSERT_TRUE(point.ok()) << tau;
      EXPECT_NEAR(stepped.values[i], forward[i], tol) << k.name << " transport tau " << tau << " node " << i;
      EXPECT_NEAR(planned_out.values[i], forward[i], tol) << k.name << " kept tau " << tau << " node " << i;
      EXPECT_NEAR(*point, forward[i], tol) << k.name << " point rule tau " << tau << " node " << i;
      EXPECT_NEAR(back.values[i], backward[i], tol) << k.name << " adjoint tau " << tau << " node " << i;
      EXPECT_NEAR(back_kept.values[i], backward[i], tol) << k.name << " kept adjoint tau " << tau << " node " << i;
      EXPECT_NEAR(back_interp.values[i], backward[i], tol)
          << k.name << " adjoint interpolant tau " << tau << " node " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Coefficients, FarFieldFeet,
    ::testing::Values(
        // A growing drift and reaction: the far-field's modes both grow.
        FarFieldKernelCase{"grows", 1.0, 0.3, -0.5, 0.8},
        // A falling drift: the characteristics approach a rest point beyond
        // the end (forward) or leave through it (backward).
        FarFieldKernelCase{"falls", 1.0, -0.3, -0.2, 0.4},
        // A reaction falling at the end: the end's value oscillates and
        // crosses 0 within the longer steps.
        FarFieldKernelCase{"oscillates", 1.0, 0.2, 0.3, -0.5},
        // A uniform drift: the kernel's own foot, the time beyond the end
        // from its distance.
        FarFieldKernelCase{"uniform_drift", 0.7, 0.0, -0.5, 0.8}),
    [](const auto& info) { return std::string(info.param.name); });

// A shift step whose drift does not move (b = 0) samples its node by the grid
// interpolant: bit for bit the septic samples (under every policy but
// linear, whose samples are shift1d_line.hpp's: shift1d_line_test.cpp).
TEST(ShiftFeet, DriftFreeStepKeepsTheGridInterpolantsBits) {
  for (const auto& [name, policy] : testing::all_policies()) {
    if (policy.tag == BoundaryTag::Linear) continue;
    const Grid1D<double> g = make_grid(-0.4, 1.3, 19, policy);
    const GridFn1D<double> src{g, testing::random_values(19, 3u)};
    const ShiftChernoff1D k = ShiftChernoff1D::constant(g, 0.7, 0.0, -0.3);
    const double tau = 0.01;
    for (std::size_t i = 0; i < 19; ++i) {
      const double r = g.spacing() * static_cast<double>(i);
      const double d = 2.0 * std::sqrt(0.7 * tau);
      const double avg = 0.5 * *sample_local_f64(src, r + (2.0 * 0.0) * tau) +
                         (0.25 * *sample_local_f64(src, r - d) + 0.25 * *sample_local_f64(src, r + d));
      const double want = shift_react(tau * -0.3, src.values[i], avg);
      const double got = *k.apply_at(src, i, tau);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << name << " node " << i;
    }
  }
}

}  // namespace
}  // namespace quorvane
