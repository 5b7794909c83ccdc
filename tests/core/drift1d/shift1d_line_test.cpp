// The shift step's diffusion samples under the linear policy
// (drift1d/shift1d_line.hpp): equal values give that value exactly wherever
// the sample lies, the line beyond an end is the one given, the prepared rows
// give the per-sample bits, and the rule is the grid's septic Hermite
// interpolant (and convex pair) with ghost nodes on that line, to rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "drift1d/shift1d_line.hpp"
#include "foundation/hermite.hpp"
#include "foundation/sample_pair.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using testing::make_grid;

// Positions (in cells) inside, on nodes, in the cells across either end, and
// far beyond either end, on a grid of n nodes.
std::vector<double> cells_to_probe(std::size_t n) {
  const double last = static_cast<double>(n - 1);
  return {0.0,         0.37,        2.5,         last - 0.5, last,        last + 0.3, last + 2.7,
          last + 4.01, last + 6.5,  last + 41.2, -0.3,       -2.7,        -4.2,       -5.5,
          -37.9,       last - 3.25, 1.0,         last + 3.0, last + 1e6,  -1e6};
}

// Equal values, under lines of slope 0, give that value exactly at every
// position (the rows of differences vanish, the line is flat); the same for
// the prepared rows and the convex pair at every displacement.
TEST(ShiftLine, EqualValuesGiveThatValueExactly) {
  for (double c : {0.7, -3.0, 1e300, 2.0, -1e-300}) {
    const Grid1D<double> g = make_grid(0.0, 1.0, 17, BoundaryPolicy<double>::linear());
    const GridFn1D<double> f{g, std::vector<double>(17, c)};
    const ShiftLine line = shift_line(f, EndSlopes{});
    ScratchPool<double> pool;
    Result<ShiftLineRows> rows = ShiftLineRows::prepare(f, EndSlopes{}, pool);
    ASSERT_TRUE(rows.ok());
    for (double s : cells_to_probe(17)) {
      const double r = s * g.spacing();
      EXPECT_EQ(line.septic(r), c) << c << " at " << s;
      EXPECT_EQ(rows->sample(r), c) << c << " at " << s;
    }
    for (std::size_t i : {0u, 1u, 8u, 15u, 16u})
      for (double d : {0.3, 0.99, 1.0, 1.7, 5.25, 40.5})
        for (double sign : {1.0, -1.0}) EXPECT_EQ(line.pair(i, sign * d * g.spacing()), c) << i << " " << d;
    rows->release(pool);
  }
}

