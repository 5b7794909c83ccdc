// Truncated-exponential Chernoff step for 1-D diffusion d_t u = d_x(a(x) d_x u).
//
// One step applies the degree-4 Taylor polynomial of exp(tau*L),
//   F(tau) u = u + tau L u + tau^2/2 L^2 u + tau^3/6 L^3 u + tau^4/24 L^4 u,
// with L the three-point divergence-form stencil (coefficient at the cell
// midpoints).  Neighbours outside the grid are sampled from the grid function
// through GridFn1D sampling, so the grid's boundary policy decides the
// boundary treatment.  The polynomial is stable only under a CFL condition
// against a declared bound of ||a||_inf, which every step checks first.
//
// Errors (all before any work, dst untouched):
//   tau NaN, infinite or negative        DomainViolation "tau must be finite and >= 0"
//   a_norm_bound not finite or <= 0      DomainViolation "a_norm_bound must be finite and > 0"
//   2*tau*a_norm_bound >= dx^2           CflViolated {tau, dx^2, a_norm_bound}
// A sampling error (e.g. Unsupported for the Linear interpolation kind) ends
// the step; dst may then be partly written.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "chernoff.hpp"
#include "coeff.hpp"
#include "grid_fn.hpp"
#include "result.hpp"
#include "scratch_pool.hpp"

namespace quorvane {

// The checks shared by the truncated-exponential steps, in their fixed order:
// tau, the bound, then the CFL condition
//   (tau_factor*tau)*a_norm_bound < dx2_factor*(dx*dx), strict,
// whose violation carries tau, dx*dx and the bound; last, a source whose
// length differs from its grid's n (the sampler reads grid.n values) is
// refused with DomainViolation "values.len() must equal grid.n".
Status truncated_exp_checks(double tau, double a_norm_bound, const GridFn1D<double>& src,
                            double tau_factor, double dx2_factor);

// Node i + offset of src: read directly inside [0, n), otherwise src sampled
// at position x (the caller passes the position of that neighbour).
Result<double> stencil_neighbour(const GridFn1D<double>& src, std::size_t i, std::ptrdiff_t offset,
                                 double x);

// dst = L src at every node (dst has src's length; node positions from src's
// grid).  The neighbours u_{-1} and u_n are src sampled at x_0 - dx and
// x_{n-1} + dx.  a is called at the right midpoint, then the left one.
Status divergence_stencil_into(PlainCoeff a, const GridFn1D<double>& src,
                               std::vector<double>& dst, double dx);

// Wraps a work vector as a grid function on grid without copying it; the
// vector is moved back when the view goes out of scope.
class BorrowedGridFn {
 public:
  BorrowedGridFn(const Grid1D<double>& grid, std::vector<double>& values)
      : owner_(values), fn_{grid, std::move(values)} {}
  ~BorrowedGridFn() { owner_ = std::move(fn_.values); }
  BorrowedGridFn(const BorrowedGridFn&) = delete;
  BorrowedGridFn& operator=(const BorrowedGridFn&) = delete;
  const GridFn1D<double>& fn() const { return fn_; }

 private:
  std::vector<double>& owner_;
  GridFn1D<double> fn_;
};

// The four work vectors of a truncated-exponential step: B1..B4 = L^k u.
// take() fills them from the pool, give_back() returns them emptied.
struct TaylorPowers {
  std::vector<double> b[4];
  void take(ScratchPool<double>& pool, std::size_t n);
  void give_back(ScratchPool<double>& pool);
};

// One application of a divergence-form stencil (src -> dst, spacing dx).
using StencilPass = Status (*)(PlainCoeff a, const GridFn1D<double>& src,
                               std::vector<double>& dst, double dx);

// Takes the four work vectors from pool and fills B1 = L u, B2 = L B1,
// B3 = L B2, B4 = L B3 with the stencil L, each pass on src's grid with its
// spacing dx.  The first failing pass ends the sequence with its error, and
// the vectors are then already given back.
Status taylor_power_passes(StencilPass stencil, PlainCoeff a, const GridFn1D<double>& src,
                           ScratchPool<double>& pool, TaylorPowers& powers);

struct TruncatedExpDiffusionChernoff {
  Grid1D<double> grid;        // the grid the kernel was built for
  PlainCoeff a = nullptr;     // diffusion coefficient, evaluated at cell midpoints
  double a_norm_bound = 1.0;  // declared bound of ||a||_inf, used by the CFL check

  // Unit diffusion on grid: a = coef_one, bound 1.
  static TruncatedExpDiffusionChernoff unit(const Grid1D<double>& grid) { return {grid, &coef_one, 1.0}; }

  // dst = F(tau) src.  Spacing and node positions come from src's grid; dst's
  // values are resized to n and overwritten, its grid is kept; src and dst are
  // distinct.  Takes four vectors of length n from pool and gives them back.
  // Cost: four stencil passes and five samplings per node.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;

  std::size_t order() const { return 2; }
};

}  // namespace quorvane
