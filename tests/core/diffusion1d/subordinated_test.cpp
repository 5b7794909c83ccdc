#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "diffusion1d/subordinated.hpp"
#include "foundation/error_kind.hpp"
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

// Each law's weights against the law itself, computed here from its closed
// form.  Between the end nodes (which carry the lumped tails) the weight of
// length s is the trapezoid weight Δ·s·p(s) in log s, Δ = log(s_{k+1}/s_k),
// with s·p(s) per unit of log s:
//   stable            τ·α/Γ(1−α)·s^{−α}                 (τ times the Lévy density)
//   gamma             (cs)^τ e^{−cs}/Γ(τ)                (Gamma(τ, c))
//   inverse Gaussian  τ/√(2πs)·exp(−(cs − τ)²/(2s))     (IG(τ/c, τ²))
// All weights together, with the diffusion limit σ, reproduce the Laplace
// exponent of the subordinator on the grid's modes λ = (kπ)², k = 1..4:
//   gamma, inverse Gaussian  Σ W_k (e^{−λs_k} − 1) = e^{−τφ(λ)} − 1   (F(τ) = E[D(S_τ)])
//   stable                   Σ W_k (e^{−λs_k} − 1) − λσ = −τλ^α     (Lévy–Khintchine; the jumps
//                            shorter than s_0 linearised, a relative error of about (λs_0)^{2−α})
TEST(SubordinatedPlan, WeightsMatchTheLawsDensityAndLaplaceExponent) {
  using Kind = Subordinator::Kind;
  struct Case {
    Subordinator sub;
    double tau;
    double laplace_tol;
  };
  const Case cases[] = {
      {Subordinator::stable(0.5).value(), 1e-3, 1e-4},
      {Subordinator::stable(0.25).value(), 1e-2, 1e-4},
      {Subordinator::stable(0.9).value(), 1e-4, 1e-4},
      {Subordinator::gamma(1.0).value(), 0.1, 1e-6},
      {Subordinator::gamma(1.0).value(), 1.0, 1e-6},
      {Subordinator::gamma(0.01).value(), 0.1, 1e-6},
      {Subordinator::gamma(2.0).value(), 30.0, 1e-6},  // τ >= 16: the normaliser by Stirling's series
      {Subordinator::gamma(1e3).value(), 1e3, 1e-6},
      {Subordinator::inverse_gaussian(1.0).value(), 0.1, 1e-6},
      {Subordinator::inverse_gaussian(0.2).value(), 1.0, 1e-6},
      {Subordinator::inverse_gaussian(5.0).value(), 3.0, 1e-6},
      {Subordinator::inverse_gaussian(1e3).value(), 1e3, 1e-6},
  };
  const auto g = testing::make_grid(0.0, 1.0, 201);
  constexpr double kPi = std::numbers::pi;
  for (const Case& cs : cases) {
    const double a = cs.sub.parameter;  // α or c
    const double tau = cs.tau;
    const auto density = [&](double s) {  // s·p(s)
      switch (cs.sub.kind) {
        case Kind::Stable:
          return tau * a / std::tgamma(1.0 - a) * std::pow(s, -a);
        case Kind::Gamma:
          return std::exp(tau * std::log(a * s) - a * s - std::lgamma(tau));
        case Kind::InverseGaussian:
          break;
      }
      return tau / std::sqrt(2.0 * kPi * s) * std::exp(-(a * s - tau) * (a * s - tau) / (2.0 * s));
    };
    const auto laplace = [&](double lam) {  // the exact value of the sum above
      switch (cs.sub.kind) {
        case Kind::Stable:
          return -tau * std::pow(lam, a);
        case Kind::Gamma:
          return std::expm1(-tau * std::log1p(lam / a));
        case Kind::InverseGaussian:
          break;
      }
      return std::expm1(-tau * (std::sqrt(a * a + 2.0 * lam) - a));
    };
    const std::string label = "kind " + std::to_string(int(cs.sub.kind)) + " parameter " + std::to_string(a) +
                              " tau " + std::to_string(tau);
    const SubordinatedPlan p = SubordinatedChernoff::create(g, cs.sub).value().plan(tau).value();
    // Every node kept as placed (none merged at relaxation).  Where the
    // quadrature's sum overshoots 1 the weights are scaled down by it, here by
    // less than 1e-8; hence the tolerance of the interior weights.
    ASSERT_EQ(p.lengths.size(), 32u) << label;
    for (std::size_t k = 1; k + 1 < p.lengths.size(); ++k) {
      const double want = std::log(p.lengths[k + 1] / p.lengths[k]) * density(p.lengths[k]);
      EXPECT_NEAR(p.weights[k], want, 1e-8 * want + 1e-300) << label << " node " << k;
    }
    for (int k = 1; k <= 4; ++k) {
      const double lam = k * k * kPi * kPi;
      double got = -lam * p.diffusion_limit;
      for (std::size_t j = 0; j < p.lengths.size(); ++j) got += p.weights[j] * std::expm1(-lam * p.lengths[j]);
      EXPECT_NEAR(got, laplace(lam), cs.laplace_tol * std::fabs(laplace(lam))) << label << " mode " << k;
    }
  }
}

// Lengths the plan cannot form: 16·(xmax − xmin)² overflows, or h²/64
// underflows to 0.  Refused with the grid, before any length is computed.
TEST(SubordinatedChernoffChecks, GridWhoseLengthsAreNotRepresentable) {
  for (const auto& g : {testing::make_grid(-1e308, 1.0, 8), testing::make_grid(0.0, 1e-170, 8)}) {
    const auto r = SubordinatedChernoff::create(g, Subordinator::gamma(1.0).value());
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, "the grid's lengths h^2/64 and 16*(xmax - xmin)^2 must be finite and > 0");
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
  const GridFn1D<double> src{g, std::vector<double>(16, 1.0)};
  ScratchPool<double> pool;
  for (double tau : {-1e-300, std::nan(""), std::numeric_limits<double>::infinity()}) {
    const auto p = k.plan(tau);
    ASSERT_FALSE(p.ok());
    EXPECT_STREQ(p.error().text, "tau must be finite and >= 0");
    EXPECT_FALSE(k.plan_steps(tau).ok());
    GridFn1D<double> dst{g, std::vector<double>(16, 7.0)};
    const Status st = k.apply_into(tau, src, dst, pool);
    ASSERT_FALSE(st.ok());
    EXPECT_STREQ(st.error().text, "tau must be finite and >= 0");
    EXPECT_EQ(dst.values, std::vector<double>(16, 7.0));
  }
  for (std::size_t m : {0u, 33u}) {
    const auto r = SubordinatedChernoff::create(g, Subordinator::gamma(2.0).value(), m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(classify_core_error(r.error()).text(), "[OutOfDomain] n_nodes = " + std::to_string(m) + "; it must be in 1 .. 32");
  }
}

}  // namespace
}  // namespace quorvane
