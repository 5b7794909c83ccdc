// Richardson rung over the zeta-6 rung: W = 64, D = 63 (see diffusion4_zeta4.hpp
// for the step and its error contract).  27 base steps per call, each
// sampling its source through the Chebyshev interpolant with 64 intervals;
// 9 pool buffers out at once.
#pragma once

#include "diffusion1d/diffusion6_zeta6.hpp"

namespace quorvane {

struct Diffusion8thZeta8Chernoff {
  Diffusion6thZeta6Chernoff inner{};
  Grid1D<double> grid{};

  // Unit diffusion with the base step sampling through Chebyshev (m = 64).
  static Diffusion8thZeta8Chernoff unit(const Grid1D<double>& grid);

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 8; }

  // See diffusion4_zeta4.hpp for how the bound was found.
  static constexpr double kMaxStepRatio = 5.287;
  Status check_step_ratio(double tau) const {
    return check_zeta_step_ratio("zeta-8 rung", kMaxStepRatio, tau, grid, inner.inner.base.a_norm_bound);
  }
};

}  // namespace quorvane
