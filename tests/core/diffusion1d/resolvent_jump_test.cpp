#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/error_kind.hpp"
#include "diffusion1d/contour_rule.hpp"
#include "diffusion1d/resolvent_jump.hpp"

namespace quorvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs resolve_lhp on n = 6 nodes with r = 4 and the data 1, 2, 3, ...
Status solve_at(Cplx z, std::vector<Cplx>& x) {
  const std::size_t n = 6;
  std::vector<double> g(n);
  for (std::size_t i = 0; i < n; ++i) g[i] = 1.0 + static_cast<double>(i);
  std::vector<Cplx> c(n), d(n);
  x.assign(n, Cplx{});
  return resolve_lhp(z, 4.0, g, c, d, x);
}

TEST(ResolveLhp, SolvesTheShiftedZeroFluxSystem) {
  std::vector<Cplx> x;
  const Cplx z{0.7, -2.5};
  ASSERT_TRUE(solve_at(z, x).ok());
  // (zI − A)x computed row by row must give back g.
  const double r = 4.0;
  for (std::size_t i = 0; i < 6; ++i) {
    const double diag = (i == 0 || i == 5) ? r : 2.0 * r;
    Cplx row = cmul(Cplx{z.re + diag, z.im}, x[i]);
    if (i > 0) row = Cplx{row.re - r * x[i - 1].re, row.im - r * x[i - 1].im};
    if (i < 5) row = Cplx{row.re - r * x[i + 1].re, row.im - r * x[i + 1].im};
    EXPECT_NEAR(row.re, 1.0 + static_cast<double>(i), 1e-13);
    EXPECT_NEAR(row.im, 0.0, 1e-13);
  }
}

// A zero pivot (z = −r makes the first one vanish) and a NaN pivot both fail,
// with the pivot's magnitude; the NaN one would otherwise pass a "< 1e-300" test.
TEST(ResolveLhp, VanishingAndNaNPivotsFail) {
  std::vector<Cplx> x;
  const Status zero = solve_at(Cplx{-4.0, 0.0}, x);
  ASSERT_FALSE(zero.ok());
  EXPECT_STREQ(zero.error().text, kPivotMessage);
  EXPECT_EQ(zero.error().a, 0.0);
  const Status nan = solve_at(Cplx{kNaN, 1.0}, x);
  ASSERT_FALSE(nan.ok());
  EXPECT_STREQ(nan.error().text, kPivotMessage);
  EXPECT_TRUE(std::isnan(nan.error().a));
}

TEST(ComplexDivision, KeepsQuotientsOfHugeAndTinyDivisors) {
  // |b|² overflows (or underflows) although the quotient is an ordinary number.
  for (const double scale : {1e200, 1e-200}) {
    const Cplx q = cdiv_scaled(Cplx{3.0 * scale, 4.0 * scale}, Cplx{scale, 2.0 * scale});
    EXPECT_NEAR(q.re, 2.2, 1e-15);
    EXPECT_NEAR(q.im, -0.4, 1e-15);
  }
}

TEST(ResolventJumpChernoff, CoreJumpRefusesTimesThatAreNotPositive) {
  const ResolventJumpChernoff j = ResolventJumpChernoff::create(0.0, 1.0, 8, 16).value();
  const std::vector<double> g(8, 1.0);
  for (const double t : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    const auto r = j.jump(t, g);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_STREQ(r.error().text, "t must be finite and > 0");
  }
  const auto wrong = j.jump(1.0, std::vector<double>(7, 1.0));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(classify_core_error(wrong.error()).text(), "[GridMismatch] g has 7 values; the grid has n = 8 nodes");
}

}  // namespace
}  // namespace quorvane
