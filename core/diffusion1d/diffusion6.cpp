#include "diffusion1d/diffusion6.hpp"

#include <cmath>

#include "foundation/parallel1d.hpp"
#include "foundation/sample.hpp"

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

constexpr double kSevenW0 = 67.0 / 120.0;
constexpr double kSevenW1 = 27.0 / 128.0;
constexpr double kSevenW3 = 1.0 / 192.0;
constexpr double kSevenW5 = 3.0 / 640.0;

}  // namespace

Result<double> fd9_derivative(const GridFn1D<double>& u, const double (&c)[9], int k, double x, double eps) {
  return central_fd<4>([&u](double y) { return sample_f64(u, y); }, c, k, x, eps, true);
}

Result<double> Diffusion6thChernoff::apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
  const double x = grid.node(i);
  const double half = tau / 2.0;
  const InForce coeff = in_force();
  QV_ASSIGN_OR_RETURN(const DriftedCentre m, drifted_centre(coeff, x, half));
  const double d1 = 2.0 * std::sqrt(tau * m.am);
  const double d3 = 2.0 * std::sqrt(3.0 * m.am * tau);
  const double d5 = 2.0 * std::sqrt(5.0 * m.am * tau);

  // Unlike the five-node rule, a' and the samples alternate node by node: a
  // failing sample stops the later a' calls.
  const double offsets[7] = {0.0, d1, -d1, d3, -d3, d5, -d5};
  double u[7];
  for (int k = 0; k < 7; ++k) {
    const double y = m.xm + offsets[k];
    QV_ASSIGN_OR_RETURN(const double ap_y, drift_slope(coeff, y));
    QV_ASSIGN_OR_RETURN(u[k], sample_f64(f, y + half * ap_y));
  }
  const double base =
      kSevenW0 * u[0] + kSevenW1 * (u[1] + u[2]) + kSevenW3 * (u[3] + u[4]) + kSevenW5 * (u[5] + u[6]);

  QV_ASSIGN_OR_RETURN(const NodeCoeffs c, node_coeffs(coeff, x));
  if (c.a1 == 0.0 && c.a2 == 0.0) return base;

  const double eps = std::fmax(4.0 * grid.spacing(), std::sqrt(tau));
  QV_ASSIGN_OR_RETURN(const double d1u, fd9_derivative(f, kFd9D1, 1, x, eps));
  QV_ASSIGN_OR_RETURN(const double d2u, fd9_derivative(f, kFd9D2, 2, x, eps));
  QV_ASSIGN_OR_RETURN(const double d3u, fd9_derivative(f, kFd9D3, 3, x, eps));
  return high_order_corrected(base, tau, c, d1u, d2u, d3u);
}

Status Diffusion6thChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                        ScratchPool<double>&) const {
  return parallel_apply_into_1d(*this, tau, src, dst);
}

}  // namespace quorvane
