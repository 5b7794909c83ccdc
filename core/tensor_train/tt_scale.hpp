// Power-of-two scaling of core data, so that the tensor-train operations give
// s times their result for s times their data at every magnitude.
//
// Every operation of this folder is linear in the data, or (the roundings)
// homogeneous: a truncated SVD of s*A is s times that of A.  Floating-point
// products and sums commute exactly with a power of two, fl(2^e a * b) =
// 2^e fl(a * b), as long as nothing leaves the normal range.  So an operation
// run on data brought to unit size (times 2^-e, e the binary exponent of the
// largest magnitude) and scaled back by 2^e afterwards gives the bits of the
// unscaled run for data of ordinary size, while data near 1e+-300 no longer
// overflow in sums of squares or products of cores, and thresholds stated for
// unit data are relative to the data's own size.
//
// Nothing here fails or allocates.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace quorvane {

// e with max_i |x_i| * 2^-e in [0.5, 1), NaN entries passed over; 0 for
// empty or all-zero data and for data holding inf (left unscaled: the
// evolvers' finiteness checks refuse what they produce).
inline int tt_unit_exponent(std::span<const double> x) {
  // big < v ? v : big passes over NaN (the comparison is false) and keeps to
  // one instruction per lane, so the scan vectorises; four running maxima.
  double m[4] = {0.0, 0.0, 0.0, 0.0};
  const std::size_t n = x.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) m[k] = std::max(m[k], std::fabs(x[i + k]));
  for (; i < n; ++i) m[0] = std::max(m[0], std::fabs(x[i]));
  const double big = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
  if (!(big > 0.0) || !std::isfinite(big)) return 0;
  int e = 0;
  std::frexp(big, &e);
  return e;
}

// The exponent by which the costly operations (roundings, pair and
// variable-coefficient factors) scale their data: tt_unit_exponent(x) when
// the largest magnitude lies outside [2^-64, 2^64), else 0.  Data of moderate
// size run unscaled, which saves the passes over them and changes nothing
// that matters: within that range no sum of squares or product of two cores
// leaves the normal range except terms below 2^-900 of the largest, far
// under the rounding of every sum they enter.
inline int tt_scale_exponent(std::span<const double> x) {
  const int e = tt_unit_exponent(x);
  return e < -63 || e > 64 ? e : 0;
}

// x *= 2^e, exactly unless a value leaves the normal range (one product by
// the normal number 2^e where there is one).
inline void tt_scale_pow2(std::span<double> x, int e) {
  if (e == 0) return;
  if (e >= -1022 && e <= 1023) {
    const double f = std::ldexp(1.0, e);
    for (double& v : x) v *= f;
    return;
  }
  for (double& v : x) v = std::ldexp(v, e);
}

}  // namespace quorvane
