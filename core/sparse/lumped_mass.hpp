// Lumped-mass evolution: M u' = -K u with a diagonal mass M = D = diag(m) and a
// symmetric stiffness operator K, meant to be positive semidefinite (an
// indefinite K is evolved exactly too: the Chebyshev interval reaches down
// to a lower bound of A^'s spectrum).  With d_i = sqrt(m_i)
// the congruence A^ = D^-1/2 K D^-1/2 is again a sparse symmetric matrix,
// similar to D^-1 K, and
//     exp(-t D^-1 K) = D^-1/2 exp(-t A^) D^1/2,
// so many right-hand sides evolve at once on the batched Krylov driver with
// A^ as the operator; no dense matrix is formed.
//
// Error contract (DomainViolation, in this order):
//   lumped_congruence
//     masses.len() != K.n()            "m_diag does not hold one mass per row"                  value = the length
//     a mass not finite and > 0        "every mass in m_diag must be finite and > 0"    value = the first such mass
//     an entry K_ij / (d_i d_j) not finite (the division overflows)
//                                      "the result is not finite (overflow from finite input)" value = the entry
//   mass_lumped_evolve: the above, then
//     tol not finite and > 0           "tol must be finite and > 0"  value = tol
//     the batched driver's errors (graph_batched.hpp; n = 0 gives "the block has N = 0 rows; an evolution needs at least 1")
//     and the engine errors of the path (graph_krylov.hpp);
//     a non-finite input value                    "all values must be finite (no NaN/Inf)"
//     (from the engine), a result beyond the double range from finite input
//                                                  "the result is not finite (overflow from finite input)"
#pragma once

#include <cstdint>
#include <span>

#include "foundation/keyword_options.hpp"
#include "foundation/result.hpp"
#include "graph/laplacian.hpp"
#include "sparse/symmetric_operator.hpp"

namespace quorvane {

// A^ with K's sparsity pattern (row pointers and column indices copied, each
// row in K's order) and entries K_ij / (d_i * d_j), kind GeneralSymmetric,
// with its own Gershgorin bound.  O(nnz).
Result<LaplacianHandle<double>> lumped_congruence(const SymmetricOperator& k, std::span<const double> masses);

// dst_cols = exp(-t D^-1 K) src_cols for each column of a column-contiguous
// block (column c at c*n .. c*n + n - 1; src and dst of equal length, a
// multiple of n).  t is already checked finite and >= 0.  The columns run on
// the batched driver's workers; dst is written only on success.  Each column
// is brought to unit size, evolved by the step's scaled entry, divided by
// D^1/2 and multiplied by its power once, at the end: s v gives s times the
// result of v wherever that is a double, also where exp(-t A^) D^1/2 v of
// the unit-size column lies below the doubles.
Status mass_lumped_evolve(const SymmetricOperator& k, std::span<const double> masses, const ExpmvPath& path,
                          double tol, std::span<const double> src_cols, double t, std::span<double> dst_cols);

}  // namespace quorvane
