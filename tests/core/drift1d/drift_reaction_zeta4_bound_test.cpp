// The step bound of the fourth-order drift step: the one-step matrix (the
// step applied to unit vectors, eigenvalues in long double) has spectral
// radius 1 up to r = 2·sqrt(τ)/dx = kMaxStepRatio on every grid and policy,
// and amplifies just beyond it; the check refuses exactly the steps beyond.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dense_reference.hpp"
#include "drift1d/drift_reaction_zeta4.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using testing::Real;

constexpr double kBound = DriftReactionZeta4Chernoff::kMaxStepRatio;

class DriftStepMatrix {
 public:
  DriftStepMatrix(std::size_t n, double xmax, std::size_t policy)
      : grid_(testing::make_grid(0.0, xmax, n, testing::all_policies()[policy].policy)),
        kernel_(DriftReactionZeta4Chernoff::unit(grid_)),
        linear_(testing::all_policies()[policy].policy.tag == BoundaryTag::Linear) {}

  // Spectral radius of the step with 2·sqrt(τ)/h = r.  Under the linear
  // policy {1, x} is invariant (F·1 = 1, F·x = x + τ/2): a Jordan block of
  // the eigenvalue 1, whose rounding would split it by about the square root
  // of the unit roundoff.  It is taken out exactly: in the basis 1, x,
  // e_2 … e_{n−1} the matrix is block upper triangular, and the radius is
  // the larger of 1 and that of the trailing block.
  double radius(double r) {
    const double h = grid_.spacing();
    const double tau = 0.25 * r * r * h * h;
    const testing::Dense m = testing::matrix_of(grid_.n, [&](const std::vector<double>& e, std::vector<double>& col) {
      GridFn1D<double> dst;
      EXPECT_TRUE(kernel_.apply_into(tau, GridFn1D<double>{grid_, e}, dst, pool_).ok());
      col = std::move(dst.values);
    });
    if (!linear_) return static_cast<double>(testing::spectral_radius(m));
    return static_cast<double>(std::fmax(1.0L, testing::spectral_radius(trailing_block(m))));
  }

 private:
  // T⁻¹·M·T restricted to e_2 … e_{n−1}, T the basis change above (x_0 = 0).
  testing::Dense trailing_block(const testing::Dense& m) const {
    const std::size_t n = grid_.n;
    std::vector<Real> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<Real>(i) * static_cast<Real>(grid_.spacing());
    testing::Dense b(n - 2);
    std::vector<Real> col(n);
    for (std::size_t j = 2; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) col[i] = m(i, j);  // M·e_j
      // Solve T·y = col: y_0 = col_0, y_1 = (col_1 − col_0)/x_1, y_i = col_i − y_0 − y_1·x_i.
      const Real y0 = col[0];
      const Real y1 = (col[1] - col[0]) / x[1];
      for (std::size_t i = 2; i < n; ++i) b(i - 2, j - 2) = col[i] - y0 - y1 * x[i];
    }
    return b;
  }

  Grid1D<double> grid_;
  DriftReactionZeta4Chernoff kernel_;
  bool linear_;
  ScratchPool<double> pool_;
};

struct BoundGrid {
  std::size_t n;
  double spacing;      // node spacing; 0: the unit interval
  std::size_t policy;  // index into all_policies(): reflect, zero, periodic, linear
};

class DriftReactionZeta4Bound : public ::testing::TestWithParam<BoundGrid> {};

// Up to the bound no mode grows, on grids of 4 to 257 nodes over [0, 1] and
// on spacings where the drift moves the samples by many cells per half step
// (4.54 and 31.7, where the onset came closest to the bound).  Small grids
// are checked at ratios across the range, larger ones at a few.
TEST_P(DriftReactionZeta4Bound, NoModeGrowsUpToTheBound) {
  const auto [n, spacing, policy] = GetParam();
  const double xmax = spacing == 0.0 ? 1.0 : spacing * static_cast<double>(n - 1);
  std::vector<double> ratios{1.0, 3.0, kBound};
  if (n <= 65) ratios = {0.25, 1.0, 2.0, 3.0, 3.5, 3.7, kBound};
  DriftStepMatrix step(n, xmax, policy);
  for (double r : ratios) {
    const double rho = step.radius(r);
    EXPECT_LE(rho, 1.0 + 1e-12) << "r = " << r << " rho - 1 = " << rho - 1.0;
  }
}

