// The transport sample of characteristic steps: the polynomials it
// reproduces in every cell, its value at the nodes and beyond the ends under
// every policy; and which sample each drift kernel takes (the Strang splits
// keep the grid interpolant through prepared rows, a drift-free shift step
// keeps its bits).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/shift1d.hpp"
#include "foundation/sample.hpp"
#include "foundation/transport_sample.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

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

// A shift step whose drift does not move (b = 0) samples its node by the grid
// interpolant, as it always did: bit for bit the septic samples.
TEST(ShiftFeet, DriftFreeStepKeepsTheGridInterpolantsBits) {
  for (const auto& [name, policy] : testing::all_policies()) {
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
