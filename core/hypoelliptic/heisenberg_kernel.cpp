#include "hypoelliptic/heisenberg_kernel.hpp"

#include <cmath>

#include "hypoelliptic/quadrature.hpp"

namespace quorvane {

double heisenberg_heat_kernel(double h, double x, double y, double tc) {
  if (h <= 0.0) return 0.0;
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
  return cutoff * sum * 0.025330295910584444;
}

}  // namespace quorvane
