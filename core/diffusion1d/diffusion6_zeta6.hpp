// Richardson rung over the zeta-4 rung: W = 16, D = 15 (see diffusion4_zeta4.hpp
// for the step and its error contract).  9 base steps per call; 6 pool
// buffers out at once.
#pragma once

#include "diffusion1d/diffusion4_zeta4.hpp"

namespace quorvane {

struct Diffusion6thZeta6Chernoff {
  Diffusion4thZeta4Chernoff inner{};
  Grid1D<double> grid{};

  static Diffusion6thZeta6Chernoff unit(const Grid1D<double>& grid, bool chebyshev = false);

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 6; }

  // See diffusion4_zeta4.hpp for how the bound was found.
  static constexpr double kMaxStepRatio = 3.743;
  Status check_step_ratio(double tau) const {
    return check_zeta_step_ratio("zeta-6 rung", kMaxStepRatio, tau, grid, inner.base.a_norm_bound);
  }
};

}  // namespace quorvane
