#include "hypoelliptic/heisenberg_kernel.hpp"

#include <cmath>
#include <limits>

#include "hypoelliptic/quadrature.hpp"

namespace quorvane {

namespace {

constexpr double kInvFourPiSquared = 0.025330295910584444;

// The rule as the formula reads, in the unscaled variables.
double direct_rule(double h, double x, double y, double tc) {
  const GaussRule& rule = gauss_legendre_32();
  const double cutoff = 16.0 / h;
  const double r2 = y * y + x * x;
  // The integrand's limit at λ = 0.
  const double at_zero = (2.0 / h) * std::exp(-r2 / (2.0 * h));
  double sum = 0.0;
  for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
    const double lambda = rule.nodes[i] * cutoff;
    double f;
    if (std::fabs(lambda) < 1e-10) {
      f = at_zero;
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
