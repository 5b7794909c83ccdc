// Coupled pair factors: exp(tau L_pair) for two neighbouring axes (j, k = j+1)
// of a tensor-train state, L_pair = c_j Delta_j + c_k Delta_k + 2 r D_j D_k
// (Delta the periodic second difference, D the periodic central difference of
// each axis), applied exactly in two-dimensional Fourier space.  The two
// cores are contracted, transformed, multiplied by the symbol, transformed
// back and split again by a truncated singular value decomposition (a
// column-pivoted QR that drops a remainder below a hundredth of the cut, then
// one-sided Jacobi), so a pair factor changes the bond rank between them.
// The split keeps the directions above eps times the largest singular value
// and never those at the rounding level of the pair (2^-52 times its norm),
// which have no singular vector to rounding: so it reproduces the product to
// rounding at every eps, and eps = 0 or a negative eps gives the split of an
// eps at the rounding level (1e-15) to rounding.
//
// Error contract:
//   pair_expsym     DomainViolation (value 0) kPairBlockNotSpd when the block
//                   [[c_j, r], [r, c_k]] is not positive definite;
//   apply_pair_factor DomainViolation (value = length of E) "apply_pair_factor:
//                   expsym length != n_j * n_k"; the state is untouched on failure.
//                   Besides, the interrupt of the poll, ticked as every pass
//                   goes (the contraction, the four transforms, the pivoted
//                   QR, the Jacobi rotations, the new cores), so that two
//                   polls are at most about one poll's work apart; the cores
//                   are then left scaled or half replaced.
// Work arrays whose size does not fit a size_t throw std::bad_alloc before
// allocating (MemoryError in Python), like any failed allocation; cores j
// and k may then be left scaled by powers of two (the evolvers step a copy
// of the state, which they drop).
//
// Scale: the pair is transformed and split on its two cores brought near
// unit size by powers of two (tt_scale_exponent), which go into the
// exponent of the train kept as cores * 2^exponent (tt_scale.hpp); so s times
// the pair gives s times the result (bit for bit for a power of two s), the
// split's thresholds are relative to the pair's size, and core j (U Sigma)
// stays finite whatever the pair's norm.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "tensor_train/tt_state.hpp"

namespace quorvane {

inline constexpr const char* kPairBlockNotSpd =
    "the pair block [[c_j, r], [r, c_k]] is not positive definite (c_j*c_k <= r^2)";

// E[i*n_k + l] = exp(tau (c_j lambda^j_i + c_k lambda^k_l - 2 r mu^j_i mu^k_l)),
// n_j and n_k the mode sizes of cores j and k.
Result<std::vector<double>> pair_expsym(const std::vector<TtCore>& cores, std::size_t j, std::size_t k, double c_j,
                                        double c_k, double r, double tau, double h_j, double h_k);

// Multiplies the represented array on axes j and k = j+1 by the factor E and
// truncates their bond relative to its largest singular value (eps); core j
// becomes U Sigma (r_l x n_j x r), core k the first r right singular vectors
// (r x n_k x r_r), r >= 1.  The powers of two taken out of the two cores are
// added to `exponent`.
Status apply_pair_factor(std::vector<TtCore>& cores, std::size_t j, std::size_t k, const std::vector<double>& E,
                         double eps, long long& exponent, WorkPoll& poll);

}  // namespace quorvane
