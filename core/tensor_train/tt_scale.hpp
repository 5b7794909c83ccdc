// Power-of-two scaling of core data, so that the tensor-train operations give
// s times their result for s times their data at every magnitude.
//
// Every operation of this folder is linear in the data, or (the roundings)
// homogeneous: a truncated SVD of s*A is s times that of A.  Floating-point
// products and sums commute exactly with a power of two, fl(2^e a * b) =
// 2^e fl(a * b), as long as nothing leaves the normal range.  So an operation
// run on data brought to unit size (times 2^-e, e = unit_exponent of the
// data, foundation/pow2_scale.hpp) and scaled back by 2^e afterwards
// (scale_by_pow2_once) gives the bits of the unscaled run for data of
// ordinary size, while data near 1e+-300 no longer overflow in sums of
// squares or products of cores, and thresholds stated for unit data are
// relative to the data's own size.  Data holding NaN or inf get the
// exponent 0 and run unscaled: the evolvers' finiteness checks refuse what
// they produce.
//
// Nothing here fails or allocates.
#pragma once

#include <span>

#include "foundation/pow2_scale.hpp"

namespace quorvane {

// The exponent by which the costly operations (roundings, pair and
// variable-coefficient factors) scale their data: unit_exponent(x) when the
// largest magnitude lies outside [2^-64, 2^64), else 0.  Data of moderate
// size run unscaled, which saves the passes over them and changes nothing
// that matters: within that range no sum of squares or product of two cores
// leaves the normal range except terms below 2^-900 of the largest, far
// under the rounding of every sum they enter.
inline int tt_scale_exponent(std::span<const double> x) {
  const int e = unit_exponent(x);
  return e < -63 || e > 64 ? e : 0;
}

}  // namespace quorvane
