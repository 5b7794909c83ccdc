// The Crank-Nicolson (Cayley) factor of free Schrödinger evolution on a
// uniform grid, shared by both Schrödinger steppers:
//
//     y = (I - irT)^{-1} (I + irT) w,
//
// T the n x n second-difference matrix (-2 on the diagonal, 1 beside it, zero
// values outside the grid), r real of either sign.  The map is unitary for
// every r.  It is solved as one complex tridiagonal system by Thomas
// elimination without pivoting: I - irT has Hermitian part I (and for the
// scaled form below, -iT is a multiple of a definite matrix), so no pivot
// vanishes, and the system's condition number stays below about
// 4/lambda_min(-T) however large |r| is.  (Eliminating the imaginary part
// instead, through I + r^2 T^2, squares that condition number and loses the
// norm at large r.)
//
// For |r| <= kCayleyScaleAbove the rows are formed as written, with
// d = 1 + 2ir and a = -ir; beyond it every row is divided by r, that is
// (eps I - iT) y = (eps I + iT) w with eps = 1/r, so that neither the pivots'
// squared moduli nor the right-hand side can overflow; an r that has
// overflowed to +-inf gives eps = 0 and y = -w, the limit of the map.
//
// Complex arithmetic is that of complex_pair.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "foundation/complex_pair.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// Above this |r| the rows are scaled by 1/r (the unscaled pivots reach about
// 3|r|, whose squared modulus must stay finite).
inline constexpr double kCayleyScaleAbove = 1e150;

inline constexpr const char* kCayleyPivotMessage = "SchrödingerChernoffComplex::thomas_solve: zero pivot";

// Everything of the solve that depends on r but not on w: the rows' entries
// and the elimination (multipliers c'_j, c'_{n-1} = 0, and pivots m_j).
struct CayleyFactors {
  Cplx lhs_off;   // off-diagonal of the left-hand matrix
  Cplx rhs_diag;  // diagonal and off-diagonal of the right-hand matrix
  Cplx rhs_off;
  std::vector<Cplx> multiplier;
  std::vector<Cplx> pivot;
};

// The factors of ratio r for n >= 2 nodes; `out`'s vectors are resized to n
// (their capacity is reused).  A pivot that is not finite (only a NaN r
// produces one) fails with DomainViolation kCayleyPivotMessage, value 0.0.
Status prepare_cayley(std::size_t n, double r, CayleyFactors& out);

// y = (I - irT)^{-1} (I + irT) w with prepared factors; w, b (the right-hand
// side, work) and y have the factors' n entries; y must not overlap w or b.
// Cannot fail and does not allocate.
void apply_cayley(const CayleyFactors& factors, std::span<const Cplx> w, std::span<Cplx> b, std::span<Cplx> y);

}  // namespace quorvane