// Beyond the end a window wholly on the line gives the line's value U + d·P
// exactly (the given slope, not one read off the values); a window across the
// end is the septic rule on ghost nodes of that line.  With the policy's own
// one-sided slope that is the grid's interpolant, whose ghosts carry the
// same line (boundary.hpp), to rounding.
TEST(ShiftLine, IsTheGridsSepticRuleWithItsGhostsOnTheGivenLine) {
  const std::size_t n = 21;
  const Grid1D<double> g = make_grid(0.0, 2.0, n, BoundaryPolicy<double>::linear());
  const GridFn1D<double> f{g, testing::random_values(n, 17u)};
  const double* v = f.values.data();
  const EndSlopes policy{end_slope(v[0], v[1], v[2]), end_slope(v[n - 1], v[n - 2], v[n - 3])};
  const ShiftLine line = shift_line(f, policy);
  for (double s : cells_to_probe(n)) {
    const double r = s * g.spacing();
    const double want = septic_hermite_sample_local_f64(v, g, r);
    EXPECT_NEAR(line.septic(r), want, 1e-13 * (1.0 + std::fabs(want))) << s;
  }
  // Another slope: far beyond each end (the window wholly on the line), the
  // given line's value itself, U + d·P with d the cells beyond the end.
  const EndSlopes other{0.25, -1.5};
  const ShiftLine moved = shift_line(f, other);
  const double last = static_cast<double>(n - 1);
  for (double d : {4.5, 10.0, 123.25}) {
    const double rh = (last + d) * g.spacing();
    const double rl = -d * g.spacing();
    EXPECT_EQ(moved.septic(rh), v[n - 1] + (rh / g.spacing() - last) * other.hi) << d;
    EXPECT_EQ(moved.septic(rl), v[0] + -(rl / g.spacing()) * other.lo) << d;
  }
  // Across the ends, the septic rule on ghost nodes of the given line: the
  // grid's interpolant of the values extended by twelve such nodes each side.
  const std::size_t k = 12;
  std::vector<double> wide(n + 2 * k);
  for (std::size_t j = 0; j < k; ++j) {
    wide[k - 1 - j] = v[0] + static_cast<double>(j + 1) * other.lo;
    wide[n + k + j] = v[n - 1] + static_cast<double>(j + 1) * other.hi;
  }
  for (std::size_t j = 0; j < n; ++j) wide[k + j] = v[j];
  const double h = g.spacing();
  const Grid1D<double> wg = make_grid(g.xmin - static_cast<double>(k) * h, g.xmax + static_cast<double>(k) * h,
                                      n + 2 * k, BoundaryPolicy<double>::reflect());
  for (double s : {-3.9, -2.5, -0.6, 0.4, 2.2, last - 2.2, last - 0.3, last + 0.7, last + 2.5, last + 3.9}) {
    const double want = septic_hermite_sample_local_f64(wide.data(), wg, (s + static_cast<double>(k)) * wg.spacing());
    EXPECT_NEAR(moved.septic(s * h), want, 1e-13 * (1.0 + std::fabs(want))) << s;
  }
  // A line is reproduced across the end: values on the line U + j·P.
  std::vector<double> straight(n);
  for (std::size_t j = 0; j < n; ++j) straight[j] = 0.5 + 0.125 * static_cast<double>(j);
  const GridFn1D<double> lf{g, straight};
  const ShiftLine on_line = shift_line(lf, EndSlopes{-0.125, 0.125});
  for (double s : cells_to_probe(n)) {
    if (std::fabs(s) > 1e5) continue;
    EXPECT_NEAR(on_line.septic(s * g.spacing()), 0.5 + 0.125 * s, 1e-13 * (1.0 + std::fabs(s))) << s;
  }
}

// The convex pair as its node's value plus weighted differences is the pair
// of sample_pair.hpp to rounding, the policy's line beyond the ends.
TEST(ShiftLine, PairIsTheConvexPairToRounding) {
  const std::size_t n = 15;
  const Grid1D<double> g = make_grid(-1.0, 1.0, n, BoundaryPolicy<double>::linear());
  const GridFn1D<double> f{g, testing::random_values(n, 5u)};
  const double* v = f.values.data();
  const ShiftLine line =
      shift_line(f, EndSlopes{end_slope(v[0], v[1], v[2]), end_slope(v[n - 1], v[n - 2], v[n - 3])});
  for (std::size_t i : {0u, 1u, 7u, 13u, 14u})
    for (double d : {0.3, 1.0, 1.7, 4.25})
      for (double sign : {1.0, -1.0}) {
        const double disp = sign * d * g.spacing();
        const double want = *diffusion_pair_sample_local(f, i, disp);
        EXPECT_NEAR(line.pair(i, disp), want, 1e-14 * (1.0 + std::fabs(want))) << i << " " << disp;
      }
}

// The prepared rows give the per-sample rule's bits at every position.
TEST(ShiftLineRows, GiveThePerSampleBits) {
  for (std::size_t n : {4u, 5u, 9u, 33u}) {
    const Grid1D<double> g = make_grid(-0.5, 0.75, n, BoundaryPolicy<double>::linear());
    const GridFn1D<double> f{g, testing::random_values(n, 9u)};
    const EndSlopes slopes{0.3, -0.7};
    const ShiftLine line = shift_line(f, slopes);
    ScratchPool<double> pool;
    Result<ShiftLineRows> rows = ShiftLineRows::prepare(f, slopes, pool);
    ASSERT_TRUE(rows.ok());
    for (double s : cells_to_probe(n)) {
      const double r = s * g.spacing();
      const double a = line.septic(r);
      const double b = rows->sample(r);
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << n << " at " << s;
    }
    rows->release(pool);
  }
}

}  // namespace
}  // namespace quorvane
