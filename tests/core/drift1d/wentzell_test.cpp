#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "drift1d/wentzell.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

// Steps per grid spacing squared, r = τ/h², from far below to far above
// one, and the grids (short ones included) the coupling tests sweep.
constexpr double kStepRatios[] = {1e-30, 1e-17, 1e-9, 1e-3, 0.1, 0.5, 1.0, 1.5, 1.7, 2.0, 10.0, 1e3, 1e6, 1e12};
constexpr std::size_t kGridSizes[] = {4, 5, 9, 33};

// The unfolded state (odd about node 0's value, even about the last node,
// period 4(n − 1)), written out independently of the coupling.
double unfolded(const std::vector<double>& u, std::int64_t j) {
  const std::int64_t p = static_cast<std::int64_t>(u.size()) - 1;
  std::int64_t m = ((j % (4 * p)) + 4 * p) % (4 * p);
  double sign = 1.0;
  if (m > 2 * p) {
    m -= 2 * p;
    sign = -1.0;
  }
  const double v = u[static_cast<std::size_t>(m <= p ? m : 2 * p - m)];
  return sign > 0.0 ? v : 2.0 * u[0] - v;
}

// The ramp response always carries at least 0.6 of the held-datum response's
// mass k > 0 (what keeps the stiff boundary from flipping by more than 2/3),
// and only short steps need β added for it: below about 1.6 h² the
// interpolation across the first cell leaves ρ_φ short of it, from 1.7 h² on
// it is not.  Nodes whose stencil reads neither node 0 nor a ghost do not
// respond to the datum.
TEST(WentzellCoupling, RampMassKeepsTheImplicitShare) {
  for (std::size_t n : kGridSizes)
    for (double r : kStepRatios) {
      const auto g = testing::make_grid(0.0, 1.0, n);
      const double h = g.spacing();
      const Result<WentzellCoupling> cp = WentzellCoupling::create(g, r * h * h);
      ASSERT_TRUE(cp.ok());
      ASSERT_TRUE(cp->exchanges) << "n=" << n << " r=" << r;
      EXPECT_GT(cp->datum_mass, 0.0);
      EXPECT_GE(cp->ramp_mass, 0.6 * cp->datum_mass * (1.0 - 1e-12)) << "n=" << n << " r=" << r;
      if (r >= 1.7) {
        EXPECT_EQ(cp->lift, 0.0) << "n=" << n << " r=" << r;
      }
      if (r <= 1.5) {
        EXPECT_GT(cp->lift, 0.0) << "n=" << n << " r=" << r;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || !cp->near(i)) {
          EXPECT_EQ(cp->ramp[i], 0.0) << i;
        }
      }
    }
  // τ = 0: nothing to exchange, and the identity.
  const auto g = testing::make_grid(0.0, 1.0, 9);
  const Result<WentzellCoupling> zero = WentzellCoupling::create(g, 0.0);
  ASSERT_TRUE(zero.ok());
  EXPECT_FALSE(zero->exchanges);
  EXPECT_EQ(zero->taps, 0u);
}

// The flux is the mass h·(Σ_{1..n−2} (u − Su) + (u − Su)_{n−1}/2) that the
// stencil step S of the unfolded state takes from nodes 1 … n − 1: the short
// sum over the stencil agrees with the whole-grid difference, also when the
// stencil reaches over many periods of the unfolding.
TEST(WentzellCoupling, FluxIsTheMassTheStepTakesFromTheBulk) {
  std::uint64_t seed = 7;
  const auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) * 0x1p-53 - 0.5;
  };
  for (std::size_t n : kGridSizes)
    for (double r : {1e-3, 0.5, 30.0, 1e4}) {
      const auto g = testing::make_grid(0.0, 2.0, n);
      const double h = g.spacing();
      const Result<WentzellCoupling> cp = WentzellCoupling::create(g, r * h * h);
      ASSERT_TRUE(cp.ok());
      std::vector<double> u(n);
      for (double& v : u) v = 1.0 + next();
      double direct = 0.0;
      for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t ii = static_cast<std::int64_t>(i);
        double acc = 0.0;
        for (std::size_t k = 0; k < cp->taps; ++k)
          acc += cp->weight[k] * ((unfolded(u, ii + cp->offset[k]) - u[i]) + (unfolded(u, ii - cp->offset[k]) - u[i]));
        direct += (i + 1 == n ? 0.5 : 1.0) * -acc;
      }
      direct *= h;
      std::vector<double> prefix;
      EXPECT_NEAR(cp->flux(u, prefix), direct, 1e-13 * (1.0 + std::fabs(direct))) << "n=" << n << " r=" << r;
    }
}

