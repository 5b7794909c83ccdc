// Rounding of a tensor-train state: one left-to-right pass over the bonds that
// truncates each bond by a singular value decomposition of the left unfolding.
//
// Per bond k (between core k and core k+1), with A the left unfolding of core
// k (m = r_left*n rows, R = r_right columns):
//   1. the triangular factor of a Householder QR of A is orthogonalised by
//      one-sided Jacobi, accumulating the right singular vectors V; sigma are
//      the rotated column norms (for m < R the m columns of A^T are
//      orthogonalised instead, and the rotated columns give V);
//   2. sigma is sorted descending (stable), the rank r is the number of
//      sigma'_i > eps * sigma'_0 (strictly), at least 1;
//   3. core k becomes A U / sigma' (U the first r sorted columns of V; a column
//      with sigma' <= 1e-30 sigma'_0 is set to 0) and diag(sigma') U^T moves
//      into core k+1.  For m < R a direction at the rounding level of A (one
//      the Jacobi leaves unrotated, sigma <= 2^-52 |A|) has no singular
//      vector: its columns of U and core k are 0, so the rounding reproduces
//      the train to rounding at every eps.
// The truncation is relative per bond; there is no right-to-left
// pre-orthogonalisation and no global error budget.  Singular values are
// accurate to about 1e-16 * sigma_max, so any eps down to about 1e-14 is
// honoured.  A negative eps keeps every singular value (the rank of every
// bond whose largest singular value is positive stays as it was).
//
// Scale: every bond is decomposed on its two cores brought near unit size
// by powers of two (tt_scale_exponent), so no norm over- or underflows and
// every threshold is relative: s times a train rounds to s times its rounding
// (bit for bit for a power of two s).  The powers taken out are not put back
// into the cores but added to `exponent`, the power of two of a train kept as
// cores * 2^exponent (tt_scale.hpp): the rounded train is then finite whatever
// its norm, and the evolvers decide at the end whether the array it represents
// fits the doubles.  Cores 0 .. d-2 end with orthonormal columns, so the last
// core carries the train's norm.
//
// The only failure is the interrupt of `poll` (a WorkPoll; NoWorkPoll for a
// rounding that runs to its end), ticked once per row or column pair of the
// bond's passes; the cores are then left half rounded (the evolvers round a
// copy of the state).  Bond ranks never grow, mode sizes never change.  Work
// arrays are allocated per bond.  Cost per bond
// O(m R^2 + R^3 * sweeps + r R n' R').
#pragma once

#include <vector>

#include "foundation/result.hpp"
#include "tensor_train/tt_state.hpp"

namespace quorvane {

template <class Poll>
Status tt_round(std::vector<TtCore>& cores, double eps, long long& exponent, Poll& poll);

// The rounding of a train held as plain cores: runs to its end, and puts the
// power of two taken out back into the last core (rounded once).  A train
// whose rounded last core leaves the doubles gets inf or 0 entries there.
void tt_round(std::vector<TtCore>& cores, double eps);

}  // namespace quorvane
