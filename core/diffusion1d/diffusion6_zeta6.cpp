/*
 * Builds the zeta-6 rung over a zeta-4 rung made by its unit function, and steps it by
 * richardson_step with weights 16 and 15.
 */
#include "diffusion1d/diffusion6_zeta6.hpp"

namespace quorvane {

Diffusion6thZeta6Chernoff Diffusion6thZeta6Chernoff::unit(const Grid1D<double>& grid, bool chebyshev) {
  return {Diffusion4thZeta4Chernoff::unit(grid, chebyshev), grid};
}

Status Diffusion6thZeta6Chernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                             ScratchPool<double>& pool) const {
  return richardson_step(inner, 16.0, 15.0, grid, tau, src, dst, pool);
}

}  // namespace quorvane