// With the bulk held, node 0's new value depends on its old one with a slope
// in (−2/3, 1] for every γ, c >= 0, h and τ: the reaction's own factor
// max(0, (1 − cτ/2)/(1 + cτ/2)) lies in [0, 1] (a Cayley factor tending to −1
// for stiff c·τ would take the slope there), and the exchange with the bulk
// adds at most −2/3 however stiff γ/h is.
TEST(DynamicWentzell, BoundaryValueNeverOvershootsItsEquilibrium) {
  ScratchPool<double> pool;
  for (std::size_t n : {std::size_t{5}, std::size_t{33}})
    for (double r : kStepRatios)
      for (double gamma : {0.0, 1.0, 1e3, 1e8, 1e300})
        for (double c : {0.0, 1.0, 1e8}) {
          const auto g = testing::make_grid(0.0, 1.0, n);
          const double tau = r * g.spacing() * g.spacing();
          const DynamicWentzellChernoff step{DiffusionChernoff::unit(g), gamma, c};
          GridFn1D<double> lo = testing::sample_on(g, [](double x) { return std::cos(3.0 * x); });
          GridFn1D<double> hi = lo;
          hi.values[0] += 1.0;
          GridFn1D<double> out_lo{g, {}}, out_hi{g, {}};
          ASSERT_TRUE(step.apply_into(tau, lo, out_lo, pool).ok());
          ASSERT_TRUE(step.apply_into(tau, hi, out_hi, pool).ok());
          const double slope = out_hi.values[0] - out_lo.values[0];
          EXPECT_LE(slope, 1.0 + 1e-9) << "n=" << n << " r=" << r << " gamma=" << gamma << " c=" << c;
          EXPECT_GT(slope, -2.0 / 3.0 - 1e-9) << "n=" << n << " r=" << r << " gamma=" << gamma << " c=" << c;
        }
}

// Without exchange (γ = 0) node 0 follows u' = −c·u alone: one step
// multiplies it by (1 − z/2)/(1 + z/2), z = c·τ, while that is >= 0 and by 0
// beyond (exp(−z) < 0.14 there), continuously at z = 2 and up to z = ∞.
TEST(DynamicWentzell, ReactionFactorIsTheNonNegativeCayleyFactor) {
  const double inf = std::numeric_limits<double>::infinity();
  // (c, τ): z = 0, small, 1, the switch at 2 and just past it, stiff, and
  // z = c·τ overflowing to ∞.
  const double cases[][2] = {{0.0, 1.0}, {1e-3, 1.0}, {1.0, 1.0}, {2.0, 1.0}, {2.0 + 0x1p-51, 1.0},
                             {3.0, 1.0}, {1e8, 1.0},  {1e300, 1e300}};
  for (const auto& k : cases) {
    const double z = k[0] * k[1];
    const double expected = z == inf ? 0.0 : std::fmax(0.0, (1.0 - 0.5 * z) / (1.0 + 0.5 * z));
    for (double a : {0.75, -2.5}) {
      const double b = a + wentzell_boundary_increment(a, 3.0, 0.5, k[1], 0.0, k[0]);
      EXPECT_NEAR(b, a * expected, 1e-15 * std::fabs(a)) << "z=" << z;
      EXPECT_GE(b * a, 0.0) << "z=" << z;
    }
  }
}

