// Expmv step for 1-D diffusion d_t u = d_x(a(x) d_x u).
//
// One step is u <- exp(tau*L) u for the conservative three-point operator
//   (L u)_i = ( a(x_i + dx/2)*(u_{i+1} - u_i) - a(x_i - dx/2)*(u_i - u_{i-1}) ) / dx^2
// with zero flux at both ends (the missing neighbours u_{-1}, u_n are replaced
// by u_0, u_{n-1}); the grid's boundary policy and interpolation kind are not
// consulted.  The exponential is a scaled truncated Taylor series whose degree
// m and sub-step count s come from expmv_params(norm_bound, tau), so the step
// has no fixed convergence order: order() reports 2^32 - 1.
//
// Errors (before any work, dst untouched):
//   tau NaN, infinite or negative        DomainViolation "tau must be finite and >= 0"
//   fewer than 3 values                  DomainViolation "expmv requires >= 3 grid points"
//   norm_bound*tau beyond the table      DomainViolation of expmv_params
// Coefficient values are not checked; a result that is not finite fails with
// the NanInf error of check_all_finite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/chernoff.hpp"
#include "diffusion1d/diffusion4.hpp"
#include "foundation/expmv.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// Checks of one expmv step, in their fixed order: tau, then the size.
Status expmv_step_checks(double tau, std::size_t n);

// s sub-steps of degree m of the zero-flux Taylor series, in place on v
// (length n >= 3).  face_right[i] = a(x_i + dx/2), face_left[i] = a(x_i - dx/2).
// term and z are work vectors of length n; their contents on entry do not matter.
// An interrupt is polled between sub-steps (a step may have billions of them);
// when it stops the loop, v holds a partial result.
Status expmv_zero_flux_substeps(const std::vector<double>& face_right,
                              const std::vector<double>& face_left, double dx_squared,
                              double tau_sub, ExpmvParams params, std::vector<double>& v,
                              std::vector<double>& term, std::vector<double>& z);

struct DiffusionExpmvChernoff {
  // Supplies the coefficient a in force (its override if present, else its
  // own function a) and the grid from which dx is taken; a', a'' and the
  // sampling options are not used by this step.
  Diffusion4thChernoff base;
  Grid1D<double> grid;    // the grid of the state the step is applied to
  double norm_bound = 0;  // upper bound of ||L||_inf; 4/dx^2 for a == 1

  // Unit diffusion on grid: base = Diffusion4thChernoff::unit(grid),
  // norm_bound = 4/dx^2 with dx = (xmax - xmin)/(n - 1).
  static DiffusionExpmvChernoff unit(const Grid1D<double>& grid);

  // dst = exp(tau*L) src.  src: n values (n >= 3); dst: its values become n
  // values, its grid is not changed; src and dst are distinct.  Takes five
  // vectors of length n from pool and gives them back emptied.  Cost: 2n
  // evaluations of a per step (the face values are computed once and reused
  // by all s*m operator applications), plus s*m passes of O(n).  A failing
  // coefficient closure ends the step with its error before dst is written.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;

  std::size_t order() const { return 4294967295u; }
};

}  // namespace quorvane
