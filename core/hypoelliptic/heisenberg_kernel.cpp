#include "hypoelliptic/heisenberg_kernel.hpp"

#include <cmath>
#include <limits>

#include "hypoelliptic/quadrature.hpp"

namespace quorvane {

namespace {

constexpr double kInvFourPiSquared = 0.025330295910584444;

// The rule as the formula reads, in the unscaled variables.  Every decision
// is taken on a scale-free quantity: the nodes ξ_i are at least 0.048 from 0,
// so λh/2 = 8ξ_i never approaches 0 and the λ → 0 limit of the integrand is
// needed only for λ = 0 exactly, which a positive finite h never produces.
// (A test |λ| < 1e-10 on λ = 16ξ/h itself would replace the inner nodes by
// that limit once h exceeds 7.7e9 and break the scaling law there.)
double direct_rule(double h, double x, double y, double tc) {
  const GaussRule& rule = gauss_legendre_32();
  const double cutoff = 16.0 / h;
  const double r2 = y * y + x * x;
  double sum = 0.0;
  for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
    const double lambda = rule.nodes[i] * cutoff;
    double f;
    if (lambda == 0.0) {
      f = (2.0 / h) * std::exp(-r2 / (2.0 * h));
    } else {
      const double half = h * lambda * 0.5;
      const double s = std::sinh(half);
      if (std::fabs(s) < 1e-10) {
        f = 0.0;
      } else {
        const double c = std::cosh(half);
        f = std::cos(tc * lambda) * (std::exp((c / s) * (-0.25 * lambda) * r2) * (lambda / s));
      }
    }
    sum += rule.weights[i] * f;
  }
  return cutoff * sum * kInvFourPiSquared;
}

// The same rule with λ = 16 ξ/h substituted: λh/2 = 8ξ, so
//   p_h = (256/(4π²h²)) Σ w_i (ξ_i/sinh 8ξ_i) e^{-4ξ_i coth(8ξ_i) R} cos(16 ξ_i T),
// every term bounded (the rule has no node at 0 and 4ξ coth 8ξ >= 1/2).
Result<double> scaled_rule(double h, double x, double y, double tc) {
  const double root = std::sqrt(h);
  const double xs = x / root;
  const double ys = y / root;
  const double r = xs * xs + ys * ys;
  const double t = tc / h;
  if (!(std::fabs(16.0 * t) <= std::numeric_limits<double>::max())) return 0.0;
  const GaussRule& rule = gauss_legendre_32();
  double sum = 0.0;
  for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
    const double xi = rule.nodes[i];
    const double s = std::sinh(8.0 * xi);
    const double decay = std::exp(-(4.0 * xi * (std::cosh(8.0 * xi) / s)) * r);
    sum += rule.weights[i] * ((xi / s) * decay * std::cos(16.0 * xi * t));
  }
  if (sum == 0.0) return 0.0;
  const double value = ((256.0 * kInvFourPiSquared) * sum) / h / h;
  if (!std::isfinite(value))
    return Err(CoreError::domain_violation("heisenberg_heat_kernel: kernel value beyond the double range", value));
  return value;
}

}  // namespace

Result<double> heisenberg_heat_kernel(double h, double x, double y, double tc) {
  if (h <= 0.0 || h == std::numeric_limits<double>::infinity()) return 0.0;
  const double value = direct_rule(h, x, y, tc);
  if (std::isfinite(value) || std::isnan(h) || std::isnan(x) || std::isnan(y) || std::isnan(tc)) return value;
  return scaled_rule(h, x, y, tc);
}

}  // namespace quorvane