// A denominator that vanishes (reachable only with negative γ or c) leaves
// node 0 unchanged; no finite γ overflows the solve.
TEST(DynamicWentzell, BoundarySolveEdgeCases) {
  EXPECT_EQ(wentzell_boundary_increment(0.25, 3.0, 1.0, 1.0, -1.0, 0.0), 0.0);
  const double d = wentzell_boundary_increment(1.0, 0.5, 0.25, 1e-3, 1.7e308, 0.0);
  EXPECT_DOUBLE_EQ(d, 2.0);  // γ → ∞: P − d·Q = 0
  // γ and c·τ both beyond any scale: b = (γ·(P + a·Q))/(c·τ + γ·Q) → 0.75/1.25.
  const double both = wentzell_boundary_increment(1.0, 0.5, 0.25, 1.0, 1e300, 1e300);
  EXPECT_DOUBLE_EQ(1.0 + both, 0.75 / 1.25);
}

// The driver takes steps up to (xmax − xmin)²/16: the count it names passes
// and one fewer does not, also where t/N lands exactly on the bound or its
// estimate rounds (t = 10 on [0, 1] needs exactly 160), on other domains and
// for a single step.  Beyond the representable range the heat step's own
// refusal comes first; the evolution refuses before any step.
TEST(WentzellStepBound, NamedCountPassesAndOneFewerFails) {
  const struct {
    double lo, hi, t, needed;
  } cases[] = {{0.0, 1.0, 10.0, 160.0},       {0.0, 1.0, 100.0, 1600.0}, {0.0, 1.0, 0.0625, 1.0},
               {0.0, 1.0, 0.0625000001, 2.0}, {-1.0, 2.0, 50.0, 89.0},   {0.0, 1e-3, 1.0, 16000000.0},
               {0.0, 1.0, 1e-300, 1.0}};
  for (const auto& k : cases) {
    const auto g = testing::make_grid(k.lo, k.hi, 41);
    const double n = wentzell_steps_needed(g, k.t);
    EXPECT_EQ(n, k.needed) << "t=" << k.t;
    EXPECT_TRUE(check_wentzell_step(g, k.t / n).ok()) << "t=" << k.t;
    if (n > 1.0) {
      const Status s = check_wentzell_step(g, k.t / (n - 1.0));
      ASSERT_FALSE(s.ok()) << "t=" << k.t;
      EXPECT_EQ(s.error().kind, ErrorKind::CflViolated);
      EXPECT_STREQ(s.error().text, "dynamic Wentzell step");
      EXPECT_EQ(s.error().d, 20.0);  // 2·sqrt(τ)/h <= (n − 1)/2
    }
  }
  const auto g = testing::make_grid(0.0, 1.0, 41);
  const Status far = check_wentzell_step(g, 1e40);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().kind, ErrorKind::StepOutOfRange);
  const GammaSource one = GammaSource::schedule({1.0});
  const Result<std::vector<double>> refused = evolve_wentzell(g, std::vector<double>(41, 1.0), 5.0, one, 0.07, 0.0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::CflViolated);
  EXPECT_TRUE(evolve_wentzell(g, std::vector<double>(41, 1.0), 5.0, one, 0.0625, 0.0).ok());
}

TEST(DynamicWentzell, RefusesOtherInterpolationsAndPolicies) {
  const auto g = testing::make_grid(0.0, 1.0, 9, BoundaryPolicy<double>::periodic());
  const Result<WentzellCoupling> cp = WentzellCoupling::create(g, 1e-3);
  ASSERT_FALSE(cp.ok());
  EXPECT_STREQ(cp.error().text, "the grid must use septic Hermite sampling with the reflect policy");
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
      EXPECT_STREQ(s.error().text, "the family gives a gamma that is not finite and >= 0");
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
  EXPECT_STREQ(s.error().text, "the grid must have at least 2 nodes");
  EXPECT_EQ(s.error().a, 1.0);
}

}  // namespace
}  // namespace quorvane