std::vector<BoundGrid> bound_grids() {
  std::vector<BoundGrid> grids;
  for (std::size_t p = 0; p < 4; ++p) {
    for (std::size_t n : {4u, 5u, 6u, 9u, 17u, 33u, 46u, 65u, 129u, 257u}) grids.push_back({n, 0.0, p});
    grids.push_back({9, 4.54095, p});
    grids.push_back({33, 31.7235, p});
  }
  return grids;
}

INSTANTIATE_TEST_SUITE_P(Grids, DriftReactionZeta4Bound, ::testing::ValuesIn(bound_grids()),
                         [](const auto& info) {
                           std::string name = std::string(testing::all_policies()[info.param.policy].name)
                                                  .append("_n")
                                                  .append(std::to_string(info.param.n));
                           if (info.param.spacing != 0.0)
                             name.append("_h").append(std::to_string(static_cast<int>(info.param.spacing)));
                           return name;
                         });

// Just beyond the bound the highest frequencies grow, under every policy
// (radii 1.01 to 1.07 at r = 3.8 on these grids), and more so further out.
TEST(DriftReactionZeta4BoundEdge, ModesGrowJustBeyondTheBound) {
  for (std::size_t n : {33u, 65u}) {
    for (std::size_t p = 0; p < 4; ++p) {
      DriftStepMatrix step(n, 1.0, p);
      for (double r : {3.8, 4.0}) {
        EXPECT_GT(step.radius(r), 1.0 + 1e-3) << testing::all_policies()[p].name << " n = " << n << " r = " << r;
      }
    }
  }
}

// The check accepts the bound and τ = 0, refuses beyond it with the bound in
// the message, and names the fewest steps that pass; a step beyond the
// representable grid range is refused as such first.
TEST(DriftReactionZeta4BoundEdge, CheckRefusesBeyondTheBoundAndCountsTheStepsThatPass) {
  const auto g = testing::make_grid(0.0, 1.0, 101);  // h = 0.01
  const auto k = DriftReactionZeta4Chernoff::unit(g);
  const auto tau_of = [](double r) { return 0.25 * r * r * 1e-4; };
  EXPECT_TRUE(k.check_step(0.0).ok());
  EXPECT_TRUE(k.check_step(tau_of(kBound) * (1.0 - 1e-12)).ok());
  const Status beyond = k.check_step(1e-3);  // r = 6.32: 0.1 in the default 100 steps
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind, ErrorKind::CflViolated);
  EXPECT_EQ(beyond.error().display(),
            "CFL violated for drift-reaction 4th-order step: tau = 1.000e-3, dx\u00b2 = 1.000e-4, "
            "\u2016a\u2016_\u221e = 1.000e0 (need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx <= 3.75)");

  // τ_max = (3.75·0.01/2)² = 3.515625e-4: t = 0.1 needs 285 steps (284
  // give r = 3.7530).
  EXPECT_EQ(k.steps_within_bound(0.1), 285u);
  EXPECT_TRUE(k.check_step(0.1 / 285.0).ok());
  EXPECT_FALSE(k.check_step(0.1 / 284.0).ok());
  EXPECT_EQ(k.steps_within_bound(0.0), 1u);
  EXPECT_EQ(k.steps_within_bound(3.5e-4), 1u);
  EXPECT_EQ(k.steps_within_bound(1e300), std::numeric_limits<std::uint64_t>::max());
  // Counts beyond 2^53 move by units in the last place: still the fewest that pass.
  const std::uint64_t huge = k.steps_within_bound(1e15);
  ASSERT_GT(huge, std::uint64_t{1} << 53);
  EXPECT_TRUE(k.check_step(1e15 / static_cast<double>(huge)).ok());
  EXPECT_FALSE(k.check_step(1e15 / std::nextafter(static_cast<double>(huge), 0.0)).ok());

  const Status far = k.check_step(1e40);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().kind, ErrorKind::StepOutOfRange);
}

}  // namespace
}  // namespace quorvane
