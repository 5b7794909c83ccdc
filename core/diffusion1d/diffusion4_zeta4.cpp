#include "diffusion1d/diffusion4_zeta4.hpp"

namespace quorvane {

Diffusion4thZeta4Chernoff Diffusion4thZeta4Chernoff::unit(const Grid1D<double>& grid, bool chebyshev) {
  Diffusion4thChernoff base = Diffusion4thChernoff::unit(grid);
  if (chebyshev) base = base.with_chebyshev_sampling(64);
  return {base, grid};
}

Status Diffusion4thZeta4Chernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                             ScratchPool<double>& pool) const {
  return richardson_step(base, 4.0, 3.0, grid, tau, src, dst, pool);
}

}  // namespace quorvane
