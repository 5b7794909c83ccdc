// Exponential of a small symmetric tridiagonal matrix: the k x k Lanczos
// matrix T_k (k <= 18), by Padé [13/13] approximation with scaling and
// squaring on fixed 18 x 18 arrays that live on the stack.
//
// Error contract: the only failure is a near-singular pivot of the LU inverse
// of the Padé denominator, DomainViolation "a small matrix of the step is near-singular"
// (value 0).  Non-finite input is not detected.
#pragma once

#include <array>
#include <cstddef>

#include "foundation/result.hpp"

namespace quorvane {

inline constexpr std::size_t kSmallDim = 18;
using Small18 = std::array<double, kSmallDim * kSmallDim>;  // row-major
using Coef18 = std::array<double, kSmallDim>;

// E = exp(-tau * T) where T holds, in its leading k x k block, the tridiagonal
// matrix with diagonal alpha[0..k-1] and off-diagonals beta[1..k-1] (beta[0] is
// not read), and zeros elsewhere.  0 <= k <= 18.
Result<Small18> expm_small_dense(const Coef18& alpha, const Coef18& beta, double tau, std::size_t k);

// Q^-1 by LU with partial pivoting (the last row holding the largest
// magnitude of the column is the pivot).
Result<Small18> mat_inv_lu(Small18 q);

// Scaling exponent s of the Padé step for the norm nu: 0 when nu <= theta_13,
// else the smallest s >= 1 with nu <= theta_13 * 2^s, at most 63.
int pade13_scaling(double nu);

// C = A * B (each row accumulated over j in order) and C = c*A + d*B
// (evaluated entry by entry as B*d + A*c).
void small_product(const Small18& a, const Small18& b, Small18& c);
void small_combination(double c, const Small18& a, double d, const Small18& b, Small18& out);

}  // namespace quorvane
