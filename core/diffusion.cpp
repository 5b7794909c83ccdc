/*
 * Implements the second-order diffusion kernel's point rule and its whole-grid step. apply_at
 * computes one node's new value from samples of the state. When the coefficient source reports
 * itself constant, it uses a plain five-node rule. Otherwise it uses a drifted five-node rule plus
 * a τ² correction built from central differences. apply_into passes the kernel itself to the
 * parallel 1-D driver. The first failing coefficient evaluation, check or sample ends the node
 * with that error.
 */
#include "diffusion.hpp"

#include <cmath>

#include "parallel1d.hpp"
#include "sample.hpp"

namespace quorvane {

DiffusionChernoff DiffusionChernoff::unit(const Grid1D<double>& grid) {
  return DiffusionChernoff{CoeffSource::functions(&coef_one, &coef_zero, &coef_zero), grid, 1.0};
}

Result<double> DiffusionChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  const double x = grid.node(i);
  const double h = grid.spacing();
  const double half = tau / 2.0;

  // Constant path: a' and a'' vanish, so there is no drift and no correction. For a = 1 and τ =
  // 0.01 the offsets are d1 = 0.2 and d3 ≈ 0.346.
  if (coeffs.is_constant()) {
    const double a = coeffs.constant_value();
    // Checked before the square roots, so a negative or NaN a is reported at x instead of becoming
    // NaN offsets.
    QV_TRY(check_ellipticity(a, x));
    const double d1 = 2.0 * std::sqrt(a * tau);
    const double d3 = 2.0 * std::sqrt(3.0 * a * tau);
    QV_ASSIGN_OR_RETURN(const double u0, sample_f64(f, x));
    QV_ASSIGN_OR_RETURN(const double up1, sample_f64(f, x + d1));
    QV_ASSIGN_OR_RETURN(const double um1, sample_f64(f, x - d1));
    QV_ASSIGN_OR_RETURN(const double up3, sample_f64(f, x + d3));
    QV_ASSIGN_OR_RETURN(const double um3, sample_f64(f, x - d3));
    return kFiveNodeW0 * u0 + kFiveNodeW1 * (up1 + um1) + kFiveNodeW3 * (up3 + um3);
  }

  // Drift the centre by half a step of a' so the rule sees the divergence-form
  // transport, then spread five nodes by the coefficient at the drifted centre.
  QV_ASSIGN_OR_RETURN(const double ap_x, coeffs.a_prime(x));
  const double xm = x + half * ap_x;
  QV_ASSIGN_OR_RETURN(const double am, coeffs.a(xm));
  QV_TRY(check_ellipticity(am, xm));
  const double d1 = 2.0 * std::sqrt(tau * am);
  const double d3 = 2.0 * std::sqrt(3.0 * am * tau);

  // Index 0 is the centre, 1–2 are ±d1 and 3–4 are ±d3, matching the weight pairing in base below.
  const double offsets[5] = {0.0, d1, -d1, d3, -d3};
  double nodes[5];
  for (int k = 0; k < 5; ++k) {
    const double y = xm + offsets[k];
    QV_ASSIGN_OR_RETURN(const double ap_y, coeffs.a_prime(y));
    // Each node is drifted again by half a step of a' taken at its own position y, not at the
    // centre.
    nodes[k] = y + half * ap_y;
  }
  double u[5];
  for (int k = 0; k < 5; ++k) {
    QV_ASSIGN_OR_RETURN(u[k], sample_f64(f, nodes[k]));
  }

  // ε is at least two cells wide whatever τ is. With h = 0.001 and τ = 1e-6, sqrt(τ) = 0.001 is
  // below 2h, so ε = 0.002.
  const double eps = std::fmax(std::sqrt(tau), 2.0 * h);
  QV_ASSIGN_OR_RETURN(const double c0, sample_f64(f, x));
  QV_ASSIGN_OR_RETURN(const double cp1, sample_f64(f, x + eps));
  QV_ASSIGN_OR_RETURN(const double cm1, sample_f64(f, x - eps));
  QV_ASSIGN_OR_RETURN(const double cp2, sample_f64(f, x + 2.0 * eps));
  QV_ASSIGN_OR_RETURN(const double cm2, sample_f64(f, x - 2.0 * eps));

  const double base = kFiveNodeW0 * u[0] + kFiveNodeW1 * (u[1] + u[2]) + kFiveNodeW3 * (u[3] + u[4]);
  const double d1u = (cp1 - cm1) / (2.0 * eps);
  const double d2u = (cp1 - 2.0 * c0 + cm1) / (eps * eps);
  const double d3u = (cp2 - 2.0 * cp1 + 2.0 * cm1 - cm2) / (2.0 * eps * eps * eps);

  QV_ASSIGN_OR_RETURN(const double a0, coeffs.a(x));
  QV_ASSIGN_OR_RETURN(const double a1, coeffs.a_prime(x));
  QV_ASSIGN_OR_RETURN(const double a2, coeffs.a_double_prime(x));
  // The correction's coefficients are read at the undrifted node x, after all ten samples.
  return base + tau * tau * ((a1 * a2 / 4.0) * d1u + (a0 * a2 / 2.0) * d2u + (a0 * a1) * d3u);
}

Status DiffusionChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                     ScratchPool<double>&) const {
  return parallel_apply_into_1d(*this, tau, src, dst);
}

}  // namespace quorvane
