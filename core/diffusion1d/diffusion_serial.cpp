/*
 * Runs the generic serial diffusion step for the plain and dual configurations, correction
 * included. The double form copies src's grid into dst and writes dst's values. The dual form
 * lifts each source value to a dual with zero derivative, steps in work's buffers, and keeps only
 * the derivative parts.
 */
#include "diffusion1d/diffusion_serial.hpp"

#include <algorithm>

namespace quorvane {

Status DiffusionChernoff::apply_into_serial(const GridFn1D<double>& src, double tau, GridFn1D<double>& dst) const {
  dst.grid = src.grid;
  return serial_diffusion_step(coeffs, grid, src, tau, SerialCorrection::Include, dst.values);
}

Status DiffusionChernoffDual::apply_into_serial(std::span<const double> src, double tau, std::vector<double>& derivs,
                                                DualStepWork& work) const {
  QV_TRY(check_step_tau(tau));
  work.source.grid = grid;
  work.source.values.resize(src.size());
  std::transform(src.begin(), src.end(), work.source.values.begin(), [](double v) { return lit<Dual<double>>(v); });
  const Status st = serial_diffusion_step(coeffs, grid, work.source, tau, SerialCorrection::Include, work.result);
  if (!st.ok()) {
    // A failed step leaves derivs empty rather than stale.
    derivs.clear();
    return st;
  }
  derivs.resize(work.result.size());
  std::transform(work.result.begin(), work.result.end(), derivs.begin(),
                 [](const Dual<double>& v) { return v.derivative; });
  return ok_status();
}

}  // namespace quorvane
