/*
 * Checks the step ratio r = 2·sqrt(a_norm_bound·τ)/h against an upper or lower bound, and runs the
 * zeta-4 rung as a Richardson combination of three fourth-order base steps.
 */
#include "diffusion1d/diffusion4_zeta4.hpp"

namespace quorvane {

Status check_zeta_step_ratio(const char* step, double max_ratio, double tau, const Grid1D<double>& grid,
                             double a_norm_bound) {
  const double h = grid.spacing();
  // For example a_norm_bound = 1, τ = 0.01, h = 0.1 gives r = 2·0.1/0.1 = 2, within 2.675; the
  // error reports h² rather than h.
  if (2.0 * std::sqrt(a_norm_bound * tau) / h <= max_ratio) return ok_status();
  return Err(CoreError::cfl_step_ratio(step, tau, h * h, a_norm_bound, max_ratio));
}

Status check_zeta_step_ratio_at_least(const char* step, double min_ratio, double tau, const Grid1D<double>& grid,
                                      double a_norm_bound) {
  const double h = grid.spacing();
  if (2.0 * std::sqrt(a_norm_bound * tau) / h >= min_ratio) return ok_status();
  return Err(CoreError::cfl_step_ratio_min(step, tau, h * h, a_norm_bound, min_ratio));
}

Diffusion4thZeta4Chernoff Diffusion4thZeta4Chernoff::unit(const Grid1D<double>& grid, bool chebyshev) {
  Diffusion4thChernoff base = Diffusion4thChernoff::unit(grid);
  if (chebyshev) base = base.with_chebyshev_sampling(64);
  return {base, grid};
}

Status Diffusion4thZeta4Chernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                             ScratchPool<double>& pool) const {
  // W = 4, D = 3, so dst = (4·y2 − y1)/3 and a constant c stays (4c − c)/3 = c.
  return richardson_step(base, 4.0, 3.0, grid, tau, src, dst, pool);
}

}  // namespace quorvane
