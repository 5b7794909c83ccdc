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

  // Step bounds on r = 2·sqrt(a·τ)/h (a the coefficient bound, h the grid
  // spacing), from the spectral radius of the one-step matrix (the step
  // applied to unit vectors) on grids of 4 to 4097 nodes with the reflect,
  // zero, periodic and linear policies.  Small steps amplify through the
  // sampling: as r -> 0 every base step tends to the round trip grid ->
  // septic values at the 65 Chebyshev points -> degree-64 polynomial ->
  // grid, which does not reproduce the grid values.  On 10 to 200 nodes the
  // radius exceeds 1 below r = 0.59 at most (129 nodes, periodic; radii up
  // to 1.7 as r shrinks); on some grids of 2000 to 3000 nodes the growth reaches
  // further: on 2049 nodes the radius is 1.08 at r = 1.5 (periodic) and
  // 1.008 at r = 1.25 (zero), 1 from r = 2.  Hence the lower bound 2.5.
  // Large steps amplify the sawtooth as in the other rungs, from r = 5.197 at
  // the least (41 nodes), hence the upper bound 5.  Between the bounds the
  // radius is 1 to rounding on every grid measured.
  static constexpr double kMinStepRatio = 2.5;
  static constexpr double kMaxStepRatio = 5.0;
  Status check_step_ratio(double tau) const {
    const double a = inner.inner.base.a_norm_bound;
    QV_TRY(check_zeta_step_ratio_at_least("zeta-8 rung", kMinStepRatio, tau, grid, a));
    return check_zeta_step_ratio("zeta-8 rung", kMaxStepRatio, tau, grid, a);
  }
};

}  // namespace quorvane
