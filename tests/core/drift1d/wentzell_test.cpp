#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "drift1d/wentzell.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

// The boundary step is a Cayley step of u0' = γ(u1 − u0)/h − c·u0 with u1
// held: for γ, c >= 0 its amplification |1 − τk/(1 + τk/2)|, k = γ/h + c, is
// at most 1 for every h and τ, so the distance from the fixed point
// u* = (γ/h)u1/k never grows.
TEST(WentzellBoundaryUpdate, StableForEveryStepAndSpacing) {
  for (double gamma : {0.0, 0.3, 1.0, 1e3, 1e12})
    for (double c : {0.0, 0.5, 1e4})
      for (double h : {1e-6, 1e-2, 1.0})
        for (double tau : {1e-9, 1e-3, 1.0, 1e6}) {
          const double k = gamma / h + c;
          if (k == 0.0) {
            EXPECT_EQ(wentzell_boundary_update(0.3, 2.0, tau, h, gamma, c), 0.3);
            continue;
          }
          const double fixed = (gamma / h) * 2.0 / k;
          const double next = wentzell_boundary_update(0.3, 2.0, tau, h, gamma, c);
          EXPECT_LE(std::fabs(next - fixed), std::fabs(0.3 - fixed) * (1.0 + 1e-12))
              << "gamma=" << gamma << " c=" << c << " h=" << h << " tau=" << tau;
        }
}

// A vanishing denominator (reachable only with negative γ or c) keeps u0.
TEST(WentzellBoundaryUpdate, VanishingDenominatorKeepsTheValue) {
  // 1 + (τ/2)(γ/h + c) = 0 for τ = 2, h = 1, γ = -1, c = 0.
  EXPECT_EQ(wentzell_boundary_update(0.25, 3.0, 2.0, 1.0, -1.0, 0.0), 0.25);
}

// The expansion check reports the first offending value in step order, the
// one a scan of every step finds, and does so for any step count.
TEST(GammaSourceExpansion, FirstOffendingValueInStepOrder) {
  struct Case {
    GammaFamilyParams params;
    std::size_t n;
    double t, t_offset;
  };
  const Case cases[] = {
      {{GammaKind::Linear, 1.0, -1.5}, 1000, 1.0, 0.0},      // negative suffix
      {{GammaKind::Linear, 0.5, 2.0}, 17, 1.0, -1.0},        // negative prefix
      {{GammaKind::Exponential, 1.0, 0.0}, 999, 1.0, 709.0},  // overflow suffix
      {{GammaKind::Exponential, -2.0, 0.0}, 64, 3.0, 0.0},    // all fine
      {{GammaKind::Linear, 0.0, 1.0}, 5, 1.0, std::nan("")},  // NaN everywhere
  };
  for (const Case& c : cases) {
    const GammaSource source = GammaSource::family(c.params, c.n);
    std::optional<double> first;
    for (std::size_t k = 0; k < c.n && !first; ++k) {
      const double g = source.gamma_at(k, c.t, c.t_offset);
      if (!std::isfinite(g) || g < 0.0) first = g;
    }
    const Status s = source.check_expansion(c.t, c.t_offset);
    ASSERT_EQ(s.ok(), !first.has_value()) << c.n;
    if (first) {
      EXPECT_STREQ(s.error().text, "GammaFamily: expanded gamma must be finite and >= 0");
      if (std::isnan(*first)) {
        EXPECT_TRUE(std::isnan(s.error().a));
      } else {
        EXPECT_EQ(s.error().a, *first) << c.n;
      }
    }
  }
  // 2^62 steps: refused at once, without a value per step.
  const GammaSource huge = GammaSource::family({GammaKind::Linear, 1.0, -1.5}, std::size_t{1} << 62);
  const Status s = huge.check_expansion(1.0, 0.0);
  ASSERT_FALSE(s.ok());
  EXPECT_LT(s.error().a, 0.0);
  EXPECT_GT(s.error().a, -1e-15);
}

TEST(DynamicWentzell, NeedsTwoNodes) {
  const auto g = testing::make_grid(0.0, 1.0, 8);
  const DynamicWentzellChernoff step{DiffusionChernoff::unit(g), 1.0, 0.0};
  const GridFn1D<double> one{g, {1.0}};
  GridFn1D<double> out;
  ScratchPool<double> pool;
  const Status s = step.apply_into(1e-3, one, out, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "DynamicWentzellChernoff: grid must have >= 2 nodes");
  EXPECT_EQ(s.error().a, 1.0);
}

}  // namespace
}  // namespace quorvane
