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

#include "foundation/chernoff.hpp"
#include "foundation/coeff.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// Node i + offset of src: read directly inside [0, n), otherwise src sampled
// at local coordinate r (the caller passes that neighbour's, sample.hpp).
Result<double> stencil_neighbour(const GridFn1D<double>& src, std::size_t i, std::ptrdiff_t offset,
                                 double r);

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
struct TaylorPowers {
  std::vector<double> b[4];
  void give_back(ScratchPool<double>& pool);
};

// One application of a divergence-form stencil (src -> dst, spacing dx).
using StencilPass = Status (*)(PlainCoeff a, const GridFn1D<double>& src,
                               std::vector<double>& dst, double dx);

// The CFL condition of one stencil: (tau_factor*tau)*a_norm_bound < dx2_factor*(dx*dx).
struct TruncatedExpCfl {
  double tau_factor;
  double dx2_factor;
};

// The part of a truncated-exponential step before its combination, in the
// fixed order: the checks (tau; the bound; the strict CFL condition, whose
// violation carries tau, dx*dx and the bound and states the condition with
// the stencil's two factors; last a source whose length
// differs from its grid's n, refused with the length form of DomainViolation
// "src has 7 values; the grid has n = 8 nodes" because the sampler reads
// grid.n values),
// then four vectors of length n from pool filled with B1 = L u, B2 = L B1,
// B3 = L B2, B4 = L B3, each pass on src's grid with its spacing.  The first
// failing pass ends it with its error; the vectors are then released, not
// given back.
Status truncated_exp_powers(double tau, PlainCoeff a, double a_norm_bound, TruncatedExpCfl cfl, StencilPass stencil,
                            const GridFn1D<double>& src, ScratchPool<double>& pool, TaylorPowers& powers);

// Fields of the truncated-exponential kernels K.
template <class K>
struct TruncatedExpFields {
  Grid1D<double> grid;        // the grid the kernel was built for
  PlainCoeff a = nullptr;     // diffusion coefficient, evaluated at cell midpoints
  double a_norm_bound = 1.0;  // declared bound of ||a||_inf, used by the CFL check

  // Unit diffusion on grid: a = coef_one, bound 1.
  static K unit(const Grid1D<double>& grid) {
    K k;
    k.grid = grid;
    k.a = &coef_one;
    k.a_norm_bound = 1.0;
    return k;
  }

  std::size_t order() const { return 2; }
};

struct TruncatedExpDiffusionChernoff : TruncatedExpFields<TruncatedExpDiffusionChernoff> {
  // dst = F(tau) src.  Spacing and node positions come from src's grid; dst's
  // values are resized to n and overwritten, its grid is kept; src and dst are
  // distinct.  Takes four vectors of length n from pool and gives them back
  // (releases them on a failure).  Cost: four stencil passes and five
  // samplings per node.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;
};

}  // namespace quorvane
