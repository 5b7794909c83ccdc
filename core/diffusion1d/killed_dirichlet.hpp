// Crank–Nicolson (Cayley) step for d_t u = a(x) u'' + b(x) u' with killed nodes.
//
// Killed (absorbing) nodes keep their values, and every other node is coupled
// to them, and to the missing neighbours beyond both ends, as if their value
// were 0.  One step is
//   dst = (I - (tau/2) L)^{-1} (I + (tau/2) L) src,
// with L the central-difference generator a*u'' + b*u' on the kernel's grid
// (rows of killed nodes are zero).  The tridiagonal system is assembled row by
// row and solved by Thomas elimination without pivoting.
//
// Errors:
//   tau NaN, infinite or negative   DomainViolation "tau must be finite and >= 0"
//   src shorter than the grid       DomainViolation "the source does not hold one value per grid node"
//   a failing coefficient closure   its own error
//   tau·|a(x)|/h² >= 2^53 at a node that is not killed
//                                   StepOutOfRange kCayleyPrecisionLost, value tau
//   a pivot exactly 0.0             DomainViolation "a 1 x 1 block of the step is singular (det = 0)", value 0
// On error dst is not written.
//
// The precision limit: a row's diagonal is 1 + tau·a/h² (in I - (tau/2)L) and
// 1 - tau·a/h² (in I + (tau/2)L).  From tau·a/h² = 2^53 on the identity falls
// below half a unit in the last place of the generator part and is rounded
// away: both matrices become ∓(tau/2)L, the step computes -I on the free
// nodes for every larger tau and no longer depends on tau or on the equation.
// Below the limit the identity is kept exactly and the step is computed to
// the accuracy of an ordinary one, however large tau/h² is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/coeff.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// Solves the tridiagonal system with sub-diagonal lower[k] = M(k, k-1)
// (k >= 1), diagonal diag and super-diagonal upper[k] = M(k, k+1) (k < n-1)
// for rhs into x.  c_prime and d_prime are work vectors.  All vectors have
// length n >= 1.  Each pivot is inverted first and then multiplied.
Status thomas_solve(const std::vector<double>& lower, const std::vector<double>& diag,
                    const std::vector<double>& upper, const std::vector<double>& rhs,
                    std::vector<double>& c_prime, std::vector<double>& d_prime,
                    std::vector<double>& x);

inline constexpr const char* kCayleyPrecisionLost =
    "Crank-Nicolson step loses all precision (need tau*a/h^2 < 2^53), tau";

struct KilledDirichletChernoff {
  Grid1D<double> grid;               // only xmin, xmax and n are used
  std::vector<std::size_t> killed;   // strictly ascending node indices < grid.n
  CoeffFn a;                         // diffusion coefficient
  CoeffFn b;                         // drift coefficient

  // Validates the killed-node list (strictly ascending, inside the grid).
  static Result<KilledDirichletChernoff> create(const Grid1D<double>& grid,
                                                std::vector<std::size_t> killed, CoeffFn a,
                                                CoeffFn b);

  bool is_killed(std::size_t i) const {
    return std::binary_search(killed.begin(), killed.end(), i);
  }

  // dst = one Cayley step of src.  src: at least grid.n values (the first n
  // are read); dst: its first min(n, len) values are written, its length and
  // grid are kept.  Takes seven vectors of length n from pool and gives them
  // back.  O(n) time, two coefficient calls per node that is not killed (a,
  // then b); a failing coefficient ends the step with its error.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;

  // Crank–Nicolson is second order in tau.
  std::size_t order() const { return 2; }
};

}  // namespace quorvane
