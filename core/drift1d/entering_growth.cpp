#include "drift1d/entering_growth.hpp"

#include <cmath>
#include <limits>
#include <span>

#include "foundation/characteristic.hpp"

namespace quorvane {

Status check_entering_growth(const ShiftChernoff1D& kernel, double t, const GridFn1D<double>& u) {
  const Grid1D<double>& grid = kernel.grid;
  if (grid.boundary.tag != BoundaryTag::Linear || u.values.size() != grid.n) return ok_status();
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  QV_ASSIGN_OR_RETURN(const EndLines b, coefficient_lines(n, h, [&kernel](std::size_t j) {
                        return kernel.drift_at_node(j);
                      }));
  QV_ASSIGN_OR_RETURN(const EndLines c, coefficient_lines(n, h, [&kernel, &grid](std::size_t j) -> Result<double> {
                        const double x = grid.node(j);
                        return kernel.coeffs ? kernel.coeffs->eval(2, x) : Result<double>(kernel.c(x));
                      }));
  const std::span<const double> v(u.values);
  double size = 0.0;
  for (double x : v) size = std::fmax(size, std::fabs(x));
  const EndLines data = end_lines(h, h * static_cast<double>(n - 1), v[0], v[1], v[2], v[n - 1], v[n - 2], v[n - 3]);
  // log of the largest double, and the margin by which a prediction must
  // exceed it.
  constexpr double kLogMax = 709.782712893384;
  constexpr double kMargin = 20.0;
  for (const bool high : {false, true}) {
    const double be = high ? b.hi_value : b.lo_value;
    if (!(high ? be > 0.0 : be < 0.0)) continue;  // no data enter there
    const double g = high ? b.hi_slope : b.lo_slope;
    const double ce = high ? c.hi_value : c.lo_value;
    const double gc = high ? c.hi_slope : c.lo_slope;
    // The larger real part of the eigenvalues of [[ce, be], [gc, g + ce]].
    const double disc = g * g + 4.0 * be * gc;
    const double rate = ce + 0.5 * (g + (disc > 0.0 ? std::sqrt(disc) : 0.0));
    if (!(rate > 0.0) || !std::isfinite(rate)) continue;
    const double ue = high ? data.hi_value : data.lo_value;
    const double pe = high ? data.hi_slope : data.lo_slope;
    const double carried = std::fmax(std::fmax(0x1p-52 * size, std::fabs(ue)), std::fabs(pe * be) / rate);
    if (!(carried > 0.0)) continue;
    if (std::log(carried) + rate * t > kLogMax + kMargin)
      return Err(CoreError::domain_violation(kEnteringOverflow, std::numeric_limits<double>::infinity()));
  }
  return ok_status();
}

}  // namespace quorvane
