#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "diffusion1d/subordinated.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

// For every kind, node count and step length the plan is a convex
// combination: weights >= 0 summing to at most 1, a non-negative diffusion
// limit, lengths ascending and positive, and a bounded number of sweeps
// (at most 8 per gap of the walk and 8 for the diffusion limit).
TEST(SubordinatedPlan, WeightsFormAConvexCombinationForEveryNodeCountAndStep) {
  const auto g = testing::make_grid(-1.0, 2.0, 150);
  const Subordinator subs[] = {Subordinator::stable(0.5).value(), Subordinator::stable(1e-10).value(),
                               Subordinator::stable(0.9999999999).value(), Subordinator::gamma(1.0).value(),
                               Subordinator::gamma(1e-6).value(), Subordinator::inverse_gaussian(1.0).value(),
                               Subordinator::inverse_gaussian(1e6).value()};
  for (const Subordinator& sub : subs)
    for (std::size_t m = 1; m <= 32; ++m) {
      const SubordinatedChernoff k = SubordinatedChernoff::create(g, sub, m).value();
      for (double tau : {1e-12, 1e-6, 1e-3, 0.1, 10.0, 1e6}) {
        const auto p = k.plan(tau);
        ASSERT_TRUE(p.ok());
        const SubordinatedPlan& plan = p.value();
        ASSERT_EQ(plan.lengths.size(), plan.weights.size());
        ASSERT_LE(plan.lengths.size(), m);
        double sum = 0.0;
        double prev = 0.0;
        for (std::size_t i = 0; i < plan.weights.size(); ++i) {
          EXPECT_GE(plan.weights[i], 0.0);
          EXPECT_GT(plan.lengths[i], prev);
          EXPECT_TRUE(std::isfinite(plan.lengths[i]));
          EXPECT_LE(plan.sub_steps[i], 8u);
          prev = plan.lengths[i];
          sum += plan.weights[i];
        }
        EXPECT_LE(sum, 1.0 + 1e-15) << "kind " << int(sub.kind) << " m " << m << " tau " << tau;
        EXPECT_GE(plan.diffusion_limit, 0.0) << "kind " << int(sub.kind) << " a " << sub.parameter << " m " << m << " tau " << tau;
        EXPECT_LE(plan.limit_sub_steps, 8u);
        EXPECT_LE(plan.lead_in_ratio, 1.125);
      }
    }
}

// The law's weights: the inverse Gaussian puts all its mass on the nodes
// (none lies below the first length, τ²/200); gamma all but the mass left of
// the first node, P(S < s_0) ≈ (c·s_0)^τ/Γ(1 + τ), most of which counts only
// by its first moment; the stable jumps longer than s_0 carry about half.
TEST(SubordinatedPlan, WeightSums) {
  const auto g = testing::make_grid(0.0, 1.0, 201);
  const auto sum_of = [&](const Subordinator& sub, double tau) {
    const auto plan = SubordinatedChernoff::create(g, sub).value().plan(tau).value();
    double sum = 0.0;
    for (double w : plan.weights) sum += w;
    return std::pair{sum, plan.lengths.front()};
  };
  EXPECT_NEAR(sum_of(Subordinator::inverse_gaussian(1.0).value(), 0.1).first, 1.0, 1e-9);
  for (double tau : {0.01, 0.1, 1.0}) {
    const auto [sum, s0] = sum_of(Subordinator::gamma(2.0).value(), tau);
    const double left = std::pow(2.0 * s0, tau) / std::tgamma(1.0 + tau);
    EXPECT_GT(sum, 1.0 - left - 1e-3) << tau;
    EXPECT_LE(sum, 1.0) << tau;
  }
  // Laws far beyond relaxation (mean τ/c up to 1e12), narrow laws within it
  // (S_τ ≈ 1 ± 3%) and their mixtures: the weights carry the whole law.
  const std::pair<Subordinator, double> whole[] = {
      {Subordinator::gamma(1.0).value(), 50.0},          {Subordinator::gamma(1.0).value(), 1e6},
      {Subordinator::gamma(1e-6).value(), 1e6},          {Subordinator::gamma(1e3).value(), 1e3},
      {Subordinator::inverse_gaussian(0.2).value(), 1e3}, {Subordinator::inverse_gaussian(1e-8).value(), 1e3},
      {Subordinator::inverse_gaussian(1e3).value(), 1e3}, {Subordinator::inverse_gaussian(1e150).value(), 1e150}};
  for (const auto& [sub, tau] : whole) EXPECT_NEAR(sum_of(sub, tau).first, 1.0, 1e-9) << int(sub.kind) << " " << tau;
  const double stable = sum_of(Subordinator::stable(0.5).value(), 0.1).first;
  EXPECT_GT(stable, 0.5);
  EXPECT_LT(stable, 0.6);  // the trapezoid of the jump measure, ≈ (αΔ/2)/sinh(αΔ/2) off
}

// Lengths the plan cannot form: 16·(xmax − xmin)² overflows, or h²/64
// underflows to 0.  Refused with the grid, before any length is computed.
TEST(SubordinatedChernoffChecks, GridWhoseLengthsAreNotRepresentable) {
  for (const auto& g : {testing::make_grid(-1e308, 1.0, 8), testing::make_grid(0.0, 1e-170, 8)}) {
    const auto r = SubordinatedChernoff::create(g, Subordinator::gamma(1.0).value());
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text,
                 "SubordinatedChernoff: grid lengths h^2/64 and 16*(xmax - xmin)^2 must be finite and > 0");
    EXPECT_EQ(r.error().a, g.xmax - g.xmin);
  }
  // The largest and finest grids whose lengths are representable plan finite sub-step counts.
  for (const auto& g : {testing::make_grid(-1e153, 1e153, 8), testing::make_grid(0.0, 1e-150, 8)}) {
    const auto k = SubordinatedChernoff::create(g, Subordinator::inverse_gaussian(1.0).value());
    ASSERT_TRUE(k.ok());
    const auto p = k.value().plan(1e-3);
    ASSERT_TRUE(p.ok());
    EXPECT_GT(p.value().sweeps(), 0u);
    EXPECT_LT(p.value().sweeps(), 10000u);
  }
}

TEST(SubordinatedChernoffChecks, TauAndNodeCount) {
  const auto g = testing::make_grid(0.0, 1.0, 16);
  const auto k = SubordinatedChernoff::create(g, Subordinator::gamma(2.0).value()).value();
  for (double tau : {-1e-300, std::nan(""), std::numeric_limits<double>::infinity()}) {
    const auto p = k.plan(tau);
    ASSERT_FALSE(p.ok());
    EXPECT_STREQ(p.error().text, "SubordinatedChernoff::apply_into: tau must be >= 0 and finite");
  }
  for (std::size_t m : {0u, 33u}) {
    const auto r = SubordinatedChernoff::create(g, Subordinator::gamma(2.0).value(), m);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, "SubordinatedChernoff::with_n_nodes: n_nodes must be in [1, 32]");
    EXPECT_EQ(r.error().a, static_cast<double>(m));
  }
}

}  // namespace
}  // namespace quorvane
