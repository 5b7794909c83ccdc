#include "diffusion4.hpp"

#include <cmath>

#include "parallel1d.hpp"
#include "sample.hpp"

namespace quorvane {

namespace {

// Central stencils on x + jε, j = −3..3: order 6 for the first and second
// derivative, order 4 for the third.
constexpr double kFd7D1[7] = {-1.0 / 60.0, 3.0 / 20.0, -3.0 / 4.0, 0.0, 3.0 / 4.0, -3.0 / 20.0, 1.0 / 60.0};
constexpr double kFd7D2[7] = {1.0 / 90.0, -3.0 / 20.0, 3.0 / 2.0, -49.0 / 18.0, 3.0 / 2.0, -3.0 / 20.0, 1.0 / 90.0};
constexpr double kFd7D3[7] = {1.0 / 8.0, -1.0, 13.0 / 8.0, 0.0, -13.0 / 8.0, 1.0, -1.0 / 8.0};

}  // namespace

Result<double> fd7_derivative(const GridFn1D<double>& u, const double (&c)[7], int k, double x, double eps) {
  double vals[7];
  for (int j = -3; j <= 3; ++j) {
    QV_ASSIGN_OR_RETURN(vals[j + 3], sample_f64(u, x + static_cast<double>(j) * eps));
  }
  double s = 0.0;
  for (int j = 0; j < 7; ++j) s += c[j] * vals[j];
  double scale = eps;
  for (int p = 1; p < k; ++p) scale *= eps;
  return s / scale;
}

Diffusion4thChernoff Diffusion4thChernoff::unit(const Grid1D<double>& grid) {
  Diffusion4thChernoff k;
  k.grid = grid;
  return k;
}

Diffusion4thChernoff Diffusion4thChernoff::with_closures(const Grid1D<double>& grid, SharedCoeff a,
                                                         SharedCoeff a_prime, SharedCoeff a_double_prime,
                                                         double a_norm_bound) {
  Diffusion4thChernoff k;
  k.coeffs = CoeffSource::closures(std::move(a), std::move(a_prime), std::move(a_double_prime));
  k.grid = grid;
  k.a = &coef_zero;
  k.a_prime = &coef_zero;
  k.a_double_prime = &coef_zero;
  k.a_norm_bound = a_norm_bound;
  return k;
}

Diffusion4thChernoff Diffusion4thChernoff::with_chebyshev_sampling(std::size_t m) const {
  Diffusion4thChernoff k = *this;
  k.use_chebyshev = true;
  k.chebyshev_m = m;
  return k;
}

Diffusion4thChernoff Diffusion4thChernoff::with_octonic_sampling() const {
  Diffusion4thChernoff k = *this;
  k.use_octonic = true;
  return k;
}

Result<double> Diffusion4thChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  const double x = grid.node(i);
  const double h = grid.spacing();
  const double half = tau / 2.0;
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

  const double offsets[5] = {0.0, d1, -d1, d3, -d3};
  double nodes[5];
  for (int k = 0; k < 5; ++k) {
    const double y = xm + offsets[k];
    double ap_y = 0.0;
    if (!constant) {
      QV_ASSIGN_OR_RETURN(ap_y, effective_a_prime(*this, y));
    }
    nodes[k] = y + half * ap_y;
  }
  double u[5];
  for (int k = 0; k < 5; ++k) {
    QV_ASSIGN_OR_RETURN(u[k], sample_f64(f, nodes[k]));
  }
  const double base = kFiveNodeW0 * u[0] + kFiveNodeW1 * (u[1] + u[2]) + kFiveNodeW3 * (u[3] + u[4]);

  // The correction's finite-difference step scales like τ^(3/4) so that its
  // truncation error stays below the scheme's own for large τ.
  const double q = std::pow(tau, 0.75);
  QV_ASSIGN_OR_RETURN(const double a0, effective_a(*this, x));
  QV_ASSIGN_OR_RETURN(const double a1, effective_a_prime(*this, x));
  QV_ASSIGN_OR_RETURN(const double a2, effective_a_double_prime(*this, x));
  if (a1 == 0.0 && a2 == 0.0) return base;

  const double eps = std::fmax(3.0 * h, q);
  QV_ASSIGN_OR_RETURN(const double d1u, fd7_derivative(f, kFd7D1, 1, x, eps));
  QV_ASSIGN_OR_RETURN(const double d2u, fd7_derivative(f, kFd7D2, 2, x, eps));
  QV_ASSIGN_OR_RETURN(const double d3u, fd7_derivative(f, kFd7D3, 3, x, eps));
  return base + tau * tau * (a0 * a1 * d3u + (a0 * a2 / 2.0) * d2u + (a1 * a2 / 4.0) * d1u);
}

const GridFn1D<double>* Diffusion4thChernoff::sampling_substitute(const GridFn1D<double>& src,
                                                                  GridFn1D<double>& tmp) const {
  if (!use_octonic && !use_chebyshev) return &src;
  tmp.grid = grid;
  tmp.grid.interp = use_octonic ? InterpKind::octonic() : InterpKind::chebyshev(chebyshev_m, 0);
  tmp.values = src.values;
  return &tmp;
}

Status Diffusion4thChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                        ScratchPool<double>&) const {
  return parallel_apply_into_1d(*this, tau, src, dst);
}

}  // namespace quorvane
