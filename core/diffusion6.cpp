/*
 * Advances a 1-D diffusion kernel one Chernoff step: each node's value is a weighted average of
 * seven samples of the source, taken at a drift-shifted centre and at ±2√(jaτ) from it for j = 1,
 * 3, 5, each again shifted by τ/2 times the slope of a there. Where a' or a'' is nonzero at the
 * node, a τ² term built from finite-difference derivatives of the source is added. fd9_derivative
 * supplies those derivatives, and apply_into runs the point rule over the grid.
 */
#include "diffusion6.hpp"

#include <cmath>

#include "parallel1d.hpp"
#include "sample.hpp"

namespace quorvane {

namespace {

// Central stencils on x + jε, j = −4..4: order 8 for the first and second
// derivative, order 6 for the third.
constexpr double kFd9D1[9] = {1.0 / 280.0, -4.0 / 105.0, 1.0 / 5.0, -4.0 / 5.0, 0.0,
                              4.0 / 5.0,   -1.0 / 5.0,   4.0 / 105.0, -1.0 / 280.0};
constexpr double kFd9D2[9] = {-1.0 / 560.0, 8.0 / 315.0, -1.0 / 5.0, 8.0 / 5.0,    -205.0 / 72.0,
                              8.0 / 5.0,    -1.0 / 5.0,  8.0 / 315.0, -1.0 / 560.0};
constexpr double kFd9D3[9] = {-7.0 / 240.0, 3.0 / 10.0,    -169.0 / 120.0, 61.0 / 30.0, 0.0,
                              -61.0 / 30.0, 169.0 / 120.0, -3.0 / 10.0,    7.0 / 240.0};

// The four weights sum to 1 (67/120 + 2·27/128 + 2/192 + 2·3/640), so the base average maps a
// constant source to itself.
constexpr double kSevenW0 = 67.0 / 120.0;
constexpr double kSevenW1 = 27.0 / 128.0;
constexpr double kSevenW3 = 1.0 / 192.0;
constexpr double kSevenW5 = 3.0 / 640.0;

}  // namespace

Result<double> fd9_derivative(const GridFn1D<double>& u, const double (&c)[9], int k, double x, double eps) {
  double vals[9];
  for (int j = -4; j <= 4; ++j) {
    // The centre is sampled at x itself below, so a non-finite eps never turns 0·eps into NaN
    // there.
    if (j == 0) continue;
    QV_ASSIGN_OR_RETURN(vals[j + 4], sample_f64(u, x + static_cast<double>(j) * eps));
  }
  QV_ASSIGN_OR_RETURN(vals[4], sample_f64(u, x));
  double s = 0.0;
  for (int j = 0; j < 9; ++j) s += c[j] * vals[j];
  // scale becomes eps^k; for example, k = 3 divides by eps³.
  double scale = eps;
  for (int p = 1; p < k; ++p) scale *= eps;
  return s / scale;
}

Diffusion6thChernoff Diffusion6thChernoff::unit(const Grid1D<double>& grid) {
  Diffusion6thChernoff k;
  k.grid = grid;
  return k;
}

Diffusion6thChernoff Diffusion6thChernoff::with_closures(const Grid1D<double>& grid, SharedCoeff a, SharedCoeff a_prime,
                                    SharedCoeff a_double_prime, double a_norm_bound) {
  return with_closure_override<Diffusion6thChernoff>(grid, std::move(a), std::move(a_prime), std::move(a_double_prime),
                                               a_norm_bound);
}

Result<double> Diffusion6thChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  const double x = grid.node(i);
  const double h = grid.spacing();
  const double half = tau / 2.0;
  // For a constant coefficient the a' lookups are skipped and stay 0, so the nodes are not
  // shifted.
  const bool constant = effective_is_constant(*this);

  double ap_x = 0.0;
  if (!constant) {
    QV_ASSIGN_OR_RETURN(ap_x, effective_a_prime(*this, x));
  }
  const double xm = x + half * ap_x;
  QV_ASSIGN_OR_RETURN(const double am, effective_a(*this, xm));
  QV_TRY(check_ellipticity(am, xm));
  const double d1 = 2.0 * std::sqrt(tau * am);
  const double d3 = 2.0 * std::sqrt(3.0 * am * tau);
  const double d5 = 2.0 * std::sqrt(5.0 * am * tau);

  const double offsets[7] = {0.0, d1, -d1, d3, -d3, d5, -d5};
  double u[7];
  for (int k = 0; k < 7; ++k) {
    const double y = xm + offsets[k];
    double ap_y = 0.0;
    if (!constant) {
      QV_ASSIGN_OR_RETURN(ap_y, effective_a_prime(*this, y));
    }
    QV_ASSIGN_OR_RETURN(u[k], sample_f64(f, y + half * ap_y));
  }
  const double base =
      kSevenW0 * u[0] + kSevenW1 * (u[1] + u[2]) + kSevenW3 * (u[3] + u[4]) + kSevenW5 * (u[5] + u[6]);

  QV_ASSIGN_OR_RETURN(const double a0, effective_a(*this, x));
  QV_ASSIGN_OR_RETURN(const double a1, effective_a_prime(*this, x));
  QV_ASSIGN_OR_RETURN(const double a2, effective_a_double_prime(*this, x));
  // With a' = a'' = 0 at x every correction term vanishes, so no derivative samples are taken.
  if (a1 == 0.0 && a2 == 0.0) return base;

  // The step is at least 4h, so the ±4ε stencil spans whole cells; for example, h = 0.01 and τ =
  // 1e-4 give max(0.04, 0.01) = 0.04.
  const double eps = std::fmax(4.0 * h, std::sqrt(tau));
  QV_ASSIGN_OR_RETURN(const double d1u, fd9_derivative(f, kFd9D1, 1, x, eps));
  QV_ASSIGN_OR_RETURN(const double d2u, fd9_derivative(f, kFd9D2, 2, x, eps));
  QV_ASSIGN_OR_RETURN(const double d3u, fd9_derivative(f, kFd9D3, 3, x, eps));
  return base + tau * tau * (a0 * a1 * d3u + (a0 * a2 / 2.0) * d2u + (a1 * a2 / 4.0) * d1u);
}

// The whole step goes to parallel_apply_into_1d with this kernel; the scratch pool is not used
// here.
Status Diffusion6thChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                        ScratchPool<double>&) const {
  return parallel_apply_into_1d(*this, tau, src, dst);
}

}  // namespace quorvane
