/*
 * Builds the zeta-8 rung over a zeta-6 rung whose base samples through Chebyshev, and steps it by
 * richardson_step with W = 64, D = 63.
 */
#include "diffusion1d/diffusion8_zeta8.hpp"

namespace quorvane {

Diffusion8thZeta8Chernoff Diffusion8thZeta8Chernoff::unit(const Grid1D<double>& grid) {
  return {Diffusion6thZeta6Chernoff::unit(grid, true), grid};
}

Status Diffusion8thZeta8Chernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                             ScratchPool<double>& pool) const {
  return richardson_step(inner, 64.0, 63.0, grid, tau, src, dst, pool);
}

}  // namespace quorvane
